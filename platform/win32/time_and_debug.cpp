// Errors, sleeping, the millisecond counter and debugger output.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "platform/win32/kernel.h"
#include "platform/win32/kernel_seams.h"
#include "platform/win32/thread_state.h"

namespace {

// Keeps the last error and the count of pauses per thread, and asks the installed KernelSeams
// first about the clock, sleeps, allocations and debugger output. Without seams, or when they
// decline, the ordinary behaviour follows.
thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local unsigned long long t_pauses = 0;
std::atomic<platform::KernelSeams*> g_kernelSeams{nullptr};

}  // namespace

namespace platform {

unsigned long long PausesOfThisThread() { return t_pauses; }

void InstallKernelSeams(KernelSeams* seams) { g_kernelSeams.store(seams); }
KernelSeams* InstalledKernelSeams() { return g_kernelSeams.load(); }

void AllocationPoint(AllocationSite site)
{
    KernelSeams* seams = InstalledKernelSeams();
    if (seams != nullptr && seams->FailAllocation(site)) {
        // The same exception as a real shortage, so callers' existing catch blocks handle both.
        throw std::bad_alloc();
    }
}

}  // namespace platform

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

void Sleep(DWORD milliseconds)
{
    ++t_pauses;
    platform::HoldIfSuspended();
    auto* seams = platform::InstalledKernelSeams();
    if (seams == nullptr || !seams->Sleep(milliseconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    // Catches a suspension that came during the sleep; without it the thread would run on until
    // its next Sleep.
    platform::HoldIfSuspended();
}

DWORD timeGetTime()
{
    DWORD now = 0;
    if (auto* seams = platform::InstalledKernelSeams(); seams != nullptr && seams->ReadClock(now)) {
        return now;
    }
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Wraps to 0 after about 49.7 days, so compare times by unsigned subtraction: 5 - 0xFFFFFFFB
    // gives 10.
    return static_cast<DWORD>(static_cast<unsigned long long>(ms) & 0xFFFFFFFFu);
}

void OutputDebugStringA(LPCSTR text)
{
    if (text == nullptr) {
        return;
    }
    if (auto* seams = platform::InstalledKernelSeams();
        seams != nullptr && seams->TakeDebugOutput(text)) {
        return;
    }
    std::fputs(text, stderr);
}
