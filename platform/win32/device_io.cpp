// DeviceIoControl: one request on a device handle, whichever backend opened it.
#include "platform/win32/device_io.h"

#include "platform/win32/device_backends.h"
#include "platform/win32/kernel.h"

namespace {

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     OVERLAPPED* overlapped)
{
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    auto connection = platform::LookUpHandleAs<platform::DeviceConnection>(device);
    if (!connection) {
        return FALSE;
    }
    // Every request is synchronous, and the driver answers with the whole buffer, so the
    // output must hold as many bytes as the input.
    if (overlapped != nullptr || inBufferSize > platform::MAX_DEVICE_REQUEST_BYTES ||
        outBufferSize < inBufferSize || (inBufferSize != 0 && inBuffer == nullptr) ||
        (inBufferSize != 0 && outBuffer == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD status = connection->Exchange(ioControlCode, static_cast<const BYTE*>(inBuffer),
                                        inBufferSize, static_cast<BYTE*>(outBuffer));
    if (status != ERROR_SUCCESS) {
        return Fail(status);
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = inBufferSize;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
