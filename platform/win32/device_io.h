// Device interfaces reached through CreateFileA, DeviceIoControl and CloseHandle. A device
// path names either a driver program's Unix socket (an absolute path inside the registry
// directory) or a fake driver of a test; the calls behave the same for both.
#pragma once

#include "platform/win32/win_types.h"

struct OVERLAPPED;

// One synchronous request on a device handle: the driver receives the control code and the
// inBufferSize input bytes, and on success answers with exactly as many bytes, which land in
// outBuffer (it may be inBuffer itself) and are counted in bytesReturned. Fails with
// ERROR_INVALID_PARAMETER, sending nothing, for more than 1 MiB of input, an output buffer
// smaller than the input, or an OVERLAPPED structure; with ERROR_GEN_FAILURE when the
// connection breaks or the driver's reply is malformed; otherwise with the driver's status.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     OVERLAPPED* overlapped);

namespace platform {

// True when the path names a device interface rather than a file.
bool IsDevicePath(LPCSTR path);
// Opens a connection to the device interface at the path (CreateFileA on a device path).
HANDLE OpenDevice(LPCSTR path);

}  // namespace platform
