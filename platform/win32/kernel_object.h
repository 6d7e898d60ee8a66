// Kernel objects behind HANDLE values. A handle is valid from its creation until CloseHandle;
// every call checks it against the table of live handles, so a stale or foreign handle fails
// with ERROR_INVALID_HANDLE instead of touching freed memory.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "platform/win32/win_types.h"

namespace platform {

// What a handle stands for. Each call checks the kind before it uses the object, without a
// run-time type lookup: device requests look their handle up thousands of times a discovery.
enum class ObjectKind { DeviceConnection, DeviceInfoSet, File, Mutex, Thread };

class KernelObject {
public:
    explicit KernelObject(ObjectKind kind) : m_kind(kind) {}
    virtual ~KernelObject() = default;
    ObjectKind Kind() const { return m_kind; }

private:
    const ObjectKind m_kind;
};

// Registers the object and returns its handle; null (ERROR_NOT_ENOUGH_MEMORY) when the table
// cannot grow.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
// The live object of a handle, or null (with ERROR_INVALID_HANDLE set) for any other value.
std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle);
// The live object of a handle when it is of T's kind (T::KIND), else null (with
// ERROR_INVALID_HANDLE set).
template <typename T>
std::shared_ptr<T> LookUpHandleAs(HANDLE handle);
// Puts another object behind a live handle (a wrapper of the object it had); false for any
// other handle. The old object dies when its last user lets go of it.
bool ReplaceHandleObject(HANDLE handle, std::shared_ptr<KernelObject> object);
// Removes the handle; the object dies when its last user lets go of it.
bool UnregisterHandle(HANDLE handle);
// Registers a new object for a handle its caller is about to return: the handle with
// ERROR_SUCCESS, or INVALID_HANDLE_VALUE with ERROR_NOT_ENOUGH_MEMORY.
HANDLE HandleForNewObject(std::shared_ptr<KernelObject> object);
// Makes the object and registers it, as HandleForNewObject; when the object cannot be made,
// INVALID_HANDLE_VALUE with ERROR_NOT_ENOUGH_MEMORY, and the arguments stay the caller's.
template <typename T, typename... Args>
HANDLE CreateHandleFor(Args&&... args);
// Number of live handles, for leak checks in tests.
std::size_t LiveHandleCount();
void SetInvalidHandleError();

void SetOutOfMemoryError();

template <typename T, typename... Args>
HANDLE CreateHandleFor(Args&&... args)
{
    std::shared_ptr<T> object;
    try {
        object = std::make_shared<T>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        SetOutOfMemoryError();
        return INVALID_HANDLE_VALUE;
    }
    return HandleForNewObject(std::move(object));
}

template <typename T>
std::shared_ptr<T> LookUpHandleAs(HANDLE handle)
{
    std::shared_ptr<KernelObject> object = LookUpHandle(handle);
    if (!object || object->Kind() != T::KIND) {
        SetInvalidHandleError();
        return nullptr;
    }
    return std::static_pointer_cast<T>(std::move(object));
}

}  // namespace platform
