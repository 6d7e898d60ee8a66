// Configuration ROMs as IEEE 1212 and IEEE 1394 lay them out, built from a node's identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Where the ROM sits in every node's address space, and its largest size (1 KiB).
constexpr std::uint64_t kConfigRomAddress = 0xFFFF'F000'0400;
constexpr std::size_t kConfigRomMaxQuadlets = 256;
// The longest vendor or model name a built ROM carries; with it the ROM stays well inside 1 KiB.
constexpr std::size_t kRomTextMaxLength = 64;

// Directory entry keys (key type in bits 7..6, key ID in bits 5..0).
constexpr std::uint8_t kKeyVendorId = 0x03;
constexpr std::uint8_t kKeyNodeCapabilities = 0x0C;
constexpr std::uint8_t kKeyModelId = 0x17;
constexpr std::uint8_t kKeyTextualDescriptorLeaf = 0x81;
constexpr std::uint8_t kKeyModelDirectory = 0xC7;

// Bus information block: "1394" in quadlet 1, capabilities in 2, EUI-64 in 3 and 4.
constexpr std::uint32_t kBusName1394 = 0x31333934;
constexpr std::uint32_t kBusInfoLength = 4;
// Capabilities: cycle master and isochronous capable, clock accuracy 0xFF, 1024-byte max_rec,
// S400 link speed.
constexpr std::uint32_t kDefaultBusCapabilities = 0x60FF'9002;
constexpr std::uint32_t kNodeCapabilities = 0x0083C0;
// First ROM byte of a minimal ROM (the rest of the first quadlet is the vendor ID).
constexpr std::uint32_t kMinimalRomInfoLength = 1;

struct RomIdentity {
    std::uint32_t vendorId = 0;  // 24 bits
    std::uint32_t modelId = 0;   // 24 bits
    std::uint64_t eui64 = 0;
    std::string vendorName;
    std::string modelName;
    std::uint32_t busCapabilities = kDefaultBusCapabilities;
};

// A general-format ROM: bus information block; root directory with node capabilities, vendor ID
// and its name leaf, model ID and its name leaf, and a key 0xC7 directory that repeats the model
// ID followed by the model name leaf. Every block carries its length and CRC.
std::vector<std::uint32_t> BuildConfigRom(const RomIdentity& identity);

// A minimal ROM: one quadlet, first byte 1, then the 24-bit vendor ID.
std::vector<std::uint32_t> BuildMinimalRom(std::uint32_t vendorId);

// Quadlets of text as a textual descriptor leaf carries it: first character in the most
// significant byte, zero bytes after the end.
std::vector<std::uint32_t> PackLeafText(const std::string& text);

}  // namespace sim
