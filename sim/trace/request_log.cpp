// Writing log lines.
#include "sim/trace/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fu_version.h"
#include "sim/trace/trace_format.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

using Line = nlohmann::ordered_json;

// The log holds the devices' unique IDs, as a recording does: only its owner may read it.
constexpr mode_t kLogFileMode = 0600;

// Paths and notes are bytes; any that are not UTF-8 are replaced rather than refused.
std::string Dump(const Line& line)
{
    // The indent of -1 keeps each record on a single line, which the one-record-per-line log
    // relies on. The `false` leaves non-ASCII text as UTF-8 instead of escaping it.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

RequestLog::~RequestLog()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

bool RequestLog::Open(const std::string& path, std::string& error)
{
    // An empty path means no log was asked for. That is a success, and without a file Write drops
    // its lines.
    if (path.empty()) {
        return true;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
    // fdopen is tried only on a valid descriptor, so after a failed open errno still holds the
    // reason.
    m_file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (m_file == nullptr) {
        // The message is built before the close below, which could overwrite errno. A failed
        // fdopen leaves the descriptor open, so it has to be closed here; after a success fclose
        // takes care of it.
        error = path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    return true;
}

void RequestLog::Begin(const std::vector<LoggedListing>& listings)
{
    if (!Enabled()) {
        return;
    }
    if (!m_begun) {
        // The header names the first path of the first listing that has one: for an empty listing
        // followed by one with paths a and b, that is a. Empty listings still get their own line
        // below.
        auto first = std::find_if(listings.begin(), listings.end(),
                                  [](const LoggedListing& l) { return !l.paths.empty(); });
        WriteHeader(first != listings.end() ? first->paths.front() : "");
    }
    for (const LoggedListing& listing : listings) {
        Write(Dump(Line{{"kind", "list"},
                        {"t", Milliseconds()},
                        {"class", listing.classGuid},
                        {"paths", listing.paths}}));
    }
}

void RequestLog::Opened(const std::string& path, std::uint64_t connection)
{
    if (Enabled()) {
        Write(Dump(Line{{"kind", "open"},
                        {"t", Milliseconds()},
                        {"conn", connection},
                        {"path", path},
                        {"backend", m_backend},
                        {"status", 0}}));
    }
}

void RequestLog::Closed(std::uint64_t connection)
{
    if (Enabled()) {
        Write(Dump(Line{{"kind", "close"}, {"t", Milliseconds()}, {"conn", connection}}));
    }
}

void RequestLog::Request(const LoggedRequest& request)
{
    if (!Enabled()) {
        return;
    }
    Line line{{"kind", "request"},          {"t", Milliseconds()},
              {"conn", request.connection}, {"code", ControlCodeText(request.code)},
              {"n", request.length},        {"in", TrimmedHex(request.input)},
              {"status", request.status}};
    // The output is written only when it tells something new: a successful request without "out"
    // answered with its input unchanged, and a failed one never has the field.
    if (request.status == kStatusSuccess && !std::ranges::equal(request.input, request.output)) {
        line["out"] = TrimmedHex(request.output);
    }
    // The JSON type keeps insertion order, so these fields follow "out" when it is there and
    // "status" when it is not.
    line["us"] = request.took.count();
    line["note"] = request.note;
    Write(Dump(line));
}

void RequestLog::Event(const std::string& text)
{
    if (Enabled()) {
        Write(Dump(Line{{"kind", "event"}, {"t", Milliseconds()}, {"text", text}}));
    }
}

std::int64_t RequestLog::Milliseconds() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
}

void RequestLog::WriteHeader(const std::string& card)
{
    // Must be set before the call to Write, which writes a header itself while this is false; the
    // two would otherwise call each other without end.
    m_begun = true;
    Write(Dump(Line{{"format", kTraceFormat},
                    {"version", kTraceFormatVersion},
                    {"program", "ieee1394-bus-sim"},
                    {"program_version", FU_VERSION},
                    {"backend", m_backend},
                    {"card", card}}));
}

// A line before the listing (an event while the sockets are set up) comes after a first line
// that names no socket.
void RequestLog::Write(const std::string& line)
{
    if (m_file == nullptr) {
        return;
    }
    if (!m_begun) {
        WriteHeader("");
    }
    std::fputs(line.c_str(), m_file);
    std::fputc('\n', m_file);
    // Flushed line by line, so the log can be followed while the simulator runs and keeps its
    // lines if the process ends abruptly.
    std::fflush(m_file);
}

}  // namespace sim
