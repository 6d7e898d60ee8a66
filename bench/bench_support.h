// Harness shared by the benchmarks: the bare baselines they are measured against (a Unix
// socket ping-pong served by a child process that does nothing else) and the simulated buses
// they run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/simulator.h"

namespace fubench {

// The driver protocol's message header: two 32-bit fields before the buffer.
constexpr std::size_t kMessageHeaderSize = 8;
// The buffer of an asynchronous request of one quadlet (40 bytes of header, 4 of payload).
constexpr std::size_t kOneQuadletRequestSize = 44;
// Benchmarks whose figure and baseline talk to other processes run this many times, each with
// fresh processes, and count by their medians: where the scheduler puts the processes changes
// from one run to the next.
constexpr int kFreshProcessRepetitions = 5;

// A child process that answers each message of a fixed size with a message of the same size
// over a connected Unix stream socket: one blocking read and one write per round trip.
class BareEcho {
public:
    explicit BareEcho(std::size_t messageSize);
    ~BareEcho();
    BareEcho(const BareEcho&) = delete;
    BareEcho& operator=(const BareEcho&) = delete;

    bool Running() const { return m_fd >= 0; }
    // One request out and its whole reply back; false when the child has gone.
    bool RoundTrip();

    // Nanoseconds that count round trips take, in a row; 0 when the child has gone.
    double TimeRoundTrips(std::size_t count);

private:
    std::size_t m_size;
    std::vector<std::uint8_t> m_out;
    std::vector<std::uint8_t> m_in;
    int m_fd = -1;
    test::ChildProcess m_child;
};

// Publishes the simulator as the updater's bus and starts it; false when it did not get ready.
// Without the request log it serves at full speed; with it, RequestsLogged tells how many
// requests reached it.
bool StartPublishedBus(test::Simulator& bus, const std::string& scenarioJson,
                       const std::vector<std::string>& extraArgs, test::RequestLog log);
std::size_t RequestsLogged(const test::Simulator& bus);

// One adapter's bus with the host as root and nodeCount - 1 other vendors' devices before it.
std::string ScenarioWithNodes(unsigned nodeCount);

// The simulator options that make every loader command finish as soon as it is polled.
std::vector<std::string> InstantLoaderArgs();

// The middle value (0 for none); robust against the odd run that another process slowed.
double MedianOf(std::vector<double> values);

// Where the bench's own programs sit: the folder of the running program.
std::string OwnDirectory();

}  // namespace fubench
