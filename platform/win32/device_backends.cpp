// The table of device-interface backends.
#include "platform/win32/device_backends.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

// Backends a listing or an open asks; a program registers two. The ones registered beyond
// this are not asked.
constexpr std::size_t MAX_ASKED_BACKENDS = 8;

struct Registration {
    DeviceBackend* backend;
    unsigned count;
};

struct BackendTable {
    std::mutex mutex;
    std::vector<Registration> registrations;  // in registration order
};

BackendTable& Backends()
{
    static BackendTable* table = new BackendTable;  // lives until exit, also for late users
    return *table;
}

// The backends in registration order, copied out so that none is asked under the lock. The
// copy takes no memory from the heap: opening the image file, on the worker's way, must not be
// able to throw.
struct BackendList {
    std::array<DeviceBackend*, MAX_ASKED_BACKENDS> backends{};
    std::size_t count = 0;
    DeviceBackend* const* begin() const { return backends.data(); }
    DeviceBackend* const* end() const { return backends.data() + count; }
};

BackendList RegisteredBackends()
{
    auto& table = Backends();
    std::lock_guard lock(table.mutex);
    BackendList list;
    for (const Registration& registration : table.registrations) {
        if (list.count == MAX_ASKED_BACKENDS) {
            break;
        }
        list.backends[list.count++] = registration.backend;
    }
    return list;
}

std::vector<Registration>::iterator FindRegistration(BackendTable& table, DeviceBackend& backend)
{
    return std::find_if(table.registrations.begin(), table.registrations.end(),
                        [&](const Registration& r) { return r.backend == &backend; });
}

std::atomic<DeviceInterfaceObserver*> g_observer{nullptr};

// The notes of the listing that runs on this thread, while it gathers them.
thread_local std::vector<std::string>* t_listingNotes = nullptr;

// Gathers a listing's notes for as long as it lives; a listing inside a listing keeps its own.
class GatheredNotes {
public:
    explicit GatheredNotes(std::vector<std::string>* notes) : m_outer(t_listingNotes)
    {
        t_listingNotes = notes;
    }
    ~GatheredNotes() { t_listingNotes = m_outer; }
    GatheredNotes(const GatheredNotes&) = delete;
    GatheredNotes& operator=(const GatheredNotes&) = delete;

private:
    std::vector<std::string>* m_outer;
};

}  // namespace

void RegisterDeviceBackend(DeviceBackend& backend)
{
    auto& table = Backends();
    std::lock_guard lock(table.mutex);
    if (auto it = FindRegistration(table, backend); it != table.registrations.end()) {
        ++it->count;
    } else {
        table.registrations.push_back({&backend, 1});
    }
}

void UnregisterDeviceBackend(DeviceBackend& backend)
{
    auto& table = Backends();
    std::lock_guard lock(table.mutex);
    if (auto it = FindRegistration(table, backend);
        it != table.registrations.end() && --it->count == 0) {
        table.registrations.erase(it);
    }
}

std::vector<std::string> ListPresentInterfaces(const GUID& classGuid,
                                               std::vector<std::string>* notes)
{
    GatheredNotes gathering(notes);
    std::vector<std::string> paths;
    for (DeviceBackend* backend : RegisteredBackends()) {
        for (auto& path : backend->ListInterfaces(classGuid)) {
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

void NoteListedPlace(std::string note)
{
    if (t_listingNotes != nullptr) {
        t_listingNotes->push_back(std::move(note));
    }
}

DeviceBackend* BackendOwningPath(LPCSTR path)
{
    if (path == nullptr) {
        return nullptr;
    }
    for (DeviceBackend* backend : RegisteredBackends()) {
        if (backend->OwnsPath(path)) {
            return backend;
        }
    }
    return nullptr;
}

void InstallDeviceInterfaceObserver(DeviceInterfaceObserver* observer) { g_observer = observer; }

std::vector<std::string> ListAndObserveInterfaces(const GUID& classGuid,
                                                  std::vector<std::string>* notes)
{
    std::vector<std::string> paths = ListPresentInterfaces(classGuid, notes);
    if (DeviceInterfaceObserver* observer = g_observer) {
        observer->Listed(classGuid, paths);
    }
    return paths;
}

HANDLE OpenAndObserveInterface(LPCSTR path, DeviceBackend& backend)
{
    HANDLE handle = backend.Open(path);
    if (DeviceInterfaceObserver* observer = g_observer) {
        return observer->Opened(path, backend, handle);
    }
    return handle;
}

std::string ClassDirectoryName(const GUID& classGuid)
{
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(classGuid.Data1), classGuid.Data2, classGuid.Data3,
                  classGuid.Data4[0], classGuid.Data4[1], classGuid.Data4[2], classGuid.Data4[3],
                  classGuid.Data4[4], classGuid.Data4[5], classGuid.Data4[6], classGuid.Data4[7]);
    return text;
}

}  // namespace platform
