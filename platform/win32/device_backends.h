// The backends behind the device-interface calls. SetupDi*, CreateFileA, DeviceIoControl and
// CloseHandle reach every device through one small table of backends, in the order they were
// registered, and never ask which backend they have. A program registers the backends it
// ships with (shipped_backends.h); tests register theirs from their testing libraries.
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
    static constexpr ObjectKind KIND = ObjectKind::DeviceConnection;
    DeviceConnection() : KernelObject(KIND) {}
    // One request: sends code and the input bytes and, on status 0, stores exactly inputSize
    // bytes of reply into output. The caller has checked that inputSize is at most
    // MAX_DEVICE_REQUEST_BYTES and that output holds inputSize bytes (it may be input itself).
    // Returns 0 or a system error code.
    virtual DWORD Exchange(DWORD code, const BYTE* input, DWORD inputSize, BYTE* output) = 0;
};

// One source of device interfaces.
class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;
    // The device paths of the present interfaces of the class, in enumeration order. May throw
    // std::bad_alloc; the SetupDi* calls turn that into ERROR_NOT_ENOUGH_MEMORY. It tells what
    // it found at each place it looked in through NoteListedPlace.
    virtual std::vector<std::string> ListInterfaces(const GUID& classGuid) = 0;
    // True when the path is one of this backend's device paths (whether or not it is present).
    virtual bool OwnsPath(LPCSTR path) = 0;
    // Opens a connection to the interface: its handle, or INVALID_HANDLE_VALUE with the error
    // set.
    virtual HANDLE Open(LPCSTR path) = 0;
    // A short name for a recording of the session (bus_trace.h): "socket", "kernel", ...
    virtual const char* Name() const { return "unnamed"; }
};

// Adds a backend after those registered before it. A backend registered again keeps its place
// and stays until it has been unregistered as often. It must outlive its registration.
void RegisterDeviceBackend(DeviceBackend& backend);
void UnregisterDeviceBackend(DeviceBackend& backend);

// The interfaces of every registered backend, backend by backend in registration order. With
// notes, it also gathers what the backends found at each place they looked in ("/dev/fw*: no
// FireWire device files"), so that a listing that finds nothing can say why.
std::vector<std::string> ListPresentInterfaces(const GUID& classGuid,
                                               std::vector<std::string>* notes = nullptr);
// Called by a backend while it lists: one "PLACE: FINDING" text, kept by the listing running on
// this thread when it gathers notes, dropped otherwise.
void NoteListedPlace(std::string note);
// The backend whose path this is, or null.
DeviceBackend* BackendOwningPath(LPCSTR path);

// What watches the device interfaces between the calls and the backends: every listing that
// SetupDiGetClassDevsA makes and every open of an interface by CreateFileA. The shipped programs
// install the bus recorder (platform/recorder) here; with none installed the calls pay nothing.
class DeviceInterfaceObserver {
public:
    virtual ~DeviceInterfaceObserver() = default;
    // The interfaces of a class that a listing found, in enumeration order.
    virtual void Listed(const GUID& classGuid, const std::vector<std::string>& paths) = 0;
    // An interface that a backend opened (handle) or could not open (INVALID_HANDLE_VALUE, with
    // the last error set). Returns the handle, whose connection it may have put behind one of
    // its own, and leaves the last error as it was.
    virtual HANDLE Opened(LPCSTR path, const DeviceBackend& backend, HANDLE handle) = 0;
};

// Installs the observer (nullptr: none). It must outlive every call that may reach it.
void InstallDeviceInterfaceObserver(DeviceInterfaceObserver* observer);
// The listing and the open as the device-interface calls make them: through the backends, then
// shown to the installed observer.
std::vector<std::string> ListAndObserveInterfaces(const GUID& classGuid,
                                                  std::vector<std::string>* notes = nullptr);
HANDLE OpenAndObserveInterface(LPCSTR path, DeviceBackend& backend);

// The directory name of an interface class: its GUID in upper case without braces.
std::string ClassDirectoryName(const GUID& classGuid);

}  // namespace platform
