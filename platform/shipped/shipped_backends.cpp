// The backends of the shipped programs, in the order their interfaces are listed: the kernel's
// cards first, then the driver programs' sockets.
#include "platform/shipped/shipped_backends.h"

#include "platform/firewire/firewire_backend.h"
#include "platform/socket/socket_backend.h"

namespace platform {

void RegisterShippedDeviceBackends()
{
    RegisterDeviceBackend(FirewireBackend());
    RegisterDeviceBackend(SocketBackend());
}

}  // namespace platform
