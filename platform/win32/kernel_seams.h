// The one seam of the kernel services. An installed KernelSeams object is asked first by the
// millisecond counter, Sleep, CreateThread and the debugger output, and may take the call
// over; it is also asked at the allocations whose failure the platform turns into a result.
// Programs install none; the testing library installs one to drive time, refuse new threads,
// fail allocations and capture output.
#pragma once

#include <string>

#include "platform/win32/win_types.h"

namespace platform {

// Allocations made for a caller that must get a result (null, FALSE, an error code) rather
// than an exception when memory runs out.
enum class AllocationSite {
    ThreadObject,      // AfxBeginThread: the thread object
    ThreadState,       // CreateThread: the thread's state and its handle
    ThreadStart,       // CreateThread: what the new thread starts with
    ThreadHandleCopy,  // DuplicateThreadHandle: the second handle
    PostedMessage,     // PostMessage: the message on its way to the window
};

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
    // True: the allocation at this site fails now, as with no memory left.
    virtual bool FailAllocation(AllocationSite site) = 0;
};

// Installs the seams (nullptr: none). The object must outlive every call that may reach it.
void InstallKernelSeams(KernelSeams* seams);
// The installed seams, or null.
KernelSeams* InstalledKernelSeams();

// The folder of named objects (named mutexes) for the calls from now on, in place of the user's
// own (kernel.h); empty: the user's own again. Returns the folder installed before. A test gives
// its named objects a folder of their own, so that tests running side by side never meet in the
// user's.
std::string InstallNamedObjectFolder(const std::string& folder);
// The folder installed now, or empty.
std::string InstalledNamedObjectFolder();

// Called just before the allocation at `site`, inside the code that turns its failure into a
// result: throws std::bad_alloc, as the allocation itself would, when the seams say it fails.
void AllocationPoint(AllocationSite site);

}  // namespace platform
