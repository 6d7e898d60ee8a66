// Reading and writing the fields of request buffers: integers in host (little-endian) byte
// order, quadlets in bus byte order (most significant byte first). Written byte by byte, so
// the result does not depend on the machine's own byte order or on alignment.
#pragma once

#include <cstddef>

#include "platform/win32/win_types.h"

inline void StoreLe16(BYTE* at, WORD value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
}

inline void StoreLe32(BYTE* at, DWORD value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        at[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

inline WORD LoadLe16(const BYTE* at) { return static_cast<WORD>(at[0] | (at[1] << 8)); }

inline DWORD LoadLe32(const BYTE* at)
{
    return static_cast<DWORD>(at[0]) | (static_cast<DWORD>(at[1]) << 8) |
           (static_cast<DWORD>(at[2]) << 16) | (static_cast<DWORD>(at[3]) << 24);
}

inline void StoreQuadlet(BYTE* at, DWORD value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        at[i] = static_cast<BYTE>(value >> (24 - 8 * i));
    }
}

inline DWORD LoadQuadlet(const BYTE* at)
{
    return (static_cast<DWORD>(at[0]) << 24) | (static_cast<DWORD>(at[1]) << 16) |
           (static_cast<DWORD>(at[2]) << 8) | static_cast<DWORD>(at[3]);
}
