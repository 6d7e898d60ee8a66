// Device interfaces: placeholder until the driver protocol is in place.
#include "platform/win32/device_io.h"

#include "platform/win32/kernel.h"

BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD bytesReturned,
                     OVERLAPPED*)
{
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

namespace platform {

bool IsDevicePath(LPCSTR) { return false; }

HANDLE OpenDevice(LPCSTR)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

}  // namespace platform
