// The CRC-16 of configuration ROM blocks.
#include "sim/model/crc16.h"

namespace sim {

// Folds each quadlet into a running remainder, eight nibbles at a time; an empty span gives 0.
std::uint16_t Crc16(std::span<const std::uint32_t> quadlets)
{
    std::uint32_t crc = 0;
    for (std::uint32_t data : quadlets) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            std::uint32_t sum = ((crc >> 12) ^ (data >> shift)) & 0xF;
            crc = (crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum;
        }
        // Bits shifted above bit 15 never reach `sum`, so one mask per quadlet is enough.
        crc &= 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

}  // namespace sim
