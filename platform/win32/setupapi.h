// Device installation interface of the stand-in platform: lists the present device interfaces
// of one interface class, as the registered backends report them (device_backends.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

// A 128-bit class identifier, {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]} in its text form.
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

constexpr bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof a.Data4; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

// A snapshot of the present interfaces of one class, taken by SetupDiGetClassDevsA.
using HDEVINFO = HANDLE;

constexpr DWORD DIGCF_PRESENT = 0x00000002u;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010u;
constexpr DWORD SPINT_ACTIVE = 0x00000001u;

// A record whose cbSize field does not hold the size of its type.
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

struct SP_DEVINFO_DATA;

// One interface of a set. The caller sets cbSize to sizeof(SP_DEVICE_INTERFACE_DATA).
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    UINT_PTR Reserved;  // which interface of the set this is; set by the platform
};

// The detail record: cbSize, then the NUL-terminated device path, which runs past the end of
// the declared array into the rest of the caller's buffer. The caller sets cbSize to
// sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), whatever the size of the buffer.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    char DevicePath[1];
};

// Where the device path starts inside a detail record.
constexpr std::size_t DEVICE_INTERFACE_DETAIL_PATH_OFFSET =
    offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

// Takes a snapshot of the present interfaces of the class. flags must include
// DIGCF_DEVICEINTERFACE; only present interfaces are ever listed. enumerator and parent are
// not used. Fails with INVALID_HANDLE_VALUE and the error set.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, void* parent, DWORD flags);

// Fills data for interface number memberIndex of the set; the end of the list fails with
// ERROR_NO_MORE_ITEMS.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* data);

// Copies the interface's device path into detail. Called without a record (null, size 0) it
// stores the size the record needs in requiredSize and fails with ERROR_INSUFFICIENT_BUFFER,
// as it does for any record too small to hold the path.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      LPDWORD requiredSize, SP_DEVINFO_DATA* deviceInfo);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

namespace platform {

// The stand-in's own addition to the calls above: what the backends found at each place they
// looked in while the set was taken, one "PLACE: FINDING" text each, in the order they looked
// ("/dev/fw*: no FireWire device files"), so that a caller that finds no interface can say why.
// Empty for a handle that is no set.
std::vector<std::string> ListingNotesOf(HDEVINFO set);

}  // namespace platform
