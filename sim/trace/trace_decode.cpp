// Naming requests: their fields, the places they address, and what a write there means.
#include "sim/trace/trace_decode.h"

#include <cstdio>

#include "sim/model/bus.h"
#include "sim/model/bytes.h"
#include "sim/model/config_rom.h"
#include "sim/driver/driver.h"
#include "sim/model/loader_registers.h"
#include "sim/model/target_device.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

namespace layout = device_layout;

// Bits 47..32 of an address, the AdrHi half that Plus carries over unchanged.
constexpr std::uint64_t kAdrHiMask = 0xFFFF'0000'0000;
constexpr std::uint32_t kQuadlet = 4;
// The ROM the updater may read: 256 quadlets from its start.
constexpr std::uint64_t kRomSize = kConfigRomMaxQuadlets * kQuadlet;
// The nickname record: its first quadlet and up to 63 more (255 characters).
constexpr std::uint32_t kNicknameRecordQuadlets = 64;
// Root directory entries a length field can count.
constexpr std::uint32_t kMaxDirectoryEntries = 0xFFFF;
constexpr std::uint32_t kSettingsSize = 128;
// Bit 31 of the record pointer is not part of the offset and is dropped before Learn adds it.
constexpr std::uint32_t kNicknameOffsetMask = 0x7FFF'FFFF;
// Removes the top bit of a command quadlet, so that what is left can be compared and named as an
// opcode.
constexpr std::uint32_t kOpcodeMask = 0x7FFF'FFFF;
// PackedName stops after 16 characters, four quadlets, and does not mark a name that goes on.
constexpr std::size_t kShownNameBytes = 16;

// An address within the same AdrHi: AdrLo sums are taken modulo 2^32, as the updater takes them.
std::uint64_t Plus(std::uint64_t base, std::uint64_t add)
{
    // A carry out of AdrLo is dropped instead of reaching AdrHi: 0xFFFF_FFFF_FFFC plus 8 gives
    // 0xFFFF_0000_0004.
    return (base & kAdrHiMask) | static_cast<std::uint32_t>(base + add);
}

// Tests the half-open range from base to base + size. `offset` is written only on success, so
// callers can reuse one variable over several tests; a size of zero matches nothing.
bool Within(std::uint64_t address, std::uint64_t base, std::uint64_t size, std::uint64_t& offset)
{
    // The lower bound is tested first because the unsigned difference would wrap below it.
    // Comparing the difference with the size also avoids forming base + size, which could
    // overflow.
    if (address < base || address - base >= size) {
        return false;
    }
    offset = address - base;
    return true;
}

