// The backends of the shipped programs, in the order their interfaces are listed.
#include "platform/win32/shipped_backends.h"

#include "platform/win32/socket_backend.h"

namespace platform {

void RegisterShippedDeviceBackends() { RegisterDeviceBackend(SocketBackend()); }

}  // namespace platform
