// The table of live handles.
#include "platform/win32/kernel_object.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/win32/kernel.h"

namespace platform {
namespace {

// Maps handle values to shared objects under one mutex, so threads may register, look up, replace
// and remove handles concurrently. The table and the callers of a lookup share ownership: removing
// a handle ends its entry at once, but the object lives on until the last call using it drops its
// reference.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 0x1000;  // never 0 and never INVALID_HANDLE_VALUE
};

HandleTable& Table()
{
    static HandleTable* table = new HandleTable;  // lives until exit, also for late closers
    return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object)
{
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    // The first handle is 0x1004, the next 0x1008, and closing gives no value back, so a stale
    // handle does not come to mean a newer object.
    table.next += 4;
    auto handle = reinterpret_cast<HANDLE>(table.next);
    try {
        table.objects.emplace(handle, std::move(object));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle)
{
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
        return nullptr;
    }
    return it->second;
}

bool ReplaceHandleObject(HANDLE handle, std::shared_ptr<KernelObject> object)
{
    // Locals die in reverse order, so this one must be declared before the lock. A destructor that
    // itself closed a handle would otherwise wait for the mutex its own thread holds.
    std::shared_ptr<KernelObject> replaced;  // destroyed after the lock is released
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
        return false;
    }
    replaced = std::exchange(it->second, std::move(object));
    return true;
}

bool UnregisterHandle(HANDLE handle)
{
    std::shared_ptr<KernelObject> dying;  // destroyed after the lock is released
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
        return false;
    }
    dying = std::move(it->second);
    table.objects.erase(it);
    return true;
}

std::size_t LiveHandleCount()
{
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    return table.objects.size();
}

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }
void SetOutOfMemoryError() { SetLastError(ERROR_NOT_ENOUGH_MEMORY); }

// The error is cleared before registering, so that a failure in RegisterHandle can still overwrite
// it. Its null is turned into INVALID_HANDLE_VALUE, the failure value CreateFileA returns.
HANDLE HandleForNewObject(std::shared_ptr<KernelObject> object)
{
    SetLastError(ERROR_SUCCESS);
    HANDLE handle = RegisterHandle(std::move(object));
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

}  // namespace platform

BOOL CloseHandle(HANDLE object)
{
    if (!platform::UnregisterHandle(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
