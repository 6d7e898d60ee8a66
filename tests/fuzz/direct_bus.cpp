// The fuzz targets' direct bus interface (see direct_bus.h). The fuzz targets run one input at a
// time on one thread, so the state needs no lock.
#include "tests/fuzz/direct_bus.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/device_backends.h"
#include "platform/win32/kernel.h"
#include "platform/win32/kernel_object.h"
#include "platform/win32/setupapi.h"

namespace fuzz {
namespace {

// Puts a device backend in front of a single callback. DirectBus stores the interface class and
// the callback in the shared state and registers the backend; listing that class then yields this
// one path, opening it creates a connection, and each exchange on the connection calls the
// callback. Connections read the shared state and hold no pointer to the bus, so a handle may
// outlive it.
constexpr const char* DIRECT_BUS_PATH = "fuzz-direct-bus:0";

struct DirectState {
    GUID interfaceClass{};
    DirectAnswer answer;  // empty once the bus has ended
    // Kept by the connections alone: a new bus does not reset it, so a handle left open under an
    // earlier one still counts.
    unsigned openHandles = 0;
};

DirectState g_state;

class DirectConnection : public platform::DeviceConnection {
public:
    DirectConnection() { ++g_state.openHandles; }
    ~DirectConnection() override { --g_state.openHandles; }
    // A copy would lower the count on destruction without ever having raised it.
    DirectConnection(const DirectConnection&) = delete;
    DirectConnection& operator=(const DirectConnection&) = delete;

    DWORD Exchange(DWORD code, const BYTE* input, DWORD inputSize, BYTE* output) override
    {
        if (!g_state.answer) {
            return ERROR_GEN_FAILURE;
        }
        // The callback works in one buffer, so a separate output buffer first receives the
        // request; with no bytes to move, the pointers are left alone.
        if (output != input && inputSize != 0) {
            std::memmove(output, input, inputSize);
        }
        return g_state.answer(code, output, inputSize);
    }
};

class DirectBackend : public platform::DeviceBackend {
public:
    std::vector<std::string> ListInterfaces(const GUID& classGuid) override
    {
        if (!g_state.answer || !(classGuid == g_state.interfaceClass)) {
            return {};
        }
        return {DIRECT_BUS_PATH};
    }
    bool OwnsPath(LPCSTR path) override { return std::string_view(path) == DIRECT_BUS_PATH; }
    HANDLE Open(LPCSTR) override
    {
        if (!g_state.answer) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return platform::CreateHandleFor<DirectConnection>();
    }
    const char* Name() const override { return "fuzz-direct"; }
};

DirectBackend g_backend;

}  // namespace

DirectBus::DirectBus(const GUID& interfaceClass, DirectAnswer answer)
{
    // The state is filled before the backend is registered, so a listing finds the class and the
    // callback in place.
    g_state.interfaceClass = interfaceClass;
    g_state.answer = std::move(answer);
    platform::RegisterDeviceBackend(g_backend);
}

DirectBus::~DirectBus()
{
    platform::UnregisterDeviceBackend(g_backend);
    // Marks the bus as ended for handles still open and releases whatever the callback captured.
    g_state.answer = nullptr;
}

unsigned DirectBus::OpenHandleCount() const { return g_state.openHandles; }

}  // namespace fuzz
