// Starting a replay, waiting for it to get ready, and its end.
#include "tests/sim/replay_runner.h"

#include <gtest/gtest.h>

namespace simtest {
namespace {

// Runs one replay as a child process whose files and registry live in a temporary directory. Start
// launches it and blocks for its first output line; WaitForEnd and Stop then collect the exit
// code. Both store the code in m_exit, so once it is known later calls return it without touching
// the process.
constexpr int kReadyTimeoutMs = 10'000;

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
        // A child that printed something else, or nothing in time, may still be running, so it is
        // ended before false is returned.
        Stop();
        return false;
    }
    return true;
}

std::optional<int> ReplayRunner::WaitForEnd(int timeoutMs)
{
    // Running out of time leaves m_exit empty, so the caller may wait again or call Stop.
    if (!m_exit && m_process.Running()) {
        if (const std::optional<test::ChildExit> exit = m_process.WaitFor(timeoutMs)) {
            m_exit = exit->code;
        }
    }
    return m_exit;
}

int ReplayRunner::Stop()
{
    if (!m_exit && m_process.Running()) {
        const std::optional<test::ChildExit> exit =
            m_process.TerminateWithin(test::kChildEndBoundMs);
        if (!exit) {
            ADD_FAILURE() << "the replay was still running " << test::kChildEndBoundMs
                          << " ms after SIGTERM and was killed; its standard error:\n"
                          << ErrorOutput();
        }
        // A killed replay is recorded as -1, so a second Stop gives the same answer and reports no
        // second failure.
        m_exit = exit ? exit->code : -1;
    }
    return m_exit.value_or(-1);
}

void ReplayRunner::PublishAsUpdatersBus() { m_published.emplace(m_registry); }

std::string ReplayRunner::SocketPath(const std::string& name, const char* guid) const
{
    return m_registry + "/" + guid + "/" + name;
}

}  // namespace simtest
