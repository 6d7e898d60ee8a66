// Child processes of tests and benchmarks: a program started with its arguments (the simulator,
// the updater's probes), or a function run in a forked copy of the caller (a bare echo server).
// Standard output can be read through a pipe; either stream can go to a file or be dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

// Where one of a child's standard streams goes.
struct ChildStream {
    enum class Kind { Inherited, Dropped, File, AppendedFile, Pipe };
    Kind kind = Kind::Inherited;
    std::string path;  // of File and AppendedFile

    static ChildStream Dropped() { return {Kind::Dropped, {}}; }
    static ChildStream File(std::string path) { return {Kind::File, std::move(path)}; }
    static ChildStream AppendedTo(std::string path)
    {
        return {Kind::AppendedFile, std::move(path)};
    }
    // Standard output only: the caller reads it with ReadLine or ReadToEnd.
    static ChildStream Pipe() { return {Kind::Pipe, {}}; }
};

struct ChildSetup {
    ChildStream out;
    ChildStream err;
    std::string folder;  // where the program runs; empty: where the caller runs
};

struct ChildExit {
    int code = -1;        // the exit status; -1 when a signal ended the child or none ran
    int signal = 0;       // the signal that ended the child; 0 when it exited
    long peakRssKiB = 0;  // the child's peak resident memory
};
// "exit status N" or "signal N", for a failure message.
std::string Describe(const ChildExit& exit);

// How long a test waits for a child asked to end (SIGTERM) before it kills it: the programs
// end at once, but a sanitizer's report at exit takes a few seconds.
constexpr int kChildEndBoundMs = 30'000;

// Exit statuses of a child that could not become its program.
constexpr int kChildCannotEnterFolder = 126;
constexpr int kChildCannotExecute = 127;

// One child process. A child still running when the object ends is killed (SIGKILL) and reaped.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program args[0] with args; false when no process could be made.
    bool Start(const std::vector<std::string>& args, const ChildSetup& setup = {});
    // Runs body in a forked copy of the caller, which ends with status 0 when body returns.
    bool Fork(const std::function<void()>& body);

    int Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }  // started and not yet waited for

    // The child's standard output through the pipe: up to and with its first newline, waiting at
    // most timeoutMs; or everything up to its end, of which the first `limit` bytes are kept.
    std::string ReadLine(int timeoutMs);
    std::string ReadToEnd(std::size_t limit);
    // Closes the caller's end of the pipe: the child gets EPIPE should it write again.
    void CloseOutput();

    void Signal(int signal);
    // Waits for the child's end and reaps it: without a bound, or at most timeoutMs (nullopt
    // when it still runs then).
    ChildExit Wait();
    std::optional<ChildExit> WaitFor(int timeoutMs);
    // Sends SIGTERM and waits at most timeoutMs for the child's end; a child still running then
    // is killed (SIGKILL) and reaped, and nullopt says so.
    std::optional<ChildExit> TerminateWithin(int timeoutMs);

private:
    int m_pid = -1;
    int m_out = -1;  // the caller's end of the output pipe
};

// Runs a program to its end: its exit status, standard output and standard error. A program
// still running after timeoutMs is killed: its exit status is then -1 and its standard error
// ends with a line that says so.
struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};
constexpr int kRunToEndBoundMs = 60'000;
Finished RunToEnd(const std::vector<std::string>& args, int timeoutMs = kRunToEndBoundMs);

}  // namespace test
