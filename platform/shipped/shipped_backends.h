// How a shipped program reaches devices: its device backends, in the order their interfaces
// are listed, and the recorder between them and the calls. Set up once at the program's start.
#pragma once

namespace platform {

// Registers the FireWire backend (the kernel's real cards) and then the socket backend (driver
// programs in the registry directory), and installs the bus recorder. While IEEE1394_BUS_DIR
// is set (and not empty) only the socket backend is registered: tests and demos that name a
// registry directory never touch real hardware.
void RegisterShippedDeviceBackends();

}  // namespace platform