// `digits` is a minimum width: Hex(0x1F, 8) gives 0x0000001F, while a larger value is printed in
// full.
std::string Hex(std::uint64_t value, int digits)
{
    // The longest result is "0x", 16 digits and the terminator, 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// 0xFFFF_E010_0004: a 48-bit address in the form the driver protocol's page writes it.
std::string AddressText(std::uint64_t address)
{
    char text[24];
    std::snprintf(
        text, sizeof text, "0x%04X_%04X_%04X", static_cast<unsigned>((address >> 32) & 0xFFFF),
        static_cast<unsigned>((address >> 16) & 0xFFFF), static_cast<unsigned>(address & 0xFFFF));
    return text;
}

// Reads a big-endian quadlet, or gives 0 when the payload ends before it. A truncated parameter
// block is therefore still described, with zeros for the values it lacks.
std::uint32_t QuadletAt(std::span<const std::uint8_t> payload, std::size_t offset)
{
    return offset + kQuadlet <= payload.size() ? GetBe32(payload, offset) : 0;
}

// A name packed four characters to a quadlet, the first in the least significant byte.
std::string PackedName(std::span<const std::uint8_t> payload, std::size_t offset)
{
    std::string name;
    for (std::size_t k = 0; k < kShownNameBytes; ++k) {
        // Turns the character number into a byte position, reversed within each quadlet: k = 0, 1,
        // 2, 3 read offsets 3, 2, 1, 0 and k = 4 reads offset 7. The bytes 44 43 42 41 thus read
        // as "ABCD".
        const std::size_t at = offset + (k / kQuadlet) * kQuadlet + (kQuadlet - 1 - k % kQuadlet);
        // The name ends at its first zero byte or at the end of the payload. As a quadlet's last
        // byte is read first, a quadlet cut short by the payload's end adds no characters.
        if (at >= payload.size() || payload[at] == 0) {
            break;
        }
        const char c = static_cast<char>(payload[at]);
        // Bytes outside printable ASCII become '?', so a line break or control byte in a name
        // cannot break up the one-line description.
        name += (c >= ' ' && c <= '~') ? c : '?';
    }
    return "\"" + name + "\"";
}

// The parameter area has no type of its own: its layout follows from the opcode of the command it
// prepares. The offsets count from the start of the area, so the payload must begin there, which
// WriteMeaning checks through index 0.
std::string ParameterBlock(std::uint32_t opcode, std::span<const std::uint8_t> payload)
{
    namespace params = loader_params;
    const std::string command = " for " + std::string(LoaderOpcodeName(opcode));
    switch (opcode) {
    case LOADER_OP_READ_DESCRIPTOR:
        return command + ": index " + std::to_string(QuadletAt(payload, params::kIndex));
    case LOADER_OP_DELETE_IMAGE:
        return command + ": name " + PackedName(payload, params::kDeleteName);
    case LOADER_OP_CREATE_IMAGE:
        return command + ": length " + std::to_string(QuadletAt(payload, params::kCreateLength)) +
               ", values " + Hex(QuadletAt(payload, params::kCreateValue1), 8) + " " +
               Hex(QuadletAt(payload, params::kCreateValue2), 8) + ", name " +
               PackedName(payload, params::kCreateName);
    case LOADER_OP_UPLOAD_BLOCK:
        return command + ": offset " + std::to_string(QuadletAt(payload, params::kUploadOffset)) +
               ", " + std::to_string(QuadletAt(payload, params::kUploadLength)) +
               " bytes of image data";
    case LOADER_OP_UPLOAD_SUM:
        return command + ": the sum of " + std::to_string(QuadletAt(payload, params::kSumLength)) +
               " bytes";
    // Other opcodes get the command's name alone, without values.
    default: return command;
    }
}

// Words the result of AddressBook::Locate. The unit of `index` depends on the place: bytes for the
// settings and the parameter area, quadlets for the ROM, nickname and table.
std::string PlaceText(Located at)
{
    const std::string index = std::to_string(at.index);
    switch (at.place) {
    case Place::RomHeader: return "configuration ROM: the bus information block's length and CRC";
    case Place::RomBusName: return "configuration ROM: the bus name";
    case Place::RomCapabilities: return "configuration ROM: the node's capabilities";
    case Place::EuiHigh: return "configuration ROM: the EUI-64, high half";
    case Place::EuiLow: return "configuration ROM: the EUI-64, low half";
    case Place::RootDirectory:
        // Index 0 is the header, so entries are numbered one lower than their quadlet: index 3 is
        // entry 2.
        return at.index == 0
                   ? "configuration ROM: the root directory's header"
                   : "configuration ROM: root directory entry " + std::to_string(at.index - 1);
    case Place::Rom: return "configuration ROM, quadlet " + index;
    case Place::NicknamePointer: return "the pointer to the nickname section";
    case Place::NicknameRecordPointer: return "the nickname section's pointer to its record";
    case Place::Nickname:
        return at.index == 0 ? "the nickname: its length and first characters"
                             : "the nickname: characters, quadlet " + index;
    case Place::VendorTablePointer: return "the pointer to the vendor block table";
    case Place::VendorTableCount: return "the vendor block table: its number of entries";
    case Place::VendorTableEntry:
        // An entry takes five quadlets, so index 7 is entry 1, quadlet 2.
        return "the vendor block table: entry " + std::to_string(at.index / 5) + ", quadlet " +
               std::to_string(at.index % 5);
    case Place::LockWord: return "the vendor block's lock word";
    case Place::SettingsAdrHi: return "the vendor block: the settings area's AdrHi";
    case Place::SettingsOffset: return "the vendor block: the settings area's offset";
    case Place::Settings:
        // The index is where the access starts. A longer access that starts earlier and runs over
        // these bytes is named by its own start instead.
        if (at.index == layout::kPrepareBytes) {
            return "the vendor settings +18: the two bytes set before an update";
        }
        if (at.index == layout::kStoredVendorId) {
            return "the vendor settings +96: the stored vendor ID";
        }
        return "the vendor settings +" + index;
    case Place::LoaderCommand: return "the loader's command register";
    case Place::LoaderStatus: return "the loader's status register";
    case Place::LoaderParams:
        return at.index == 0 ? "the loader's parameter area"
                             : "the loader's parameter area +" + index;
    case Place::Unknown: break;
    }
    return "an address the updater does not name";
}

// What a write of these bytes there means, where that can be told.
std::string WriteMeaning(Located at, std::span<const std::uint8_t> payload,
                         std::optional<std::uint32_t> nextOpcode)
{
    // Only a write of exactly one quadlet is interpreted; it also guarantees the four bytes that
    // GetBe32 reads. Other sizes fall through to the empty text.
    if (at.place == Place::LoaderCommand && payload.size() == kQuadlet) {
        const std::uint32_t value = GetBe32(payload, 0);
        return (value & kLoaderExecute) != 0
                   ? ": start " + std::string(LoaderOpcodeName(value & kOpcodeMask))
                   : ": " + Hex(value, 8);
    }
    if (at.place == Place::LockWord && payload.size() == kQuadlet) {
        const std::uint32_t value = GetBe32(payload, 0);
        return value == VENDOR_LOCK_TAKEN  ? ": VENDOR_LOCK_TAKEN"
               : value == VENDOR_LOCK_FREE ? ": VENDOR_LOCK_FREE"
                                           : ": " + Hex(value, 8);
    }
    if (at.place == Place::LoaderParams && at.index == 0 && nextOpcode) {
        return ParameterBlock(*nextOpcode, payload);
    }
    return "";
}

std::string DescribeLocalRequest(std::span<const std::uint8_t> input)
{
    using namespace local_request;
    // This must come before the sub-command is read, since the fields below are taken from the
    // buffer at fixed offsets.
    if (input.size() < kMinimumSize) {
        return "LOCAL_REQUEST with a buffer of " + std::to_string(input.size()) +
               " bytes, too short for its layout";
    }
    const std::uint32_t subCommand = GetLe32(input, kSubCommand);
    if (subCommand == kUniqueId) {
        return "LOCAL_REQUEST sub-command 1: the local node's unique ID (EUI-64)";
    }
    // The second test guards the address and length read below. A shorter buffer with this
    // sub-command gets the general line at the end.
    if (subCommand == kReadCsr && input.size() >= kCsrData) {
        const std::uint64_t address =
            (static_cast<std::uint64_t>(GetLe16(input, kCsrAdrHi)) << 32) |
            GetLe32(input, kCsrAdrLo);
        return "LOCAL_REQUEST sub-command 6: read " + std::to_string(GetLe32(input, kCsrLength)) +
               " bytes of the local node at " + AddressText(address) +
               (address == kTopologyMapAddress ? ": the topology map" : "");
    }
    return "LOCAL_REQUEST sub-command " + std::to_string(subCommand);
}

}  // namespace

