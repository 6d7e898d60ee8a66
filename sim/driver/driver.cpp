// Decoding the four control codes' buffers and answering them from the bus.
#include "sim/driver/driver.h"

#include <cstdio>

#include "sim/model/bytes.h"
#include "sim/model/loader_registers.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

// The log shows at most this many payload bytes of a request or response.
constexpr std::size_t kLoggedPayloadBytes = 32;

// Writes two digits per byte without separators and cuts after the limit, then gives the full
// size. For example, 40 bytes become 64 digits followed by "...(40 bytes)". An empty span becomes
// "-", so that the field in the log line is never blank.
std::string HexBytes(std::span<const std::uint8_t> bytes)
{
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < bytes.size() && i < kLoggedPayloadBytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    if (bytes.size() > kLoggedPayloadBytes) {
        text += "...(" + std::to_string(bytes.size()) + " bytes)";
    }
    return text.empty() ? "-" : text;
}

// The digits argument is a minimum width without the "0x": Hex(0x2A, 4) gives "0x002A", and a
// wider value is printed in full. The buffer holds the longest result for widths up to 16, which
// takes 19 characters with the prefix and the terminator.
std::string Hex(std::uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Adds to the log line only when there is a log: the texts cost more than serving the request.
template <typename MakeText>
void Describe(std::string* description, MakeText makeText)
{
    if (description != nullptr) {
        *description += makeText();
    }
}

// Leaves the answered flag at its default of true, so a failed request still gets a response, with
// a status and no data.
Response Fail(std::uint32_t status) { return {status, {}}; }

// What a driver_stall rule may match in a request: the node an asynchronous request addresses,
// and the loader command that a write of the command register starts.
struct StallMatch {
    std::optional<std::uint16_t> destination;
    // Set only for a four-byte write to the command register, and without the execute bit.
    std::optional<std::uint32_t> command;
};

// Runs before ServeAsync has checked anything, so it makes its own size checks. A malformed
// request is not an error here: the fields that can't be read stay unset, and ServeAsync rejects
// the request later.
StallMatch MatchForStall(std::uint32_t code, const std::vector<std::uint8_t>& buffer)
{
    using namespace async_request;
    StallMatch match;
    if ((code != IOCTL_BUS_ASYNC_READ && code != IOCTL_BUS_ASYNC_WRITE) ||
        buffer.size() < kOverhead) {
        return match;
    }
    match.destination = GetLe16(buffer, kDestinationId);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. For example, 0xFFFF and 0xE0000000 combine to 0xFFFFE0000000.
    const std::uint64_t address =
        (static_cast<std::uint64_t>(GetLe16(buffer, kAdrHi)) << 32) | GetLe32(buffer, kAdrLo);
    // The length field is only the client's claim, so the real buffer size is tested as well
    // before the four payload bytes are read.
    if (code == IOCTL_BUS_ASYNC_WRITE && address == kLoaderBase + kLoaderCommandOffset &&
        GetLe32(buffer, kLength) == 4 && buffer.size() >= kPayload + 4) {
        // The payload is big-endian, unlike the little-endian request fields around it. Clearing
        // the execute bit leaves the bare command number to compare with a rule.
        match.command = GetBe32(buffer, kPayload) & ~kLoaderExecute;
    }
    return match;
}

Response Succeed(std::vector<std::uint8_t> buffer) { return {kStatusSuccess, std::move(buffer)}; }

// Decodes the fields, checks the length and lets the bus work directly on the payload area inside
// the buffer. A read therefore fills in its data in place, and the same buffer, fields included,
// becomes the response. On failure the buffer is discarded and only the status goes back.
Response ServeAsync(Bus& bus, bool write, std::vector<std::uint8_t> buffer, TimePoint now,
                    std::string* description)
{
    using namespace async_request;
    // Comes before any field is read, and also keeps the subtraction in the length check below
    // from wrapping around.
    if (buffer.size() < kOverhead) {
        Describe(description, [] { return " short-buffer"; });
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::uint32_t length = GetLe32(buffer, kLength);
    std::uint16_t destination = GetLe16(buffer, kDestinationId);
    std::uint64_t address =
        (static_cast<std::uint64_t>(GetLe16(buffer, kAdrHi)) << 32) | GetLe32(buffer, kAdrLo);
    std::uint32_t generation = GetLe32(buffer, kGeneration);
    Describe(description, [&] {
        // The low six bits are the node number and the upper ten the bus: 0xFFC2 is node 2 on bus
        // 1023. The bus is logged only when it is not the local one.
        std::string fields = " node=" + std::to_string(destination & 0x3F);
        if ((destination >> 6) != kLocalBusId) {
            fields += " bus=" + std::to_string(destination >> 6);
        }
        return fields + " gen=" + std::to_string(generation) + " addr=" + Hex(address, 12) +
               " len=" + std::to_string(length);
    });
    if (length > buffer.size() - kOverhead) {
        Describe(description, [] { return " payload-exceeds-buffer"; });
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // L is now bounded by the buffer, itself at most 1 MiB.
    std::span<std::uint8_t> payload(buffer.data() + kPayload, length);
    std::string note;
    std::uint32_t status = 0;
    if (write) {
        Describe(description, [&] { return " data=" + HexBytes(payload); });
        status = bus.AsyncWrite(destination, address, generation, payload, now, note);
        Describe(description, [&] { return " -> " + std::to_string(status) + note; });
    } else {
        status = bus.AsyncRead(destination, address, generation, payload, now, note);
        // Read data is logged only on success, because after a failure the payload area need not
        // hold anything the bus read.
        Describe(description, [&] {
            return " -> " + std::to_string(status) +
                   (status == kStatusSuccess ? " data=" + HexBytes(payload) : "") + note;
        });
    }
    return status == kStatusSuccess ? Succeed(std::move(buffer)) : Fail(status);
}

// Chooses by sub-command. The first size check covers just the common part; each sub-command then
// checks for its own larger layout before touching it. The numbers 87 and 1 in the log texts are
// the values of the two error constants returned, so text and status must be changed together.
Response ServeLocalRequest(Bus& bus, std::vector<std::uint8_t> buffer, std::string* description)
{
    using namespace local_request;
    if (buffer.size() < kMinimumSize) {
        Describe(description, [] { return " short-buffer -> 87"; });
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::uint32_t subCommand = GetLe32(buffer, kSubCommand);
    Describe(description, [&] { return " sub=" + std::to_string(subCommand); });
    if (subCommand == kUniqueId) {
        if (buffer.size() < kUniqueIdSize) {
            Describe(description, [] { return " short-buffer -> 87"; });
            return Fail(ERROR_INVALID_PARAMETER);
        }
        std::uint64_t id = bus.LocalUniqueId();
        // The 64-bit ID goes out as two little-endian halves: 0x1122334455667788 is stored as
        // 0x55667788 in the low field and 0x11223344 in the high one.
        PutLe32(buffer, kUniqueIdLow, static_cast<std::uint32_t>(id));
        PutLe32(buffer, kUniqueIdHigh, static_cast<std::uint32_t>(id >> 32));
        Describe(description, [&] { return " -> 0 id=" + Hex(id, 16); });
        return Succeed(std::move(buffer));
    }
    if (subCommand == kReadCsr) {
        // The offset of the data is also the size of the fields before it, so this check allows
        // both reading them and the subtraction in the length check below.
        if (buffer.size() < kCsrData) {
            Describe(description, [] { return " short-buffer -> 87"; });
            return Fail(ERROR_INVALID_PARAMETER);
        }
        std::uint64_t address = (static_cast<std::uint64_t>(GetLe16(buffer, kCsrAdrHi)) << 32) |
                                GetLe32(buffer, kCsrAdrLo);
        std::uint32_t length = GetLe32(buffer, kCsrLength);
        Describe(description,
                 [&] { return " addr=" + Hex(address, 12) + " len=" + std::to_string(length); });
        if (length > buffer.size() - kCsrData) {
            Describe(description, [] { return " payload-exceeds-buffer -> 87"; });
            return Fail(ERROR_INVALID_PARAMETER);
        }
        std::uint32_t status =
            bus.ReadLocalCsr(address, std::span(buffer.data() + kCsrData, length));
        Describe(description, [&] { return " -> " + std::to_string(status); });
        if (status != kStatusSuccess) {
            return Fail(status);
        }
        Describe(description, [&] { return " gen=" + std::to_string(bus.Generation()); });
        return Succeed(std::move(buffer));
    }
    Describe(description, [] { return " -> 1"; });
    return Fail(ERROR_INVALID_FUNCTION);
}

Response ServeLocalNodeId(Bus& bus, std::vector<std::uint8_t> buffer, std::string* description)
{
    if (buffer.size() < kLocalNodeIdSize) {
        Describe(description, [] { return " short-buffer -> 87"; });
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The node number fills the low six bits below the bus ID. It must be under 64, or it would
    // spill into the bus bits.
    auto nodeId = static_cast<std::uint16_t>((kLocalBusId << 6) | bus.LocalNodeNumber());
    PutLe16(buffer, 0, nodeId);
    Describe(description, [&] { return " -> 0 id=" + Hex(nodeId, 4); });
    return Succeed(std::move(buffer));
}

}  // namespace

std::string ControlCodeName(std::uint32_t code)
{
    switch (code) {
    case IOCTL_BUS_ASYNC_READ: return "ASYNC_READ";
    case IOCTL_BUS_ASYNC_WRITE: return "ASYNC_WRITE";
    case IOCTL_BUS_LOCAL_REQUEST: return "LOCAL_REQUEST";
    case IOCTL_BUS_GET_LOCAL_NODE_ID: return "GET_LOCAL_NODE_ID";
    default: return "CODE_" + Hex(code, 8);
    }
}

// Tells the bus the time, asks whether the request stalls, and only then hands the buffer to the
// handler for its code. An unknown code still passes through the first two steps before it fails.
Response ServeRequest(Bus& bus, std::uint32_t code, std::vector<std::uint8_t> buffer, TimePoint now,
                      std::string* description)
{
    bus.BeginRequest(now);
    Describe(description,
             [&] { return ControlCodeName(code) + " n=" + std::to_string(buffer.size()); });
    Response response;
    // Has to be worked out here, while the buffer is still whole; the handlers below take it over
    // by move.
    const StallMatch stall = MatchForStall(code, buffer);
    std::string stallNote;
    if (bus.Stalls(stall.destination, stall.command, stallNote)) {
        Describe(description, [&] { return " -> none" + stallNote; });
        // The status keeps its default of 0, which reads as success, so a caller must test this
        // flag before it looks at the status.
        response.answered = false;
        return response;
    }
    switch (code) {
    case IOCTL_BUS_ASYNC_READ:
    case IOCTL_BUS_ASYNC_WRITE: {
        // Collected apart from the main line so that the search below sees only what ServeAsync
        // wrote. A null log is passed on as null, which keeps ServeAsync from building texts.
        std::string fields;
        response = ServeAsync(bus, code == IOCTL_BUS_ASYNC_WRITE, std::move(buffer), now,
                              description != nullptr ? &fields : nullptr);
        Describe(description, [&] {
            // The early exits of ServeAsync log a reason but no status, and the missing arrow
            // shows that. " short-buffer" then becomes " short-buffer -> 87", while a request that
            // reached the bus already has its status in the text.
            const bool answered = fields.find(" -> ") != std::string::npos;
            return response.status != kStatusSuccess && !answered
                       ? fields + " -> " + std::to_string(response.status)
                       : fields;
        });
        break;
    }
    case IOCTL_BUS_LOCAL_REQUEST:
        response = ServeLocalRequest(bus, std::move(buffer), description);
        break;
    case IOCTL_BUS_GET_LOCAL_NODE_ID:
        response = ServeLocalNodeId(bus, std::move(buffer), description);
        break;
    default:
        Describe(description, [] { return " unknown-code -> 1"; });
        response = Fail(ERROR_INVALID_FUNCTION);
        break;
    }
    return response;
}

}  // namespace sim
