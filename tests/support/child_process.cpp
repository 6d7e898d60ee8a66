// Starting, reading and reaping child processes. Between fork and exec the child calls only
// async-signal-safe functions (open, dup2, close, chdir, execv, _exit): the caller may have
// threads (the window's, Qt's, a worker) whose locks a forked copy would find held.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace test {
namespace {

// Runs a program or a function in a forked process and collects its end. Start opens the stream
// targets and builds the argument array before it forks, and keeps the pipe's read end in m_out;
// Fork skips all that. A positive m_pid marks a child not yet reaped: Signal acts only then, and
// Wait and WaitFor set it back to -1 once they reap. RunToEnd joins these steps for a program
// whose output goes to files.
constexpr int kPollSliceMs = 100;
constexpr int kPipeChunk = 256;
// How often a bounded wait looks whether the child has ended.
constexpr auto kEndPoll = std::chrono::milliseconds(5);

// The file descriptor a stream is redirected from, opened before the fork; -1 for none.
int OpenTarget(const ChildStream& stream)
{
    switch (stream.kind) {
    case ChildStream::Kind::Dropped: return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    case ChildStream::Kind::File:
        return ::open(stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    case ChildStream::Kind::AppendedFile:
        return ::open(stream.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Inherited needs no descriptor, and for a piped output Start uses the pipe's write end
    // instead.
    default: return -1;
    }
}

// What a reaped child's wait status says.
ChildExit Ended(int status, const rusage& usage)
{
    ChildExit exit;
    // A child that exits with 3 gives code 3 and signal 0; one killed by SIGKILL gives -1 and 9.
    exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    exit.peakRssKiB = usage.ru_maxrss;
    return exit;
}

// The pointers lead into the caller's strings, which must stay alive and unchanged until execv;
// the final null marks the end of the list.
std::vector<char*> Argv(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    if (Running()) {
        Signal(SIGKILL);
        Wait();
    }
    CloseOutput();
}

bool ChildProcess::Start(const std::vector<std::string>& arguments, const ChildSetup& setup)
{
    std::vector<std::string> args = arguments;
    std::vector<char*> argv = Argv(args);
    int pipeFds[2] = {-1, -1};
    if (setup.out.kind == ChildStream::Kind::Pipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    const int out = setup.out.kind == ChildStream::Kind::Pipe ? pipeFds[1] : OpenTarget(setup.out);
    const int err = OpenTarget(setup.err);
    const char* folder = setup.folder.empty() ? nullptr : setup.folder.c_str();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so only the redirected streams stay open.
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
        }
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
        }
        if (folder != nullptr && ::chdir(folder) != 0) {
            ::_exit(kChildCannotEnterFolder);
        }
        ::execv(argv[0], argv.data());
        ::_exit(kChildCannotExecute);
    }
    // The caller must drop its copy of the pipe's write end, or reads from m_out would never see
    // the end of the output.
    for (int fd : {out, err}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    m_out = pipeFds[0];
    if (pid < 0) {
        CloseOutput();
        return false;
    }
    m_pid = pid;
    return true;
}

bool ChildProcess::Fork(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves through _exit, so the caller's exit handlers and static destructors do
        // not run a second time in the copy.
        body();
        ::_exit(0);
    }
    m_pid = pid > 0 ? pid : -1;
    return pid > 0;
}

std::string ChildProcess::ReadLine(int timeoutMs)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each poll waits at most one slice before the deadline is checked again, so 250 ms can
    // stretch to about 300. On timeout or end of output the line comes back as far as it got,
    // without a newline.
    while (m_out >= 0 && !line.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{m_out, POLLIN, 0};
        if (::poll(&waiting, 1, kPollSliceMs) <= 0) {
            continue;
        }
        char c = 0;
        // One byte at a time, so that nothing after the newline is taken from a later read.
        if (::read(m_out, &c, 1) != 1) {
            break;
        }
        line += c;
    }
    return line;
}

std::string ChildProcess::ReadToEnd(std::size_t limit)
{
    std::string text;
    char chunk[kPipeChunk];
    for (ssize_t got; m_out >= 0 && (got = ::read(m_out, chunk, sizeof chunk)) > 0;) {
        // Past the limit the loop still drains the pipe, so a talkative child does not block on a
        // full one.
        if (text.size() < limit) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    return text;
}

void ChildProcess::CloseOutput()
{
    if (m_out >= 0) {
        ::close(m_out);
        m_out = -1;
    }
}

void ChildProcess::Signal(int signal)
{
    // With m_pid at -1, kill would signal every process the caller may signal.
    if (Running()) {
        ::kill(m_pid, signal);
    }
}

ChildExit ChildProcess::Wait()
{
    ChildExit exit;
    int status = 0;
    rusage usage{};
    if (!Running() || ::wait4(m_pid, &status, 0, &usage) != m_pid) {
        return exit;
    }
    // The system may give a reaped pid to another process, so it must not be signalled again.
    m_pid = -1;
    return Ended(status, usage);
}

std::optional<ChildExit> ChildProcess::WaitFor(int timeoutMs)
{
    if (!Running()) {
        return ChildExit{};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t reaped = ::wait4(m_pid, &status, WNOHANG, &usage);
        if (reaped == m_pid) {
            m_pid = -1;
            return Ended(status, usage);
        }
        if (reaped < 0 && errno != EINTR) {
            return ChildExit{};  // not a child of ours any more: nothing to wait for
        }
        // Checked after the wait4, so a timeout of 0 still reaps a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kEndPoll);
    }
}

std::optional<ChildExit> ChildProcess::TerminateWithin(int timeoutMs)
{
    Signal(SIGTERM);
    std::optional<ChildExit> exit = WaitFor(timeoutMs);
    if (!exit) {
        Signal(SIGKILL);
        Wait();
    }
    return exit;
}

std::string Describe(const ChildExit& exit)
{
    return exit.signal != 0 ? "signal " + std::to_string(exit.signal)
                            : "exit status " + std::to_string(exit.code);
}

Finished RunToEnd(const std::vector<std::string>& args, int timeoutMs)
{
    TempDir dir("fu-run");
    const std::string outPath = dir.File("out");
    const std::string errPath = dir.File("err");
    ChildProcess child;
    // Files rather than pipes: nothing reads while WaitFor waits, and a full pipe would stall the
    // child.
    if (!child.Start(args, {ChildStream::File(outPath), ChildStream::File(errPath), {}})) {
        return {};
    }
    const std::optional<ChildExit> exit = child.WaitFor(timeoutMs);
    if (!exit) {
        child.Signal(SIGKILL);
        child.Wait();
        return {-1, ReadFile(outPath),
                ReadFile(errPath) + "\n[" + args.front() + " still ran after " +
                    std::to_string(timeoutMs) + " ms and was killed]\n"};
    }
    return {exit->code, ReadFile(outPath), ReadFile(errPath)};
}

}  // namespace test
