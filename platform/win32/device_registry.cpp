// The registry directory of driver sockets.
#include "platform/win32/device_backends.h"
#include "platform/win32/kernel.h"

namespace platform {

std::vector<std::string> ListSocketInterfaces(const GUID&) { return {}; }
bool IsSocketDevicePath(LPCSTR) { return false; }
HANDLE OpenSocketDevice(LPCSTR)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

}  // namespace platform
