// What a recorded request means, for a person and for the scrub: its fields decoded, and the
// place it addresses where the updater knows the address. Fixed places (the configuration ROM
// and its EUI-64, the topology map, the loader's registers, the pointers at the start of the
// register space) are known at once; places the device chooses (the nickname, the vendor block
// table, its lock word, the vendor settings) are learned from the session's own answers, per
// interface and node, as the updater learns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The fields of an asynchronous read or write, when its buffer holds them.
struct AsyncFields {
    std::uint8_t node = 0;
    std::uint16_t bus = 0;
    std::uint32_t generation = 0;
    std::uint64_t address = 0;
    std::uint32_t length = 0;
    std::span<const std::uint8_t> payload;  // bounded by the buffer
};
std::optional<AsyncFields> DecodeAsync(std::span<const std::uint8_t> buffer);

enum class Place {
    Unknown,
    RomHeader,  // the bus information block's length and CRC
    RomBusName,
    RomCapabilities,
    EuiHigh,
    EuiLow,
    RootDirectory,  // index: entry, 0 for the header
    Rom,            // index: quadlet of the ROM
    NicknamePointer,
    NicknameRecordPointer,
    Nickname,  // index: quadlet of the record, 0 holding the length
    VendorTablePointer,
    VendorTableCount,
    VendorTableEntry,  // index: entry * 5 + quadlet
    LockWord,
    SettingsAdrHi,
    SettingsOffset,
    Settings,  // index: byte offset
    LoaderCommand,
    LoaderStatus,
    LoaderParams,
};

struct Located {
    Place place = Place::Unknown;
    std::uint32_t index = 0;
};

// The places of each node of each interface, as a session's answers reveal them.
class AddressBook {
public:
    // Learns from one request and its answer (only successful quadlet reads teach anything).
    void Learn(std::size_t interface, std::uint32_t code, std::span<const std::uint8_t> input,
               std::uint32_t status, std::span<const std::uint8_t> output);
    Located Locate(std::size_t interface, std::uint8_t node, std::uint64_t address) const;

private:
    struct NodePlaces {
        std::optional<std::uint64_t> rootDirectory;
        std::optional<std::uint64_t> nicknameSection;
        std::optional<std::uint64_t> nicknameRecord;
        std::optional<std::uint64_t> vendorTable;
        std::optional<std::uint32_t> vendorEntries;
        std::vector<std::uint64_t> lockWords;  // every block an entry points to
        std::optional<std::uint16_t> settingsAdrHi;
        std::optional<std::uint64_t> settings;
    };
    std::map<std::pair<std::size_t, std::uint8_t>, NodePlaces> m_nodes;
};

// One line a person reads: "ASYNC_WRITE to node 1, generation 1, 0xFFFF_E010_0004, 4 bytes:
// the loader's command register: start DELETE_IMAGE". `nextOpcode`, when known, names the
// loader command that a write of the parameter area prepares.
std::string DescribeRequest(const AddressBook& book, std::size_t interface, std::uint32_t code,
                            std::span<const std::uint8_t> input,
                            std::optional<std::uint32_t> nextOpcode);

// The opcode a request starts: a write of the execute bit to the loader's command register.
std::optional<std::uint32_t> StartedOpcode(std::uint32_t code, std::span<const std::uint8_t> input);

// Bytes in hexadecimal, in groups of four, at most `limit` of them from `from`.
std::string HexGroups(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t limit);

}  // namespace sim
