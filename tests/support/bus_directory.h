// A registry directory made the updater's bus for the life of an object: IEEE1394_BUS_DIR
// names it, and the socket backend is registered as the updater registers it at its start, so
// that the platform lists the driver sockets in it and none of the machine's.
#pragma once

#include <string>

#include "platform/socket/socket_backend.h"
#include "platform/win32/testing/scoped_backend.h"
#include "tests/support/scoped_environment.h"

namespace test {

class ScopedBusDirectory {
public:
    explicit ScopedBusDirectory(const std::string& directory)
        : m_busDir("IEEE1394_BUS_DIR", directory.c_str())
    {}
    ScopedBusDirectory(const ScopedBusDirectory&) = delete;
    ScopedBusDirectory& operator=(const ScopedBusDirectory&) = delete;

private:
    ScopedEnvironment m_busDir;
    platform::testing::ScopedDeviceBackend m_socketBackend{platform::SocketBackend()};
};

}  // namespace test
