// Writing log lines.
#include "sim/request_log.h"

#include <cerrno>
#include <cstring>

namespace sim {

// Writes request and event lines, stamped with the milliseconds since m_start, to a file that Open
// creates or truncates and the destructor closes. An empty path succeeds without opening one, and
// Write drops lines while there is no file.
RequestLog::~RequestLog()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

bool RequestLog::Open(const std::string& path, std::string& error)
{
    if (path.empty()) {
        return true;
    }
    m_file = std::fopen(path.c_str(), "w");
    if (m_file == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void RequestLog::Request(const std::string& adapter, std::uint64_t connection,
                         const std::string& description)
{
    // Counted before the check, so numbering advances even when nothing is logged.
    ++m_requests;
    if (!Enabled()) {
        return;
    }
    Write("req #" + std::to_string(m_requests) + " " + adapter +
          " conn=" + std::to_string(connection) + " " + description);
}

void RequestLog::Event(const std::string& line) { Write("evt " + line); }

void RequestLog::Write(const std::string& line)
{
    if (m_file == nullptr) {
        return;
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
    std::fprintf(m_file, "t=%lld %s\n", static_cast<long long>(elapsed), line.c_str());
    // Flushed per line so that earlier lines survive if the process is killed.
    std::fflush(m_file);
}

}  // namespace sim
