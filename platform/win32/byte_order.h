// Fields of request buffers and bus data: host order (little-endian) for the buffers' own
// fields, bus order (most significant byte first) for quadlets as they travel on the bus.
#pragma once

#include "platform/win32/win_types.h"

namespace platform {

inline WORD LoadLe16(const BYTE* at) { return static_cast<WORD>(at[0] | (at[1] << 8)); }

inline DWORD LoadLe32(const BYTE* at)
{
    return static_cast<DWORD>(at[0]) | (static_cast<DWORD>(at[1]) << 8) |
           (static_cast<DWORD>(at[2]) << 16) | (static_cast<DWORD>(at[3]) << 24);
}

inline void StoreLe16(BYTE* at, WORD value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
}

// Written out byte by byte, as the loads are: a loop here would be a counted branch in every
// request an instrumented build makes.
inline void StoreLe32(BYTE* at, DWORD value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
    at[2] = static_cast<BYTE>(value >> 16);
    at[3] = static_cast<BYTE>(value >> 24);
}

inline DWORD LoadBe32(const BYTE* at)
{
    return (static_cast<DWORD>(at[0]) << 24) | (static_cast<DWORD>(at[1]) << 16) |
           (static_cast<DWORD>(at[2]) << 8) | static_cast<DWORD>(at[3]);
}

inline void StoreBe32(BYTE* at, DWORD value)
{
    at[0] = static_cast<BYTE>(value >> 24);
    at[1] = static_cast<BYTE>(value >> 16);
    at[2] = static_cast<BYTE>(value >> 8);
    at[3] = static_cast<BYTE>(value);
}

}  // namespace platform
