// Shared state of a platform thread: its suspend count and its end. Sleep consults the
// calling thread's state to hold a suspended thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/win32/kernel_object.h"

namespace platform {

struct ThreadState {
    std::mutex mutex;
    std::condition_variable changed;
    DWORD suspendCount = 0;
    bool ended = false;
    DWORD exitCode = 0;
};

class ThreadObject : public KernelObject {
public:
    static constexpr ObjectKind KIND = ObjectKind::Thread;
    explicit ThreadObject(std::shared_ptr<ThreadState> state)
        : KernelObject(KIND), m_state(std::move(state))
    {}
    const std::shared_ptr<ThreadState>& State() const { return m_state; }

private:
    std::shared_ptr<ThreadState> m_state;
};

// Holds the calling platform thread while it is suspended; returns at once otherwise.
void HoldIfSuspended();

// How many times the calling thread has paused in Sleep so far.
unsigned long long PausesOfThisThread();

// Called on a platform thread when its start routine has returned, before it counts as ended.
// One observer at a time; nullptr removes it.
using ThreadEndObserver = void (*)();
void SetThreadEndObserver(ThreadEndObserver observer);

}  // namespace platform
