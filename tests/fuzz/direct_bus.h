// One bus interface for a fuzz target whose model answers thousands of requests an input: each
// request goes from DeviceIoControl's handle table straight to the model, in the caller's own
// buffer, without the fake driver's queue, record, locks and copies. Only the system's own way
// to the handle table and back stays on each request's path.
#pragma once

#include <functional>

#include "platform/win32/setupapi.h"
#include "platform/win32/win_types.h"

namespace fuzz {

// Answers one request in place: the buffer holds the request's size bytes and receives the
// reply of the same size. Returns 0 or a system error code.
using DirectAnswer = std::function<DWORD(DWORD code, BYTE* buffer, DWORD size)>;

// While it lives, the one interface of the class, answered by the function; requests on handles
// still open when it ends fail with ERROR_GEN_FAILURE. One at a time.
class DirectBus {
public:
    DirectBus(const GUID& interfaceClass, DirectAnswer answer);
    ~DirectBus();
    DirectBus(const DirectBus&) = delete;
    DirectBus& operator=(const DirectBus&) = delete;

    // Handles on the interface that are open now.
    unsigned OpenHandleCount() const;
};

}  // namespace fuzz
