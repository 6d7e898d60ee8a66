// Runs `ieee1394-bus-sim --replay TRACE` for a test: in a private registry directory, with its
// own log, started and awaited until it says it is ready; and its end, whether it ends by itself
// (the updater let go) or is stopped, with its exit status and what it said.
#pragma once

#include <optional>
#include <string>

#include "tests/support/bus_directory.h"
#include "tests/support/child_process.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"

namespace simtest {

class ReplayRunner {
public:
    ReplayRunner();
    ~ReplayRunner();
    ReplayRunner(const ReplayRunner&) = delete;
    ReplayRunner& operator=(const ReplayRunner&) = delete;

    // Starts the replay of the recording and waits for its "ready" line; false when it does not
    // get ready (a bad recording: ErrorOutput says why).
    bool Start(const std::string& tracePath);
    // The exit status once it has ended by itself, waiting at most timeoutMs; nullopt when it
    // still runs then.
    std::optional<int> WaitForEnd(int timeoutMs);
    // Sends SIGTERM unless it has ended, and gives its exit status; a replay still running
    // test::kChildEndBoundMs later is killed, fails the test and gives -1.
    int Stop();
    // From now until the object ends, the updater's platform lists the replayed interfaces.
    void PublishAsUpdatersBus();

    const std::string& Registry() const { return m_registry; }
    std::string SocketPath(const std::string& name = "adapter00",
                           const char* guid = test::kPrimaryGuid) const;
    std::string LogPath() const { return m_dir.File("replay.log"); }
    std::string ErrorOutput() const { return test::ReadFile(m_dir.File("stderr")); }

private:
    test::TempDir m_dir;
    std::string m_registry;
    test::ChildProcess m_process;
    std::optional<int> m_exit;
    std::optional<test::ScopedBusDirectory> m_published;
};

}  // namespace simtest
