// The replay: matching requests against the recording, telling a departure, and the server
// loop that publishes the recorded interfaces.
#include "sim/trace/replay.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "sim/driver/registry.h"
#include "sim/trace/request_log.h"
#include "sim/driver/server.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

// Set-up problems get statuses of their own, apart from the 0, 3 and 4 of
// ReplaySession::ExitStatus, so a caller can tell a replay that could not run from one that
// departed or was stopped.
constexpr int kExitBadInput = 2;
constexpr int kExitFailure = 1;
// The answer to a request that departs from the recording, and to every one after it: the
// recording holds no answer that could be trusted any more.
constexpr std::uint32_t kDepartureStatus = 31;  // ERROR_GEN_FAILURE
// A write of the loader's parameter area is named by the command that follows it within this
// many requests (the busy check, then the command write).
constexpr std::size_t kOpcodeLookAhead = 4;
// Bytes shown around a difference.
constexpr std::size_t kShownBefore = 8;
constexpr std::size_t kShownBytes = 24;

void Complain(const std::string& message)
{
    std::fprintf(stderr, "ieee1394-bus-sim: %s\n", message.c_str());
}

std::string ByteText(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// The field of a request buffer that byte `at` belongs to, named by the buffer's layout.
std::string FieldAt(std::uint32_t code, std::span<const std::uint8_t> buffer, std::size_t at)
{
    if (code == IOCTL_BUS_ASYNC_READ || code == IOCTL_BUS_ASYNC_WRITE) {
        using namespace async_request;
        // The decoded fields serve only to bound the payload below. The header fields are found by
        // offset alone, so they are named even when the buffer doesn't decode.
        auto fields = DecodeAsync(buffer);
        if (at >= kDestinationId && at < kDestinationId + 2) {
            return "the destination (bus and node)";
        }
        if (at >= kAdrHi && at < kAdrHi + 2) {
            return "the address, high 16 bits";
        }
        if (at >= kAdrLo && at < kAdrLo + 4) {
            return "the address, low 32 bits";
        }
        if (at >= kLength && at < kLength + 4) {
            return "the payload length";
        }
        if (at >= kGeneration && at < kGeneration + 4) {
            return "the generation";
        }
        // With an 8-byte payload, offset kPayload + 5 gives "payload byte 5", while kPayload + 8
        // is past the end and falls through to the plain byte number.
        if (fields && at >= kPayload && at < kPayload + fields->payload.size()) {
            return "payload byte " + std::to_string(at - kPayload);
        }
    }
    if (code == IOCTL_BUS_LOCAL_REQUEST && at >= local_request::kSubCommand &&
        at < local_request::kSubCommand + 4) {
        return "the sub-command";
    }
    return "byte " + std::to_string(at);
}

// Where two requests of the same code and length first differ, and the bytes around it.
std::string FirstDifference(std::uint32_t code, std::span<const std::uint8_t> recorded,
                            std::span<const std::uint8_t> received)
{
    // This form of std::mismatch takes no end for the second range, so `received` must be at least
    // as long as `recorded`. DescribeDeparture compares the sizes before it calls here.
    auto [mine, theirs] = std::mismatch(recorded.begin(), recorded.end(), received.begin());
    if (mine == recorded.end()) {
        return "";
    }
    const auto at = static_cast<std::size_t>(mine - recorded.begin());
    // The window starts up to 8 bytes before the difference, rounded down to a multiple of 4. A
    // difference at byte 21 gives 13, then 12; one at byte 5 starts at 0, since the subtraction
    // would wrap. The start is at most 11 bytes before the difference, so the 24 bytes shown
    // include it.
    const std::size_t from = (at >= kShownBefore ? at - kShownBefore : 0) & ~std::size_t{3};
    // `to` is exclusive, hence the `to - 1` in the text: from 12 in a 30-byte buffer the range
    // reads "12..29".
    const std::size_t to = std::min(from + kShownBytes, recorded.size());
    const std::string range = std::to_string(from) + ".." + std::to_string(to - 1);
    return "  first difference: " + FieldAt(code, recorded, at) + ": " + ByteText(*mine) +
           " recorded, " + ByteText(*theirs) + " received\n" + "  recorded bytes " + range + ": " +
           HexGroups(recorded, from, kShownBytes) + "\n" + "  received bytes " + range + ": " +
           HexGroups(received, from, kShownBytes) + "\n";
}

// A recorded interface published under its class, its socket named by its place in the class.
class ReplayAdapter : public ServedAdapter {
public:
    // The adapter keeps a reference to the session, which must outlive it, and `interface` must be
    // a valid index into the recording's interfaces.
    ReplayAdapter(ReplaySession& session, std::size_t interface, std::string socketName)
        : m_session(session),
          m_interface(interface),
          m_socketName(std::move(socketName)),
          m_alt(session.Recording().interfaces[interface].alt)
    {}
    const std::string& SocketName() const override { return m_socketName; }
    bool AltInterface() const override { return m_alt; }
    Response Serve(std::uint32_t code, std::vector<std::uint8_t> buffer, TimePoint /*now*/,
                   std::string* note) override
    {
        // All adapters feed the one session, so requests are matched in a single order across
        // interfaces. The time passed in is ignored: an answer depends on the position in the
        // recording, not on when the request comes.
        return m_session.Serve(m_interface, code, buffer, note);
    }

private:
    ReplaySession& m_session;
    std::size_t m_interface;
    std::string m_socketName;
    bool m_alt;
};

// Socket names that list in the recorded order within each class.
std::vector<std::unique_ptr<ReplayAdapter>> MakeAdapters(ReplaySession& session)
{
    std::vector<std::unique_ptr<ReplayAdapter>> adapters;
    // One counter per class, the second for the alternative one. Interfaces recorded as normal,
    // alt, normal become adapter00, adapter00 and adapter01.
    std::size_t inClass[2] = {0, 0};
    const auto& interfaces = session.Recording().interfaces;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "adapter%02zu", inClass[interfaces[i].alt ? 1 : 0]++);
        // The session gets `i`, the index in the whole recording, and not the number within the
        // class that the name carries.
        adapters.push_back(std::make_unique<ReplayAdapter>(session, i, name));
    }
    return adapters;
}

}  // namespace

