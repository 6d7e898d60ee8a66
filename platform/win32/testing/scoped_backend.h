// A device-interface backend registered for the life of an object, so that a test reaches a
// driver program's sockets (or any other backend) only while it means to.
#pragma once

#include "platform/win32/device_backends.h"
#include "platform/win32/kernel_backend.h"
#include "platform/win32/socket_backend.h"

namespace platform::testing {

class ScopedDeviceBackend {
public:
    explicit ScopedDeviceBackend(DeviceBackend& backend) : m_backend(backend)
    {
        RegisterDeviceBackend(m_backend);
    }
    ~ScopedDeviceBackend() { UnregisterDeviceBackend(m_backend); }
    ScopedDeviceBackend(const ScopedDeviceBackend&) = delete;
    ScopedDeviceBackend& operator=(const ScopedDeviceBackend&) = delete;

private:
    DeviceBackend& m_backend;
};

// The socket backend, as the updater registers it at its start.
class ScopedSocketBackend : public ScopedDeviceBackend {
public:
    ScopedSocketBackend() : ScopedDeviceBackend(SocketBackend()) {}
};

// The kernel backend, as the updater registers it at its start (before the socket backend).
class ScopedKernelBackend : public ScopedDeviceBackend {
public:
    ScopedKernelBackend() : ScopedDeviceBackend(KernelBackend()) {}
};

}  // namespace platform::testing
