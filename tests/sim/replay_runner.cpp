// Starting a replay, waiting for it to get ready, and its end.
#include "tests/sim/replay_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace simtest {
namespace {

constexpr int kReadyTimeoutMs = 10'000;
constexpr std::chrono::milliseconds kEndPoll{5};

}  // namespace

ReplayRunner::ReplayRunner() : m_dir("fu-replay"), m_registry(m_dir.File("registry")) {}

ReplayRunner::~ReplayRunner() { Stop(); }

bool ReplayRunner::Start(const std::string& tracePath)
{
    const std::vector<std::string> args{test::SimPath(), "--replay", tracePath, "--registry",
                                        m_registry,      "--log",    LogPath()};
    const test::ChildSetup setup{
        test::ChildStream::Pipe(), test::ChildStream::AppendedTo(m_dir.File("stderr")), {}};
    if (!m_process.Start(args, setup)) {
        return false;
    }
    const std::string line = m_process.ReadLine(kReadyTimeoutMs);
    m_process.CloseOutput();
    if (!line.starts_with("ready")) {
        Stop();
        return false;
    }
    return true;
}

std::optional<int> ReplayRunner::WaitForEnd(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_exit && m_process.Running()) {
        siginfo_t info{};
        // WNOWAIT: only looks; Wait below reaps it.
        if (::waitid(P_PID, static_cast<id_t>(m_process.Pid()), &info,
                     WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            m_exit = m_process.Wait().code;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kEndPoll);
    }
    return m_exit;
}

int ReplayRunner::Stop()
{
    if (!m_exit && m_process.Running()) {
        m_process.Signal(SIGTERM);
        m_exit = m_process.Wait().code;
    }
    return m_exit.value_or(-1);
}

void ReplayRunner::PublishAsUpdatersBus() { m_published.emplace(m_registry); }

std::string ReplayRunner::SocketPath(const std::string& name, const char* guid) const
{
    return m_registry + "/" + guid + "/" + name;
}

}  // namespace simtest
