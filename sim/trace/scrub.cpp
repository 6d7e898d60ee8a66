// The scrub: which bytes of which answers identify the device, and their replacements.
#include "sim/trace/scrub.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string_view>

#include "sim/model/bytes.h"
#include "sim/model/config_rom.h"
#include "sim/trace/trace_decode.h"
#include "sim/trace/trace_format.h"
#include "sim/trace/trace_reader.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

using json = nlohmann::ordered_json;

constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
constexpr std::size_t kQuadlet = 4;
// The ROM's first quadlet: bits 31..24 the bus information length (all the updater reads of
// it), bits 15..0 the CRC over the bus information block, which the EUI-64 enters.
constexpr std::uint32_t kRomCrcMask = 0x0000'FFFF;
constexpr std::uint32_t kEuiHighKeptMask = 0xFFFF'FF00;  // the company ID, the maker's
// A kernel's device files name only the card's number: they are kept.
constexpr std::string_view kKernelDevicePrefix = "/dev/fw";
// Scrubbed paths are named by the order in which they first appear.
constexpr const char* kScrubbedPathPrefix = "interface";
// The scrubbed recording may be shared, but a new file is never made over an existing one.
constexpr mode_t kScrubbedFileMode = 0644;

class Scrubber {
public:
    explicit Scrubber(Trace& trace) : m_trace(trace) {}

    void Run()
    {
        for (const TracedRequest& request : m_trace.requests) {
            ScrubRequest(request);
        }
        for (json& line : m_trace.lines) {
            ScrubPaths(line);
            line.erase("note");
        }
        m_trace.lines.front()["scrubbed"] = true;
    }

    std::string Text() const
    {
        std::string text;
        for (const json& line : m_trace.lines) {
            if (line.value("kind", "") == "event") {
                continue;  // the simulator's own words, which may repeat what was scrubbed
            }
            text += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        }
        return text;
    }

private:
    void ScrubRequest(const TracedRequest& request)
    {
        std::vector<std::uint8_t> output = request.output;
        if (request.status == kStatusSuccess && request.code == IOCTL_BUS_ASYNC_READ) {
            ScrubRead(request, output);
        } else if (request.status == kStatusSuccess && request.code == IOCTL_BUS_LOCAL_REQUEST) {
            ScrubLocalUniqueId(request, output);
        }
        // The places are learned from the answers as recorded, as the updater learned them.
        m_book.Learn(request.interface, request.code, request.input, request.status,
                     request.output);
        if (output == request.output) {
            return;
        }
        json& line = m_trace.lines[request.line - 1];
        if (output == request.input) {
            line.erase("out");
        } else {
            line["out"] = TrimmedHex(output);
        }
    }

    // Quadlet by quadlet of the payload read: the ROM's first quadlet, the EUI-64's halves and
    // the nickname's characters.
    void ScrubRead(const TracedRequest& request, std::vector<std::uint8_t>& output)
    {
        auto fields = DecodeAsync(request.input);
        if (!fields || fields->payload.size() < kQuadlet) {
            return;
        }
        const std::size_t quadlets = fields->payload.size() / kQuadlet;
        for (std::size_t q = 0; q < quadlets; ++q) {
            const std::size_t at = async_request::kPayload + q * kQuadlet;
            const std::uint64_t address = fields->address + q * kQuadlet;
            const Located place = m_book.Locate(request.interface, fields->node, address);
            std::span<std::uint8_t> quadlet(output.data() + at, kQuadlet);
            ScrubQuadlet(place, quadlet);
        }
    }

    void ScrubQuadlet(Located place, std::span<std::uint8_t> quadlet)
    {
        const std::uint32_t value = GetBe32(quadlet, 0);
        switch (place.place) {
        case Place::RomHeader:
            if ((value >> 24) == kBusInfoLength) {
                PutBe32(quadlet, 0, value & ~kRomCrcMask);
            }
            break;
        case Place::EuiHigh: PutBe32(quadlet, 0, ScrubbedHigh(value)); break;
        case Place::EuiLow: PutBe32(quadlet, 0, ScrubbedLow(value)); break;
        case Place::Nickname: ScrubNickname(place.index, quadlet); break;
        default: break;
        }
    }