// Splits the little-endian request header and works on answers too, which have the same layout.
// The payload is a view into `buffer`, so the result must not outlive the bytes it was decoded
// from.
std::optional<AsyncFields> DecodeAsync(std::span<const std::uint8_t> buffer)
{
    using namespace async_request;
    if (buffer.size() < kOverhead) {
        return std::nullopt;
    }
    AsyncFields fields;
    const std::uint16_t destination = GetLe16(buffer, kDestinationId);
    // The low six bits are the node and the upper ten the bus: 0xFFC1 is node 1 on bus 0x3FF.
    fields.node = static_cast<std::uint8_t>(destination & 0x3F);
    fields.bus = static_cast<std::uint16_t>(destination >> 6);
    fields.generation = GetLe32(buffer, kGeneration);
    fields.address =
        (static_cast<std::uint64_t>(GetLe16(buffer, kAdrHi)) << 32) | GetLe32(buffer, kAdrLo);
    fields.length = GetLe32(buffer, kLength);
    // The payload as far as the buffer holds it; a length beyond it is shown as sent.
    const std::size_t room = buffer.size() - kOverhead;
    // With 4 bytes of room and a length field of 512, the payload has 4 bytes while `length` stays
    // 512. The size check above keeps `room` from wrapping below zero.
    fields.payload = buffer.subspan(kPayload, fields.length < room ? fields.length : room);
    return fields;
}

