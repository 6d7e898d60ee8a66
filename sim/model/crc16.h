// The CRC-16 that IEEE 1212 puts in the header of every configuration ROM block.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

// CRC over quadlets as IEEE 1212 computes it: polynomial x^16 + x^12 + x^5 + 1, initial value 0,
// each quadlet taken most significant nibble first.
std::uint16_t Crc16(std::span<const std::uint32_t> quadlets);

}  // namespace sim
