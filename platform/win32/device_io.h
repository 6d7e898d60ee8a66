// Device interfaces reached through CreateFileA, DeviceIoControl and CloseHandle. A device
// path belongs to one of the registered backends (device_backends.h); the calls behave the
// same whichever it is.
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
