// The statuses of requests served through the kernel's FireWire character devices: the
// kernel's response codes and errors, turned into the statuses the simulated bus answers for
// the same cases, so that the system cannot tell the backends apart (the table is in
// firewire_statuses.cpp).
#pragma once

#include <cstdint>

#include "platform/win32/win_types.h"

namespace platform {

// What a write that ended with a response code did at the node.
enum class WriteFate {
    CarriedOut,     // the node took it
    NotCarriedOut,  // refused or never sent: nothing changed at the node
    InDoubt,        // no word from the node: it may have acted on the write
};

// The status of a transaction that the kernel completed with this response code.
DWORD StatusOfResponseCode(std::uint32_t rcode);

// Whether a write that the kernel completed with this response code may have been carried out.
WriteFate WriteFateOfResponseCode(std::uint32_t rcode);

// The status of a request that a call on a device file failed with this errno value.
DWORD StatusOfCallError(int error);

}  // namespace platform
