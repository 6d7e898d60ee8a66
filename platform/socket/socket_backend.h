// The socket backend: device interfaces served by a driver program over Unix stream sockets
// in the registry directory, one connection per handle (the driver protocol).
#pragma once

#include <string>
#include <vector>

#include "platform/win32/device_backends.h"

namespace platform {

DeviceBackend& SocketBackend();

// --- Inside the backend -------------------------------------------------------------------
// The registry directory's accepting sockets of the class (registry_directory.cpp).
std::vector<std::string> ListSocketInterfaces(const GUID& classGuid);
// True when a driver listens on the socket at the path (socket_device.cpp); otherwise refusal,
// when given, receives the errno value of the failed connect.
bool SocketAcceptsConnection(const std::string& path, int* refusal = nullptr);
// True for an absolute path that names a Unix socket.
bool IsSocketDevicePath(LPCSTR path);
HANDLE OpenSocketDevice(LPCSTR path);

}  // namespace platform
