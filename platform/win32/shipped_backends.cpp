// The backends of the shipped programs, in the order their interfaces are listed: the kernel's
// cards first, then the driver programs' sockets.
#include "platform/win32/shipped_backends.h"

#include "platform/win32/kernel_backend.h"
#include "platform/win32/socket_backend.h"

namespace platform {

void RegisterShippedDeviceBackends()
{
    RegisterDeviceBackend(KernelBackend());
    RegisterDeviceBackend(SocketBackend());
}

}  // namespace platform
