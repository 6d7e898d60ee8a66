// The log: one line per request with its answer, and one per event between requests (a loader
// command finishing, a bus reset). Each line is flushed at once, so tests can read it while the
// simulator runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/sim_context.h"

namespace sim {

class RequestLog : public EventSink {
public:
    RequestLog() = default;
    ~RequestLog() override;
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Starts a new log at `path` (an existing file is truncated); an empty path logs nothing.
    bool Open(const std::string& path, std::string& error);

    // Whether lines go anywhere; without a log nobody needs them described.
    bool Enabled() const { return m_file != nullptr; }
    // "t=<ms> req #<n> <adapter> conn=<id> <description>"
    void Request(const std::string& adapter, std::uint64_t connection,
                 const std::string& description);
    // "t=<ms> evt <line>"
    void Event(const std::string& line) override;

private:
    void Write(const std::string& line);

    std::FILE* m_file = nullptr;
    std::uint64_t m_requests = 0;
    TimePoint m_start = Clock::now();
};

}  // namespace sim
