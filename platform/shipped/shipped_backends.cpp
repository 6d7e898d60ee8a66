// The shipped programs' device backends and recorder. This is the one place that decides which
// backends IEEE1394_BUS_DIR switches off.
#include "platform/shipped/shipped_backends.h"

#include "platform/firewire/firewire_backend.h"
#include "platform/recorder/bus_trace.h"
#include "platform/socket/registry_directory.h"
#include "platform/socket/socket_backend.h"

namespace platform {

void RegisterShippedDeviceBackends()
{
    if (!RegistryDirectoryConfigured()) {
        RegisterDeviceBackend(FirewireBackend());
    }
    RegisterDeviceBackend(SocketBackend());
    InstallBusRecorder();
}

}  // namespace platform