    // The record's first byte is the length, kept: the updater reads as many quadlets as it
    // says. Every other byte that is not zero is a character; zero bytes stay, as the updater
    // skips them.
    void ScrubNickname(std::uint32_t recordQuadlet, std::span<std::uint8_t> quadlet)
    {
        const std::string_view text = kScrubbedNickname;
        for (std::size_t i = recordQuadlet == 0 ? 1 : 0; i < kQuadlet; ++i) {
            const std::size_t candidate =
                recordQuadlet == 0 ? i - 1 : 3 + 4 * (recordQuadlet - 1) + i;
            if (quadlet[i] != 0) {
                quadlet[i] = static_cast<std::uint8_t>(text[candidate % text.size()]);
            }
        }
    }

    void ScrubLocalUniqueId(const TracedRequest& request, std::vector<std::uint8_t>& output)
    {
        using namespace local_request;
        if (output.size() < kUniqueIdSize || GetLe32(request.input, kSubCommand) != kUniqueId) {
            return;
        }
        PutLe32(output, kUniqueIdLow, ScrubbedLow(GetLe32(output, kUniqueIdLow)));
        PutLe32(output, kUniqueIdHigh, ScrubbedHigh(GetLe32(output, kUniqueIdHigh)));
    }

    // The company ID stays (it names the maker, as the vendor ID does); the chip ID becomes
    // the number of the unit in the order units first appear, counted by the low half.
    static std::uint32_t ScrubbedHigh(std::uint32_t high) { return high & kEuiHighKeptMask; }
    std::uint32_t ScrubbedLow(std::uint32_t low)
    {
        auto [entry, added] = m_units.emplace(low, static_cast<std::uint32_t>(m_units.size() + 1));
        return entry->second;
    }

    void ScrubPaths(json& line)
    {
        for (const char* key : {"card", "path"}) {
            if (auto field = line.find(key); field != line.end() && field->is_string()) {
                *field = ScrubbedPath(field->get<std::string>());
            }
        }
        if (auto paths = line.find("paths"); paths != line.end() && paths->is_array()) {
            for (json& path : *paths) {
                path = ScrubbedPath(path.get<std::string>());
            }
        }
    }

    std::string ScrubbedPath(const std::string& path)
    {
        if (path.empty() || path.starts_with(kKernelDevicePrefix)) {
            return path;
        }
        auto [entry, added] =
            m_paths.emplace(path, kScrubbedPathPrefix + std::to_string(m_paths.size()));
        return entry->second;
    }

    Trace& m_trace;
    AddressBook m_book;
    std::map<std::uint32_t, std::uint32_t> m_units;
    std::map<std::string, std::string> m_paths;
};

}  // namespace

Parsed<std::string> ScrubTrace(const std::string& text, const std::string& source)
{
    Parsed<Trace> trace = ReadTrace(text, source);
    if (!trace.value) {
        return {std::nullopt, trace.error};
    }
    Scrubber scrubber(*trace.value);
    scrubber.Run();
    return {scrubber.Text(), ""};
}

int RunScrub(const std::string& tracePath, const std::string& outPath)
{
    Parsed<Trace> trace = ReadTraceFile(tracePath);
    if (!trace.value) {
        std::fprintf(stderr, "ieee1394-bus-sim: %s\n", trace.error.c_str());
        return kExitBadInput;
    }
    Scrubber scrubber(*trace.value);
    scrubber.Run();
    const std::string text = scrubber.Text();
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          kScrubbedFileMode);
    if (fd < 0) {
        std::fprintf(
            stderr, "ieee1394-bus-sim: %s: %s\n", outPath.c_str(),
            errno == EEXIST ? "exists already; it is not overwritten" : std::strerror(errno));
        return kExitFailure;
    }
    // Bounded by the text: each pass writes some bytes or ends.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            std::fprintf(stderr, "ieee1394-bus-sim: %s: %s\n", outPath.c_str(),
                         std::strerror(errno));
            ::close(fd);
            ::unlink(outPath.c_str());
            return kExitFailure;
        }
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
    return 0;
}

}  // namespace sim
