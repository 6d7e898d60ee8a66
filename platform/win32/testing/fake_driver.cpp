// The fake drivers of tests: a process-wide list of interfaces, the backend that lists and
// opens them, and the connection that CreateFileA opens on one of them.
#include "platform/win32/testing/fake_driver.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "platform/win32/device_backends.h"
#include "platform/win32/kernel.h"

namespace platform::testing {

namespace {

// Serves device requests inside the test's own process. A FakeDriver puts a shared state on the
// registry's list, the backend finds that state by its exact path, and each connection keeps its
// own reference to it, so a handle still meets a valid state after its FakeDriver has gone.
// Exchange answers from the queued replies or the handler. The registry's mutex guards the list
// and the user count; a state's mutex guards its script and counters, and is taken after serving
// where both are needed.
constexpr std::string_view FAKE_PATH_PREFIX = "fake-driver:";

struct FakeReply {
    DWORD status = 0;
    std::optional<std::vector<BYTE>> output;  // none: the request's own bytes
};

}  // namespace

struct FakeDriverState {
    // The class and the path are set before the state joins the registry's list and do not change
    // afterwards, so they are read without the state's mutex.
    GUID classGuid{};
    std::string path;

    // Held while a request is served: a driver serves one request at a time.
    std::mutex serving;
    // The request's bytes while it is served, guarded by serving; kept between requests so
    // that a request needs no allocation of its own.
    std::vector<BYTE> buffer;

    mutable std::mutex mutex;  // guards everything below
    bool registered = true;
    FakeHandler handler;
    std::deque<FakeReply> replies;
    std::vector<FakeRequest> requests;
    bool recordRequests = true;
    DWORD openError = 0;
    unsigned openHandles = 0;
    unsigned totalOpens = 0;
};

namespace {

struct FakeRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeDriverState>> drivers;  // in registration order
    unsigned backendUsers = 0;  // FakeDrivers and FakeDriversOnlys alive
    // Advances only for drivers without a name: an unnamed, a named and another unnamed driver
    // leave the unnamed ones with 0 and 1.
    unsigned nextSerial = 0;
};

FakeRegistry& Registry()
{
    static FakeRegistry* registry = new FakeRegistry;  // lives until exit, also for late users
    return *registry;
}

class FakeConnection : public DeviceConnection {
public:
    explicit FakeConnection(std::shared_ptr<FakeDriverState> state) : m_state(std::move(state))
    {
        // Counting here leaves both counters alone when an open is refused, since no connection is
        // built then.
        std::lock_guard lock(m_state->mutex);
        ++m_state->openHandles;
        ++m_state->totalOpens;
    }
    ~FakeConnection() override
    {
        // The lock ends with this body, before the member m_state drops what may be the last
        // reference to the mutex's owner.
        std::lock_guard lock(m_state->mutex);
        --m_state->openHandles;
    }
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    DWORD Exchange(DWORD code, const BYTE* input, DWORD inputSize, BYTE* output) override
    {
        // Held to the end because buffer is shared by all connections to this driver. The mutex is
        // not recursive, so a handler must not send a request to its own driver.
        std::lock_guard serving(m_state->serving);
        std::vector<BYTE>& buffer = m_state->buffer;
        std::optional<FakeReply> reply;
        FakeHandler handler;
        try {
            buffer.assign(input, input + inputSize);
            std::lock_guard lock(m_state->mutex);
            // Checked before recording, so a request that comes after the driver has gone is not
            // listed and uses up no reply.
            if (!m_state->registered) {
                return ERROR_GEN_FAILURE;
            }
            // Recorded before an answer is chosen: requests that fail are listed too, and a
            // handler that calls Requests() finds the current one at the end.
            if (m_state->recordRequests) {
                m_state->requests.push_back(FakeRequest{code, buffer});
            }
            if (!m_state->replies.empty()) {
                reply = std::move(m_state->replies.front());
                m_state->replies.pop_front();
            } else {
                // A copy, so that SetHandler can replace the stored handler while this one runs
                // without the lock.
                handler = m_state->handler;
            }
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }

        DWORD status = ERROR_NOT_SUPPORTED;
        if (reply) {
            status = reply->status;
            // Without output of its own the reply leaves buffer as assigned above: a request of 01
            // 02 gets 01 02 back.
            if (reply->output) {
                buffer = std::move(*reply->output);
            }
        } else if (handler) {
            // Outside the lock: it may look at Requests(). A handler without the memory to
            // answer fails the request, as a driver program does.
            try {
                status = handler(code, buffer);
            } catch (const std::bad_alloc&) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        // Status 0 with 3 bytes for a 4-byte request ends here with output untouched. An error
        // status has already returned, whatever the size of its bytes.
        if (buffer.size() != inputSize) {
            return ERROR_GEN_FAILURE;  // a reply must carry exactly the request's length
        }
        // memcpy must not be given null pointers even for 0 bytes, and the data of an empty vector
        // may be null.
        if (inputSize != 0) {
            std::memcpy(output, buffer.data(), inputSize);
        }
        return ERROR_SUCCESS;
    }

private:
    std::shared_ptr<FakeDriverState> m_state;
};

std::shared_ptr<FakeDriverState> FindDriver(std::string_view path)
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    // Paths are not checked for duplicates: of two drivers with the same path, the one registered
    // first is found.
    for (const auto& driver : registry.drivers) {
        if (driver->path == path) {
            return driver;
        }
    }
    return nullptr;
}

// --- The fake backend ---------------------------------------------------------------------------

std::vector<std::string> ListFakeInterfaces(const GUID& classGuid)
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    std::vector<std::string> paths;
    for (const auto& driver : registry.drivers) {
        if (driver->classGuid == classGuid) {
            paths.push_back(driver->path);
        }
    }
    return paths;
}

