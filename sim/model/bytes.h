// Reading and writing integers in byte buffers: little-endian for the driver protocol's own
// fields, big-endian (bus byte order) for quadlets that travel on the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

// Converts between integers and bytes at a given offset by shifting, so the result does not depend
// on the host's byte order or on alignment. The Le functions put the least significant byte first,
// the Be functions the most significant. None of them checks bounds: the caller must make sure
// that the whole integer fits in the span from the offset on.
inline std::uint16_t GetLe16(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::uint32_t GetLe32(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset]) |
           (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

inline void PutLe16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void PutLe32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value)
{
    // Byte i takes bits 8·i and up: 0x12345678 is stored as 78 56 34 12.
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline std::uint32_t GetBe32(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return (static_cast<std::uint32_t>(bytes[offset]) << 24) |
           (static_cast<std::uint32_t>(bytes[offset + 1]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 8) |
           static_cast<std::uint32_t>(bytes[offset + 3]);
}

inline void PutBe32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value)
{
    // The shift runs 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78.
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

}  // namespace sim
