// Serving a recorded session (ieee1394-bus-sim --replay TRACE). Each interface the recording
// met is published as a socket of its class, in the recorded order; each request that equals the
// next recorded one gets the recorded answer. The first request that departs from the recording
// is answered with ERROR_GEN_FAILURE and told on standard error, the recorded request beside
// the received one, both decoded; every later request fails the same way. What a replay
// compares, and what it lets differ, is written down in docs/driver-protocol.md ("Replaying a
// recording").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/driver/driver.h"
#include "sim/trace/trace_decode.h"
#include "sim/trace/trace_reader.h"

namespace sim {

// Exit statuses of a replay; 1 and 2 are the simulator's own (set-up, bad input).
constexpr int kReplayComplete = 0;    // every recorded request was served as recorded
constexpr int kReplayDeparted = 3;    // a request departed from the recording
constexpr int kReplayUnfinished = 4;  // the replay was stopped with recorded requests left

// The recorded session and how far a replay has come through it.
class ReplaySession {
public:
    ReplaySession(Trace trace, std::string source);

    // Answers one request that arrived on the interface; `note`, unless null, receives a line
    // for the replay's log.
    Response Serve(std::size_t interface, std::uint32_t code, std::span<const std::uint8_t> input,
                   std::string* note);

    const Trace& Recording() const { return m_trace; }
    bool Departed() const { return m_departure.has_value(); }
    bool Complete() const { return !Departed() && m_next == m_trace.requests.size(); }
    // Where the replay stands: departed or complete, the updater may let go.
    bool Finished() const { return Departed() || Complete(); }
    // What a person reads about the departure (empty before one).
    const std::string& Departure() const { return m_departure ? *m_departure : m_none; }
    // The verdict at the end: which of the exit statuses above, and a line or more to tell it.
    int ExitStatus() const;
    std::string Verdict() const;

private:
    bool Matches(const TracedRequest& recorded, std::size_t interface, std::uint32_t code,
                 std::span<const std::uint8_t> input) const;
    std::string DescribeDeparture(std::size_t interface, std::uint32_t code,
                                  std::span<const std::uint8_t> input) const;
    std::string Describe(std::size_t interface, std::uint32_t code,
                         std::span<const std::uint8_t> input) const;
    std::string InterfaceName(std::size_t interface) const;
    std::optional<std::uint32_t> NextOpcode(std::size_t from) const;

    Trace m_trace;
    std::string m_source;
    std::size_t m_next = 0;
    std::optional<std::string> m_departure;
    std::string m_none;
    AddressBook m_book;
};

// Runs a replay until the updater lets go after it departed or was served in full, or until a
// stop signal (on signalFd). Returns one of the exit statuses above, or 1 or 2.
int RunReplay(const std::string& tracePath, const std::string& registryDir,
              const std::string& logPath, int signalFd);

}  // namespace sim
