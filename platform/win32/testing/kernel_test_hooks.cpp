// The testing library's kernel seams: one object, installed once, that forwards to whatever
// clock, thread failures and output capture a test has set.
#include "platform/win32/testing/kernel_test_hooks.h"

#include <array>
#include <mutex>
#include <thread>

#include "platform/win32/kernel_seams.h"

namespace platform::testing {
namespace {

constexpr std::size_t ALLOCATION_SITES =
    static_cast<std::size_t>(AllocationSite::PostedMessage) + 1;  // the last site

class TestKernelSeams : public KernelSeams {
public:
    bool ReadClock(DWORD& now) override
    {
        ClockHooks* clock = m_clock.load();
        if (clock == nullptr) {
            return false;
        }
        now = clock->Now();
        return true;
    }

    bool Sleep(DWORD milliseconds) override
    {
        ClockHooks* clock = m_clock.load();
        if (clock == nullptr) {
            return false;
        }
        clock->SleepFor(milliseconds);
        return true;
    }

    bool RefuseThreadCreation() override { return TakeOne(m_threadFailures); }

    bool FailAllocation(AllocationSite site) override
    {
        return TakeOne(m_allocationFailures[static_cast<std::size_t>(site)]);
    }

    // Counts one down unless it is 0; true when it was not.
    static bool TakeOne(std::atomic<unsigned>& counter)
    {
        unsigned left = counter.load();
        while (left > 0 && !counter.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }

    bool TakeDebugOutput(LPCSTR text) override
    {
        std::lock_guard lock(m_debugMutex);
        if (!m_debugHook) {
            return false;
        }
        m_debugHook(text);
        return true;
    }

    std::atomic<ClockHooks*> m_clock{nullptr};
    std::atomic<unsigned> m_threadFailures{0};
    std::array<std::atomic<unsigned>, ALLOCATION_SITES> m_allocationFailures{};
    std::mutex m_debugMutex;
    std::function<void(const std::string&)> m_debugHook;
};

// Installed on first use and never removed: threads that outlive a test may still ask it.
TestKernelSeams& Seams()
{
    static TestKernelSeams* seams = [] {
        auto* created = new TestKernelSeams;
        InstallKernelSeams(created);
        return created;
    }();
    return *seams;
}

}  // namespace

void SetClockHooks(ClockHooks* hooks) { Seams().m_clock.store(hooks); }

void FailNextThreadCreations(unsigned count) { Seams().m_threadFailures = count; }

void FailNextAllocations(AllocationSite site, unsigned count)
{
    Seams().m_allocationFailures[static_cast<std::size_t>(site)] = count;
}

void SetDebugOutputHook(std::function<void(const std::string&)> hook)
{
    auto& seams = Seams();
    std::lock_guard lock(seams.m_debugMutex);
    seams.m_debugHook = std::move(hook);
}

// Room for the whole record at once: a sleep takes no memory, so that a test may make every
// allocation of a sleeping thread fail.
ManualClock::ManualClock(DWORD start) : m_now(start) { m_record.reserve(MAX_RECORDED_SLEEPS); }

DWORD ManualClock::Now() { return m_now.load(); }

void ManualClock::SleepFor(DWORD milliseconds)
{
    m_now += milliseconds;
    m_slept += milliseconds;
    ++m_sleeps;
    {
        std::lock_guard lock(m_recordMutex);
        if (m_record.size() < MAX_RECORDED_SLEEPS) {
            m_record.push_back(milliseconds);
        }
    }
    std::this_thread::yield();
}

void ManualClock::Advance(DWORD milliseconds) { m_now += milliseconds; }
unsigned long long ManualClock::TotalSlept() const { return m_slept.load(); }
unsigned ManualClock::SleepCount() const { return m_sleeps.load(); }

std::vector<DWORD> ManualClock::Sleeps() const
{
    std::lock_guard lock(m_recordMutex);
    return m_record;
}

}  // namespace platform::testing
