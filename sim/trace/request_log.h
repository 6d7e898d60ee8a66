// The log: the session as the simulator saw it, in the recording format of the driver protocol
// (JSON lines; docs/driver-protocol.md, "Recordings"), which the updater's recordings share
// and --replay reads. A first line names the program and its first socket, a listing names
// the sockets of each class, then one line per connection opened or closed, one per request
// with its whole input, its answer and what the bus noted, and one per event between requests
// (a loader command finishing, a bus reset). Each line is flushed at once, so tests can read
// it while the simulator runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "sim/model/sim_context.h"

namespace sim {

// The sockets of one interface class, as the log's listing names them.
struct LoggedListing {
    std::string classGuid;
    std::vector<std::string> paths;
};

// One request with its answer.
struct LoggedRequest {
    std::uint64_t connection = 0;
    std::uint32_t code = 0;
    std::uint32_t length = 0;             // n
    std::span<const std::uint8_t> input;  // n bytes, or none when n was too large to read
    std::uint32_t status = 0;
    std::span<const std::uint8_t> output;  // n bytes on success
    std::chrono::microseconds took{0};
    std::string note;  // what the bus noted, for a reader of the log
};

class RequestLog : public EventSink {
public:
    // `backend` names what answers in the log's first line: "simulator", or "replay".
    explicit RequestLog(std::string backend = "simulator") : m_backend(std::move(backend)) {}
    ~RequestLog() override;
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Starts a new log at `path` (an existing file is truncated); an empty path logs nothing.
    bool Open(const std::string& path, std::string& error);

    // Whether lines go anywhere; without a log nobody needs them described.
    bool Enabled() const { return m_file != nullptr; }
    // The first line and the listings, once the sockets listen.
    void Begin(const std::vector<LoggedListing>& listings);
    void Opened(const std::string& path, std::uint64_t connection);
    void Closed(std::uint64_t connection);
    void Request(const LoggedRequest& request);
    void Event(const std::string& text) override;

private:
    std::int64_t Milliseconds() const;
    void WriteHeader(const std::string& card);
    void Write(const std::string& line);

    std::string m_backend;
    std::FILE* m_file = nullptr;
    bool m_begun = false;
    TimePoint m_start = Clock::now();
};

}  // namespace sim
