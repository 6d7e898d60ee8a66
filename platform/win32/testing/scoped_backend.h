// A device-interface backend registered for the life of an object, so that a test reaches a
// driver program's sockets, the kernel's cards or any other backend only while it means to.
#pragma once

#include "platform/win32/device_backends.h"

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

}  // namespace platform::testing
