// Reading and writing the fields of request buffers: integers in host (little-endian) byte
// order, quadlets in bus byte order (most significant byte first). Written byte by byte, so
// the result does not depend on the machine's own byte order or on alignment. The platform
// declares them once, for its backends and for the bus layer.
#pragma once

#include "platform/win32/byte_order.h"

using platform::LoadLe16;
using platform::LoadLe32;
using platform::StoreLe16;
using platform::StoreLe32;

inline void StoreQuadlet(BYTE* at, DWORD value) { platform::StoreBe32(at, value); }
inline DWORD LoadQuadlet(const BYTE* at) { return platform::LoadBe32(at); }
