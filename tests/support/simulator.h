// Runs the real ieee1394-bus-sim for a test or a benchmark: in a private registry directory,
// with its scenario, state file and request log in a temporary directory of its own, started
// and awaited until it says it is ready. Where a test drives the updater against it, the
// simulator is published as the updater's bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/bus_directory.h"
#include "tests/support/child_process.h"
#include "tests/support/simulated_cards.h"
#include "tests/support/temp_dir.h"

namespace test {

// The interface classes the simulator registers its adapters under (upper case, no braces).
constexpr const char* kPrimaryGuid = "1EE622A9-0025-4619-AFCB-C422B94BE2DD";
constexpr const char* kAltGuid = "D988B6EB-C771-48D1-8991-D7886AF37FCD";

// The program: $FU_BIN_DIR/ieee1394-bus-sim, which CTest sets for every test.
std::string SimPath();

// Whether the simulator logs every request; without the log it serves at full speed.
enum class RequestLog { On, Off };

// The backend through which the updater reaches a published simulator.
enum class UpdaterBackend { Socket, Kernel };

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts it on the scenario (JSON text, or empty for the built-in one) with extra options,
    // and waits for its "ready" line; false when it does not get ready (or, published through
    // the kernel backend, when its adapters could not be plugged in).
    bool Start(const std::string& scenarioJson, const std::vector<std::string>& extraArgs = {},
               RequestLog log = RequestLog::On);
    // Sends SIGTERM and waits for its end, at most kChildEndBoundMs; true when it exited with 0.
    // Any other end fails the running test with the simulator's standard error, but a SIGKILL
    // that a test dealt on purpose before.
    bool Stop();
    // From now until the object ends, the updater's platform lists this simulator's adapters:
    // through the socket backend, IEEE1394_BUS_DIR names its registry and that backend is
    // registered; through the kernel backend, its adapters become the cards of a fake kernel in
    // process once it has started (simulated_cards.h), as late as the options make that kernel.
    void PublishAsUpdatersBus(UpdaterBackend backend = UpdaterBackend::Socket,
                              const platform::testing::FakeKernelOptions& kernel = {});
    // The fake kernel's cards, when published through the kernel backend; else null.
    SimulatedCards* Cards() { return m_cards ? &*m_cards : nullptr; }

    int Pid() const { return m_process.Pid(); }
    const std::string& Scenario() const { return m_scenario; }  // as last started
    const std::string& Registry() const { return m_registry; }
    std::string SocketPath(const std::string& name = "adapter0",
                           const char* guid = kPrimaryGuid) const;
    std::string StatePath() const { return m_dir.File("state.json"); }
    std::string LogPath() const { return m_dir.File("sim.log"); }
    std::string Log() const { return ReadFile(LogPath()); }
    std::string ErrorOutput() const { return ReadFile(m_dir.File("stderr")); }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::string m_registry;
    std::string m_scenario;
    ChildProcess m_process;
    std::optional<ScopedBusDirectory> m_published;
    std::optional<SimulatedCards> m_cards;
};

// What marks a request's line in the simulator's log (JSON lines, each kind first).
constexpr std::string_view kRequestLineMark = R"({"kind":"request")";
// The request lines of a log; with `carrying`, only those that carry that text.
int RequestCount(const std::string& log, std::string_view carrying = {});

}  // namespace test
