// The platform's side of named mutexes that WaitForSingleObject reaches (named_mutex.cpp).
#pragma once

#include "platform/win32/win_types.h"

namespace platform {

bool IsMutexHandle(HANDLE handle);
// WaitForSingleObject on a mutex handle: WAIT_OBJECT_0 once this thread owns it, WAIT_TIMEOUT
// when another owner still holds it after `milliseconds`, WAIT_FAILED on a failure.
DWORD WaitForMutex(HANDLE handle, DWORD milliseconds);

}  // namespace platform
