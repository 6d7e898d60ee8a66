// The one setting of the device interfaces: IEEE1394_BUS_DIR names the registry directory of
// driver programs. While it is set (and not empty), the shipped programs register the socket
// backend alone (platform/shipped), so that tests and demos never touch hardware.
#pragma once

namespace platform {

constexpr const char* REGISTRY_DIR_VARIABLE = "IEEE1394_BUS_DIR";

// True when IEEE1394_BUS_DIR is set and not empty.
bool RegistryDirectoryConfigured();

}  // namespace platform
