// The device's descriptor of one flash image: 46 quadlets (184 bytes) as the transport
// delivers them. Only the name, the image's length and the two version numbers are interpreted.
#pragma once

#include <cstddef>

#include "platform/win32/win_types.h"

inline constexpr std::size_t IMAGE_DESCRIPTOR_QUADLETS = 46;
inline constexpr std::size_t IMAGE_DESCRIPTOR_SIZE = IMAGE_DESCRIPTOR_QUADLETS * 4;  // 184
inline constexpr std::size_t IMAGE_DESCRIPTOR_NAME_QUADLET = 0;                      // bytes 0..15
inline constexpr std::size_t IMAGE_DESCRIPTOR_LENGTH_QUADLET = 4;                    // byte 16
inline constexpr std::size_t IMAGE_DESCRIPTOR_MAJOR_QUADLET = 11;                    // byte 44
inline constexpr std::size_t IMAGE_DESCRIPTOR_MINOR_QUADLET = 12;                    // byte 48

struct ImageDescriptor {
    DWORD quadlets[IMAGE_DESCRIPTOR_QUADLETS] = {};

    // The bytes the image was created from: the length its create command carried.
    DWORD Length() const { return quadlets[IMAGE_DESCRIPTOR_LENGTH_QUADLET]; }
    LONG Major() const { return static_cast<LONG>(quadlets[IMAGE_DESCRIPTOR_MAJOR_QUADLET]); }
    LONG Minor() const { return static_cast<LONG>(quadlets[IMAGE_DESCRIPTOR_MINOR_QUADLET]); }
    // Byte k of the name: the first byte of a string sits in a quadlet's low 8 bits.
    BYTE NameByte(std::size_t k) const
    {
        return static_cast<BYTE>(quadlets[IMAGE_DESCRIPTOR_NAME_QUADLET + k / 4] >> (8 * (k % 4)));
    }
};

static_assert(sizeof(ImageDescriptor) == IMAGE_DESCRIPTOR_SIZE);