ReplaySession::ReplaySession(Trace trace, std::string source)
    : m_trace(std::move(trace)), m_source(std::move(source))
{}

Response ReplaySession::Serve(std::size_t interface, std::uint32_t code,
                              std::span<const std::uint8_t> input, std::string* note)
{
    // A departure is final: once it is set, nothing is compared and m_next stays where it was.
    if (m_departure) {
        if (note != nullptr) {
            *note = "after the departure";
        }
        return {kDepartureStatus, {}};
    }
    // The bounds test has to come first, as a request after the last recorded one has no entry to
    // compare with. Such a request counts as a departure too.
    if (m_next >= m_trace.requests.size() ||
        !Matches(m_trace.requests[m_next], interface, code, input)) {
        // m_next is not advanced here. The description still finds the expected request at that
        // index, and Verdict later reads it as the number of requests served.
        m_departure = DescribeDeparture(interface, code, input);
        std::fputs(m_departure->c_str(), stderr);
        std::fflush(stderr);
        if (note != nullptr) {
            *note = "departs from the recording";
        }
        return {kDepartureStatus, {}};
    }
    const TracedRequest& recorded = m_trace.requests[m_next++];
    // Only matched requests reach the address book, so Describe draws on what was exchanged up to
    // this point and never on later parts of the recording.
    m_book.Learn(recorded.interface, recorded.code, recorded.input, recorded.status,
                 recorded.output);
    if (note != nullptr) {
        *note = "as recorded on line " + std::to_string(recorded.line);
    }
    return {recorded.status, recorded.output};
}

bool ReplaySession::Matches(const TracedRequest& recorded, std::size_t interface,
                            std::uint32_t code, std::span<const std::uint8_t> input) const
{
    // The input must be equal byte for byte, length included. The recorded status and output play
    // no part in the match.
    return recorded.interface == interface && recorded.code == code &&
           std::ranges::equal(recorded.input, input);
}

std::string ReplaySession::DescribeDeparture(std::size_t interface, std::uint32_t code,
                                             std::span<const std::uint8_t> input) const
{
    const std::string received = "  received on " + InterfaceName(interface) + ": " +
                                 Describe(interface, code, input) + "\n";
    // m_next counts from zero and the message from one: a departure at index 0 is told as request
    // 1.
    std::string text = "ieee1394-bus-sim: replay of " + m_source + ": request " +
                       std::to_string(m_next + 1) + " departs from the recording\n";
    if (m_next >= m_trace.requests.size()) {
        return text + "  recorded: nothing; the recording ends with request " +
               std::to_string(m_trace.requests.size()) + "\n" + received;
    }
    const TracedRequest& recorded = m_trace.requests[m_next];
    text += "  recorded on line " + std::to_string(recorded.line) + ", on " +
            InterfaceName(recorded.interface) + ": " +
            Describe(recorded.interface, recorded.code, recorded.input) + "\n" + received;
    // The tests run from the coarsest difference to the finest and only the first is told. The
    // last branch is reached with equal interface, code and size, so the bytes must differ and
    // FirstDifference may walk both buffers together.
    if (recorded.interface != interface) {
        text += "  it came on another interface\n";
    } else if (recorded.code != code) {
        text += "  another control code\n";
    } else if (recorded.input.size() != input.size()) {
        text += "  a buffer of " + std::to_string(input.size()) + " bytes, recorded " +
                std::to_string(recorded.input.size()) + "\n";
    } else {
        text += FirstDifference(code, recorded.input, input);
    }
    return text + "  It and every later request are answered with " +
           std::to_string(kDepartureStatus) + " (ERROR_GEN_FAILURE).\n";
}

