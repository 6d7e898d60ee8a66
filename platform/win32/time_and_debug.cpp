// Errors, sleeping, the millisecond counter and debugger output.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/win32/kernel.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/thread_state.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;
std::atomic<platform::ClockHooks*> g_clockHooks{nullptr};

std::mutex g_debugHookMutex;
std::function<void(const std::string&)> g_debugHook;

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

void Sleep(DWORD milliseconds)
{
    platform::HoldIfSuspended();
    if (auto* hooks = g_clockHooks.load()) {
        hooks->SleepFor(milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    platform::HoldIfSuspended();
}

DWORD timeGetTime()
{
    if (auto* hooks = g_clockHooks.load()) {
        return hooks->Now();
    }
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<DWORD>(static_cast<unsigned long long>(ms) & 0xFFFFFFFFu);
}

void OutputDebugStringA(LPCSTR text)
{
    if (text == nullptr) {
        return;
    }
    {
        std::lock_guard lock(g_debugHookMutex);
        if (g_debugHook) {
            g_debugHook(text);
            return;
        }
    }
    std::fputs(text, stderr);
}

namespace platform {

void SetClockHooks(ClockHooks* hooks) { g_clockHooks.store(hooks); }

DWORD ManualClock::Now() { return m_now.load(); }

void ManualClock::SleepFor(DWORD milliseconds)
{
    m_now += milliseconds;
    m_slept += milliseconds;
    ++m_sleeps;
    std::this_thread::yield();
}

void ManualClock::Advance(DWORD milliseconds) { m_now += milliseconds; }
unsigned long long ManualClock::TotalSlept() const { return m_slept.load(); }
unsigned ManualClock::SleepCount() const { return m_sleeps.load(); }

void SetDebugOutputHook(std::function<void(const std::string&)> hook)
{
    std::lock_guard lock(g_debugHookMutex);
    g_debugHook = std::move(hook);
}

}  // namespace platform