// Needs no address book, because the command register lies at a fixed address. The result can
// serve as `nextOpcode` when an earlier write of the parameter area is described.
std::optional<std::uint32_t> StartedOpcode(std::uint32_t code, std::span<const std::uint8_t> input)
{
    if (code != IOCTL_BUS_ASYNC_WRITE) {
        return std::nullopt;
    }
    auto fields = DecodeAsync(input);
    if (!fields || fields->address != kLoaderBase + kLoaderCommandOffset ||
        fields->payload.size() != kQuadlet) {
        return std::nullopt;
    }
    const std::uint32_t value = GetBe32(fields->payload, 0);
    // Without the execute bit nothing starts. Returning no value keeps this apart from a started
    // opcode 0.
    if ((value & kLoaderExecute) == 0) {
        return std::nullopt;
    }
    return value & kOpcodeMask;
}

// Must be fed in the order of the session, since each place is found through one learned before:
// the nickname pointer leads to the section and then the record; the table pointer leads to the
// count, the entries, their blocks and finally the settings. An answer that arrives before its
// predecessor is known is passed over.
void AddressBook::Learn(std::size_t interface, std::uint32_t code,
                        std::span<const std::uint8_t> input, std::uint32_t status,
                        std::span<const std::uint8_t> output)
{
    if (code != IOCTL_BUS_ASYNC_READ || status != kStatusSuccess) {
        return;
    }
    auto request = DecodeAsync(input);
    auto answer = DecodeAsync(output);
    // Both buffers must hold one quadlet: the address is taken from the request and the value from
    // the answer. Block reads teach nothing, even when they cover a pointer.
    if (!request || !answer || request->length != kQuadlet || answer->payload.size() != kQuadlet) {
        return;
    }
    const std::uint32_t value = GetBe32(answer->payload, 0);
    NodePlaces& node = m_nodes[{interface, request->node}];
    // The address is classified by what earlier answers taught, before this one changes the node's
    // places.
    const Located at = Locate(interface, request->node, request->address);
    const std::uint64_t registers = layout::kRegisterBase;
    switch (at.place) {
    case Place::RomHeader:
        // The top byte counts the quadlets after the first one. A length of 4 puts the root
        // directory at 4 + 4 * 4 = 20 bytes into the ROM, right behind the EUI-64.
        node.rootDirectory = kConfigRomAddress + kQuadlet + kQuadlet * (value >> 24);
        break;
    case Place::NicknamePointer: node.nicknameSection = Plus(registers, value); break;
    case Place::NicknameRecordPointer:
        if (node.nicknameSection) {
            // The offset counts from one quadlet into the section: a value of 0x8000_0010 puts the
            // record 0x14 bytes after the section's start.
            node.nicknameRecord =
                Plus(*node.nicknameSection, kQuadlet + (value & kNicknameOffsetMask));
        }
        break;
    case Place::VendorTablePointer: node.vendorTable = Plus(registers, value); break;
    case Place::VendorTableCount: node.vendorEntries = value; break;
    case Place::VendorTableEntry:
        // Of an entry's five quadlets only the one with the block's offset matters here. That
        // offset counts from the start of the table, not from the entry.
        if (at.index % 5 == layout::kEntryBlockOffset / kQuadlet && node.vendorTable) {
            node.lockWords.push_back(Plus(*node.vendorTable, value));
        }
        break;
    case Place::SettingsAdrHi:
        // The device's value is one more than the AdrHi meant. Only the low 16 bits count, so 0
        // wraps to 0xFFFF.
        node.settingsAdrHi = static_cast<std::uint16_t>((value & 0xFFFF) - 1);
        break;
    case Place::SettingsOffset:
        if (node.settingsAdrHi) {
            // The block's start is recovered from the address of the field just read. The offset
            // is added to its AdrLo modulo 2^32, and the AdrHi learned before is put on top:
            // 0xF000_0000 plus 0x2000_0000 gives 0x1000_0000.
            const std::uint64_t block = request->address - layout::kBlockSettingsOffset;
            node.settings = (static_cast<std::uint64_t>(*node.settingsAdrHi) << 32) |
                            static_cast<std::uint32_t>(block + value);
        }
        break;
    default: break;
    }
}

