// The device-interface backends a shipped program uses, registered once at its start.
#pragma once

namespace platform {

// Registers the kernel backend (real cards) and then the socket backend (driver programs in the
// registry directory).
void RegisterShippedDeviceBackends();

}  // namespace platform