std::string ReplaySession::Describe(std::size_t interface, std::uint32_t code,
                                    std::span<const std::uint8_t> input) const
{
    // The look-ahead starts at the request the replay expects now, whether the recorded or the
    // received request is being described.
    return DescribeRequest(m_book, interface, code, input, NextOpcode(m_next));
}

std::string ReplaySession::InterfaceName(std::size_t interface) const
{
    return "interface " + std::to_string(interface) + " (" + m_trace.interfaces[interface].path +
           ")";
}

std::optional<std::uint32_t> ReplaySession::NextOpcode(std::size_t from) const
{
    // The window includes the request at `from` itself. With 10 requests and `from` 8 it covers 8
    // and 9; with `from` 10 it is empty and the result is nullopt.
    const std::size_t end = std::min(from + kOpcodeLookAhead, m_trace.requests.size());
    for (std::size_t i = from; i < end; ++i) {
        const TracedRequest& request = m_trace.requests[i];
        if (auto opcode = StartedOpcode(request.code, request.input)) {
            return opcode;
        }
    }
    return std::nullopt;
}

int ReplaySession::ExitStatus() const
{
    // A recording without requests is complete from the start, as m_next and the size are both 0.
    return Departed() ? kReplayDeparted : Complete() ? kReplayComplete : kReplayUnfinished;
}

std::string ReplaySession::Verdict() const
{
    const std::string total = std::to_string(m_trace.requests.size());
    const std::string head = "ieee1394-bus-sim: replay of " + m_source + ": ";
    if (Departed()) {
        return head + std::to_string(m_next) + " of " + total +
               " recorded requests were served before the departure told above\n";
    }
    if (Complete()) {
        return head + "all " + total + " recorded requests were served as recorded\n";
    }
    // Neither departed nor complete means m_next is below the number of requests, so this index is
    // valid.
    const TracedRequest& next = m_trace.requests[m_next];
    return head + "stopped after " + std::to_string(m_next) + " of " + total +
           " recorded requests; the next one, on line " + std::to_string(next.line) + ": " +
           Describe(next.interface, next.code, next.input) + "\n";
}

int RunReplay(const std::string& tracePath, const std::string& registryDir,
              const std::string& logPath, int signalFd)
{
    // The whole recording is checked before anything is published.
    Parsed<Trace> trace = ReadTraceFile(tracePath);
    if (!trace.value) {
        Complain(trace.error);
        return kExitBadInput;
    }
    ReplaySession session(std::move(*trace.value), tracePath);
    RequestLog log("replay");
    std::string error;
    if (!log.Open(logPath, error)) {
        Complain(error);
        return kExitFailure;
    }
    // The adapters refer to the session and the server works on plain pointers to the adapters.
    // Declared in this order, they are destroyed in reverse, and nothing outlives what it points
    // to.
    std::vector<std::unique_ptr<ReplayAdapter>> adapters = MakeAdapters(session);
    std::vector<ServedAdapter*> served;
    for (auto& adapter : adapters) {
        served.push_back(adapter.get());
    }
    Server server(served, log);
    // The directory is prepared first, and Listen is skipped if that fails, so `error` holds the
    // message of the step that failed.
    if (!PrepareRegistryDir(registryDir, error) || !server.Listen(registryDir, error)) {
        Complain(error);
        return kExitFailure;
    }
    // This line goes out only once the sockets are listening, so whoever waits for it can connect.
    // The flush is needed because stdout is buffered in full when it is a pipe.
    std::printf("ready %s\n", registryDir.c_str());
    std::fflush(stdout);
    // Must be set before Run, which would otherwise not learn that the session has finished.
    server.EndWhenIdle([&session] { return session.Finished(); });
    const bool ok = server.Run(signalFd, error);
    // Closing comes before the result is looked at, so the sockets are removed after a failed loop
    // as well.
    server.Close();
    if (!ok) {
        Complain(error);
        return kExitFailure;
    }
    std::fputs(session.Verdict().c_str(), stderr);
    return session.ExitStatus();
}

}  // namespace sim
