// Inside the platform: the two backends behind the device-interface calls. Interfaces come
// either from the registry directory (Unix sockets of a driver program) or from fake drivers
// registered in the process by tests; the SetupDi*, CreateFileA, DeviceIoControl and
// CloseHandle calls do not tell them apart.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/kernel_object.h"
#include "platform/win32/setupapi.h"

namespace platform {

// The largest buffer one device request may carry, in either direction.
constexpr DWORD MAX_DEVICE_REQUEST_BYTES = 1u << 20;

// An open device handle: one connection to one interface.
class DeviceConnection : public KernelObject {
public:
    // One request: sends code and the input bytes and, on status 0, stores exactly inputSize
    // bytes of reply into output. The caller has checked that inputSize is at most
    // MAX_DEVICE_REQUEST_BYTES and that output holds inputSize bytes (it may be input itself).
    // Returns 0 or a system error code.
    virtual DWORD Exchange(DWORD code, const BYTE* input, DWORD inputSize, BYTE* output) = 0;
};

// The directory name of an interface class: its GUID in upper case without braces.
std::string ClassDirectoryName(const GUID& classGuid);

// The present interfaces of a class, as device paths in enumeration order: the fake drivers
// while fake mode is on (fake_driver.h), else the registry directory's accepting sockets.
// May throw std::bad_alloc; the SetupDi* calls turn that into ERROR_NOT_ENOUGH_MEMORY.
std::vector<std::string> ListPresentInterfaces(const GUID& classGuid);

// --- Registry directory of driver sockets (device_registry.cpp) ------------------------------
std::vector<std::string> ListSocketInterfaces(const GUID& classGuid);

// --- Connections to driver sockets (socket_device.cpp) ------------------------------------------
// True when a driver listens on the socket at the path.
bool SocketAcceptsConnection(const std::string& path);
// True for an absolute path that names a Unix socket.
bool IsSocketDevicePath(LPCSTR path);
HANDLE OpenSocketDevice(LPCSTR path);

// --- Fake drivers (fake_driver.cpp) -----------------------------------------------------------
bool FakeModeOn();
std::vector<std::string> ListFakeInterfaces(const GUID& classGuid);
bool IsFakeDevicePath(LPCSTR path);
HANDLE OpenFakeDevice(LPCSTR path);

}  // namespace platform
