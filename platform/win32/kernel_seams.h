// The one seam of the kernel services. An installed KernelSeams object is asked first by the
// millisecond counter, Sleep, CreateThread and the debugger output, and may take the call
// over. Programs install none; the testing library installs one to drive time, refuse new
// threads and capture output.
#pragma once

#include "platform/win32/win_types.h"

namespace platform {

class KernelSeams {
public:
    virtual ~KernelSeams() = default;
    // Each returns true when it took the call over, false to leave it to the real service.
    virtual bool ReadClock(DWORD& now) = 0;
    // Called after a suspended thread has been let go.
    virtual bool Sleep(DWORD milliseconds) = 0;
    // True: this CreateThread fails with ERROR_NOT_ENOUGH_MEMORY.
    virtual bool RefuseThreadCreation() = 0;
    virtual bool TakeDebugOutput(LPCSTR text) = 0;
};

// Installs the seams (nullptr: none). The object must outlive every call that may reach it.
void InstallKernelSeams(KernelSeams* seams);
// The installed seams, or null.
KernelSeams* InstalledKernelSeams();

}  // namespace platform
