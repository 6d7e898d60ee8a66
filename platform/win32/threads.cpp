// Threads: start, hold (suspend), resume, wait for the end.
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "platform/win32/kernel.h"
#include "platform/win32/kernel_seams.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/thread_state.h"

namespace platform {
namespace {

// Runs platform threads on detached std::threads and lets callers suspend, resume and await them
// through handles. The running thread and its handle objects share one ThreadState, whose mutex
// and condition variable cover the suspend count, the end flag and the exit code. Suspending only
// raises the count: the thread holds itself when it next reaches HoldIfSuspended, at its start or
// in Sleep.
thread_local std::shared_ptr<ThreadState> t_currentThread;
std::atomic<ThreadEndObserver> g_threadEndObserver{nullptr};

bool ThreadCreationRefused()
{
    KernelSeams* seams = InstalledKernelSeams();
    return seams != nullptr && seams->RefuseThreadCreation();
}

HANDLE ThreadThatCouldNotStart(HANDLE handle)
{
    // Closed first, so that the error set next is the one the caller sees, whatever the close
    // leaves behind.
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

}  // namespace

void SetThreadEndObserver(ThreadEndObserver observer) { g_threadEndObserver = observer; }

void HoldIfSuspended()
{
    const auto& state = t_currentThread;
    // Empty on a thread that CreateThread did not start, such as the main thread, which is
    // therefore never held.
    if (!state) {
        return;
    }
    std::unique_lock lock(state->mutex);
    // The condition is tested again after each wake-up, since a resume that lowers the count from
    // 2 to 1 notifies as well.
    state->changed.wait(lock, [&] { return state->suspendCount == 0; });
}

}  // namespace platform

HANDLE CreateThread(SECURITY_ATTRIBUTES* /*securityAttributes*/, std::size_t /*stackSize*/,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId)
{
    if (startAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (platform::ThreadCreationRefused()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::shared_ptr<platform::ThreadState> state;
    HANDLE handle = nullptr;
    try {
        platform::AllocationPoint(platform::AllocationSite::ThreadState);
        state = std::make_shared<platform::ThreadState>();
        handle = platform::RegisterHandle(std::make_shared<platform::ThreadObject>(state));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (handle == nullptr) {
        return nullptr;
    }
    // Needs no lock, as the thread does not run yet and the caller has no handle. Set any later,
    // the start routine could slip past the hold.
    if ((creationFlags & CREATE_SUSPENDED) != 0) {
        state->suspendCount = 1;
    }
    static std::atomic<DWORD> nextId{1};
    if (threadId != nullptr) {
        *threadId = nextId++;
    }
    // A thread that cannot start, for want of a thread or of the memory it starts with, is
    // reported like any failed creation.
    try {
        platform::AllocationPoint(platform::AllocationSite::ThreadStart);
        // The state is captured by value: the thread is detached and may outlive every handle to
        // it.
        std::thread([state, startAddress, parameter] {
            // Must come before HoldIfSuspended, which finds the state through this variable and
            // would otherwise return at once.
            platform::t_currentThread = state;
            platform::HoldIfSuspended();  // a thread created suspended starts when resumed
            DWORD code = startAddress(parameter);
            // Runs before ended is set, so a wait for the thread returns only after the observer
            // has finished. One load serves both test and call, so a removal in between cannot
            // yield a null call.
            if (platform::ThreadEndObserver observer = platform::g_threadEndObserver.load()) {
                observer();
            }
            {
                std::lock_guard lock(state->mutex);
                state->exitCode = code;
                state->ended = true;
            }
            state->changed.notify_all();
            platform::t_currentThread.reset();
        }).detach();
    } catch (const std::system_error&) {
        return platform::ThreadThatCouldNotStart(handle);
    } catch (const std::bad_alloc&) {
        return platform::ThreadThatCouldNotStart(handle);
    }
    return handle;
}

DWORD SuspendThread(HANDLE thread)
{
    auto object = platform::LookUpHandleAs<platform::ThreadObject>(thread);
    if (!object) {
        return static_cast<DWORD>(-1);
    }
    auto& state = *object->State();
    std::lock_guard lock(state.mutex);
    // Returns the count before the call, without waiting for the thread to stop. Two suspends
    // return 0 and 1; two resumes then return 2 and 1, and only the second lets the thread go on.
    return state.suspendCount++;
}

DWORD ResumeThread(HANDLE thread)
{
    auto object = platform::LookUpHandleAs<platform::ThreadObject>(thread);
    if (!object) {
        return static_cast<DWORD>(-1);
    }
    auto& state = *object->State();
    DWORD previous = 0;
    {
        std::lock_guard lock(state.mutex);
        previous = state.suspendCount;
        // Resuming a thread that is not suspended returns 0 and leaves the count at 0 instead of
        // wrapping round.
        if (state.suspendCount > 0) {
            --state.suspendCount;
        }
    }
    state.changed.notify_all();
    return previous;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    if (platform::IsMutexHandle(object)) {
        return platform::WaitForMutex(object, milliseconds);
    }
    auto thread = platform::LookUpHandleAs<platform::ThreadObject>(object);
    if (!thread) {
        return WAIT_FAILED;
    }
    auto& state = *thread->State();
    std::unique_lock lock(state.mutex);
    auto ended = [&] { return state.ended; };
    // Taken as a number, INFINITE would be a wait of about 49.7 days.
    if (milliseconds == INFINITE) {
        state.changed.wait(lock, ended);
        return WAIT_OBJECT_0;
    }
    // Yields the value of ended at the last check, so 0 milliseconds simply asks whether the
    // thread has ended.
    return state.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    // A start routine that itself returns 259 looks as if it were still running;
    // WaitForSingleObject with 0 tells the two apart.
    constexpr DWORD STILL_ACTIVE = 259;
    auto object = platform::LookUpHandleAs<platform::ThreadObject>(thread);
    if (!object || exitCode == nullptr) {
        return FALSE;
    }
    auto& state = *object->State();
    std::lock_guard lock(state.mutex);
    *exitCode = state.ended ? state.exitCode : STILL_ACTIVE;
    return TRUE;
}

HANDLE DuplicateThreadHandle(HANDLE thread)
{
    auto object = platform::LookUpHandleAs<platform::ThreadObject>(thread);
    if (!object) {
        return nullptr;
    }
    try {
        platform::AllocationPoint(platform::AllocationSite::ThreadHandleCopy);
        // A second object over the same state: each handle is closed on its own, while a suspend
        // through one is seen through the other.
        return platform::RegisterHandle(std::make_shared<platform::ThreadObject>(object->State()));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
