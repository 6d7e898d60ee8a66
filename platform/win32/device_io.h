// Device interfaces reached through CreateFileA and DeviceIoControl.
#pragma once

#include "platform/win32/win_types.h"

struct OVERLAPPED;

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     OVERLAPPED* overlapped);

namespace platform {

// True when the path names a device interface rather than a file.
bool IsDevicePath(LPCSTR path);
// Opens a connection to the device interface at the path (CreateFileA on a device path).
HANDLE OpenDevice(LPCSTR path);

}  // namespace platform