HANDLE OpenFakeDevice(LPCSTR path)
{
    auto driver = FindDriver(path);
    if (!driver) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DWORD openError = 0;
    {
        // The error is copied out and the lock released before the connection is built, because
        // FakeConnection's constructor locks this same mutex.
        std::lock_guard lock(driver->mutex);
        openError = driver->openError;
    }
    if (openError != 0) {
        SetLastError(openError);
        return INVALID_HANDLE_VALUE;
    }
    return CreateHandleFor<FakeConnection>(std::move(driver));
}

class FakeBackend : public DeviceBackend {
public:
    std::vector<std::string> ListInterfaces(const GUID& classGuid) override
    {
        return ListFakeInterfaces(classGuid);
    }
    bool OwnsPath(LPCSTR path) override
    {
        // Claims a path by its prefix alone, even when no driver has it; Open then fails with
        // ERROR_FILE_NOT_FOUND.
        return std::string_view(path).starts_with(FAKE_PATH_PREFIX);
    }
    HANDLE Open(LPCSTR path) override { return OpenFakeDevice(path); }
    const char* Name() const override { return "fake"; }
};

FakeBackend g_fakeBackend;

// The backend is registered while it has users; the caller holds the registry's mutex.
void AddBackendUser(FakeRegistry& registry)
{
    // With two users the count goes 0, 1, 2, 1, 0: the backend is registered on the first step and
    // unregistered on the last.
    if (registry.backendUsers++ == 0) {
        RegisterDeviceBackend(g_fakeBackend);
    }
}

void RemoveBackendUser(FakeRegistry& registry)
{
    if (--registry.backendUsers == 0) {
        UnregisterDeviceBackend(g_fakeBackend);
    }
}

}  // namespace

// --- FakeDriver ---------------------------------------------------------------------------------

FakeDriver::FakeDriver(const GUID& interfaceClass, FakeHandler handler, const std::string& name)
    : m_state(std::make_shared<FakeDriverState>())
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    m_state->classGuid = interfaceClass;
    m_state->handler = std::move(handler);
    m_state->path = std::string(FAKE_PATH_PREFIX) + ClassDirectoryName(interfaceClass) + "/" +
                    (name.empty() ? std::to_string(registry.nextSerial++) : name);
    registry.drivers.push_back(m_state);
    AddBackendUser(registry);
}

FakeDriver::~FakeDriver()
{
    {
        // Released before the registry's mutex is taken, so that the two are not held together.
        // The destructor does not wait for a request being served: whatever a handler refers to
        // must outlive that call.
        std::lock_guard lock(m_state->mutex);
        m_state->registered = false;
    }
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    // Compares pointers, not paths, so another driver with the same path stays listed.
    std::erase(registry.drivers, m_state);
    RemoveBackendUser(registry);
}

const std::string& FakeDriver::DevicePath() const { return m_state->path; }

void FakeDriver::SetHandler(FakeHandler handler)
{
    std::lock_guard lock(m_state->mutex);
    m_state->handler = std::move(handler);
}

void FakeDriver::QueueReply(DWORD status)
{
    std::lock_guard lock(m_state->mutex);
    m_state->replies.push_back(FakeReply{status, std::nullopt});
}

void FakeDriver::QueueReply(DWORD status, std::vector<BYTE> output)
{
    std::lock_guard lock(m_state->mutex);
    m_state->replies.push_back(FakeReply{status, std::move(output)});
}

std::vector<FakeRequest> FakeDriver::Requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

void FakeDriver::ClearRequests()
{
    std::lock_guard lock(m_state->mutex);
    m_state->requests.clear();
}

void FakeDriver::RecordRequests(bool record)
{
    std::lock_guard lock(m_state->mutex);
    m_state->recordRequests = record;
}

// Only later opens are refused; handles that are already open go on working.
void FakeDriver::FailOpens(DWORD error)
{
    std::lock_guard lock(m_state->mutex);
    m_state->openError = error;
}

unsigned FakeDriver::OpenHandleCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->openHandles;
}

unsigned FakeDriver::TotalOpenCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->totalOpens;
}

FakeDriversOnly::FakeDriversOnly()
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    AddBackendUser(registry);
}

FakeDriversOnly::~FakeDriversOnly()
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    RemoveBackendUser(registry);
}

}  // namespace platform::testing