// The first match wins, so the order is part of the result: fixed addresses, then what Learn
// stored for this node, then the rest of the ROM. Single registers and pointers match only at
// their exact address.
Located AddressBook::Locate(std::size_t interface, std::uint8_t nodeNumber,
                            std::uint64_t address) const
{
    std::uint64_t offset = 0;
    if (Within(address, kConfigRomAddress, kRomSize, offset)) {
        // Only the first byte of each of these quadlets matches. Other ROM offsets go on, so that
        // the root directory can claim them before the general ROM case at the end.
        switch (offset) {
        case 0x0: return {Place::RomHeader, 0};
        case 0x4: return {Place::RomBusName, 0};
        case 0x8: return {Place::RomCapabilities, 0};
        case 0xC: return {Place::EuiHigh, 0};
        case 0x10: return {Place::EuiLow, 0};
        default: break;
        }
    }
    if (address == kLoaderBase + kLoaderCommandOffset) {
        return {Place::LoaderCommand, 0};
    }
    if (address == kLoaderBase + kLoaderStatusOffset) {
        return {Place::LoaderStatus, 0};
    }
    if (Within(address, kLoaderBase + kLoaderParamsOffset, kLoaderParamsSize, offset)) {
        return {Place::LoaderParams, static_cast<std::uint32_t>(offset)};
    }
    if (address == layout::kRegisterBase + layout::kNicknamePointer) {
        return {Place::NicknamePointer, 0};
    }
    if (address == layout::kRegisterBase + layout::kVendorTablePointer) {
        return {Place::VendorTablePointer, 0};
    }
    auto found = m_nodes.find({interface, nodeNumber});
    if (found != m_nodes.end()) {
        const NodePlaces& node = found->second;
        // The one added is the header. The range is as long as a 16-bit entry count allows, not as
        // long as the directory really is, so once the start is known the ROM quadlets behind it
        // are reported as directory entries.
        if (node.rootDirectory &&
            Within(address, *node.rootDirectory, kQuadlet * (kMaxDirectoryEntries + 1), offset)) {
            return {Place::RootDirectory, static_cast<std::uint32_t>(offset / kQuadlet)};
        }
        if (node.nicknameSection &&
            address == Plus(*node.nicknameSection, layout::kNicknameRecordField)) {
            return {Place::NicknameRecordPointer, 0};
        }
        if (node.nicknameRecord &&
            Within(address, *node.nicknameRecord, kQuadlet * kNicknameRecordQuadlets, offset)) {
            return {Place::Nickname, static_cast<std::uint32_t>(offset / kQuadlet)};
        }
        if (node.vendorTable && address == *node.vendorTable) {
            return {Place::VendorTableCount, 0};
        }
        // Entries are recognised only once both the pointer and the count have been read. The
        // count is the device's own and may be any 32-bit value, so the size is multiplied in 64
        // bits.
        if (node.vendorTable && node.vendorEntries &&
            Within(address, Plus(*node.vendorTable, layout::kVendorEntries),
                   std::uint64_t{layout::kVendorEntrySize} * *node.vendorEntries, offset)) {
            return {Place::VendorTableEntry, static_cast<std::uint32_t>(offset / kQuadlet)};
        }
        // A table can point to several blocks, and each has its lock word at its start and the two
        // settings fields at fixed distances from it.
        for (std::uint64_t block : node.lockWords) {
            if (address == block) {
                return {Place::LockWord, 0};
            }
            if (address == Plus(block, layout::kBlockSettingsAdrHi)) {
                return {Place::SettingsAdrHi, 0};
            }
            if (address == Plus(block, layout::kBlockSettingsOffset)) {
                return {Place::SettingsOffset, 0};
            }
        }
        if (node.settings && Within(address, *node.settings, kSettingsSize, offset)) {
            return {Place::Settings, static_cast<std::uint32_t>(offset)};
        }
    }
    // Catches ROM quadlets not named so far, such as offset 0x14, index 5, while the root
    // directory's place is still unknown.
    if (Within(address, kConfigRomAddress, kRomSize, offset)) {
        return {Place::Rom, static_cast<std::uint32_t>(offset / kQuadlet)};
    }
    return {};
}

