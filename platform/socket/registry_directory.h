// The one setting of the device interfaces: IEEE1394_BUS_DIR moves them to a registry
// directory of driver programs. While it is set (and not empty), only that directory's sockets
// are listed, and no real card is listed or opened: tests and demos never touch hardware.
#pragma once

namespace platform {

constexpr const char* REGISTRY_DIR_VARIABLE = "IEEE1394_BUS_DIR";

// True when IEEE1394_BUS_DIR is set and not empty.
bool RegistryDirectoryConfigured();

}  // namespace platform
