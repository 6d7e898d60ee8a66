// Kernel services under a test's control: a clock that tests drive, threads that cannot
// start, allocations that fail, and a capture of the debugger output. They work through the
// platform's one kernel seam (kernel_seams.h), which this library installs the first time a
// test uses any of them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/kernel_seams.h"
#include "platform/win32/win_types.h"

namespace platform::testing {

// A clock that tests drive. While installed, timeGetTime() returns Now() and Sleep(ms) calls
// SleepFor(ms) (after a suspended thread has been let go), so hour-long waits take no time.
class ClockHooks {
public:
    virtual ~ClockHooks() = default;
    virtual DWORD Now() = 0;
    virtual void SleepFor(DWORD milliseconds) = 0;
};
// Installs the hooks, or the real clock again with nullptr. Not thread-safe against running
// sleepers: install before, remove after the threads that sleep.
void SetClockHooks(ClockHooks* hooks);

// A clock whose time advances only by what its sleepers sleep.
class ManualClock : public ClockHooks {
public:
    explicit ManualClock(DWORD start = 0);
    DWORD Now() override;
    void SleepFor(DWORD milliseconds) override;
    void Advance(DWORD milliseconds);
    // Total milliseconds slept through this clock, and how many sleeps there were.
    unsigned long long TotalSlept() const;
    unsigned SleepCount() const;
    // The sleeps, in milliseconds, in the order slept: the first MAX_RECORDED_SLEEPS of them,
    // so that a clock that runs for millions of fuzz inputs does not grow.
    static constexpr std::size_t MAX_RECORDED_SLEEPS = 65536;
    std::vector<DWORD> Sleeps() const;

private:
    std::atomic<DWORD> m_now;
    std::atomic<unsigned long long> m_slept{0};
    std::atomic<unsigned> m_sleeps{0};
    mutable std::mutex m_recordMutex;
    std::vector<DWORD> m_record;
};

// The next `count` CreateThread calls fail with ERROR_NOT_ENOUGH_MEMORY, as when the system
// has no room for another thread.
void FailNextThreadCreations(unsigned count);

// The next `count` allocations at the site fail, as with no memory left (0: none).
void FailNextAllocations(AllocationSite site, unsigned count);

// Receives every OutputDebugStringA text instead of standard error while installed.
void SetDebugOutputHook(std::function<void(const std::string&)> hook);

}  // namespace platform::testing