// Describes a request by what `book` knows at the time of the call, so a place the device chooses
// gets its name only if the answers leading to it were learned before.
std::string DescribeRequest(const AddressBook& book, std::size_t interface, std::uint32_t code,
                            std::span<const std::uint8_t> input,
                            std::optional<std::uint32_t> nextOpcode)
{
    if (code == IOCTL_BUS_LOCAL_REQUEST) {
        return DescribeLocalRequest(input);
    }
    if (code == IOCTL_BUS_GET_LOCAL_NODE_ID) {
        return "GET_LOCAL_NODE_ID: the local node's ID";
    }
    const std::string name = ControlCodeName(code);
    if (code != IOCTL_BUS_ASYNC_READ && code != IOCTL_BUS_ASYNC_WRITE) {
        return name;
    }
    auto fields = DecodeAsync(input);
    if (!fields) {
        return name + " with a buffer of " + std::to_string(input.size()) +
               " bytes, too short for its layout";
    }
    std::string text = name + (code == IOCTL_BUS_ASYNC_READ ? " of node " : " to node ") +
                       std::to_string(fields->node);
    // The bus is mentioned only when it is not the local one.
    if (fields->bus != kLocalBusId) {
        text += " on bus " + std::to_string(fields->bus);
    }
    // This is the length as sent, which may exceed the payload the buffer holds.
    text += ", generation " + std::to_string(fields->generation) + ", " +
            AddressText(fields->address) + ", " + std::to_string(fields->length) + " bytes";
    const Located at = book.Locate(interface, fields->node, fields->address);
    text += ": " + PlaceText(at);
    if (code == IOCTL_BUS_ASYNC_WRITE) {
        text += WriteMeaning(at, fields->payload, nextOpcode);
    }
    return text;
}

// Groups are counted from `from`, not from the start of the bytes: six bytes give a group of four,
// a space and a group of two. A `from` at or past the end gives an empty text; from + limit must
// not overflow.
std::string HexGroups(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t limit)
{
    std::string text;
    char pair[3];
    const std::size_t end = from + limit < bytes.size() ? from + limit : bytes.size();
    for (std::size_t i = from; i < end; ++i) {
        if (i > from && (i - from) % kQuadlet == 0) {
            text += ' ';
        }
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace sim
