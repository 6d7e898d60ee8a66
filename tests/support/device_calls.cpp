// The calls a system makes on device interfaces, for tests.
#include "tests/support/device_calls.h"

#include <vector>

#include "platform/win32/device_io.h"
#include "platform/win32/kernel.h"

namespace test {

// Lists, opens and queries device interfaces. ListInterfaces takes a set of the present interfaces
// of a class, walks it by index until ERROR_NO_MORE_ITEMS, a failure or 100 entries, and fetches
// each path in two calls, the first for the size and the second for the data. Such a path can go
// to OpenDevice, whose handle Request then uses.
std::vector<std::string> ListInterfaces(const GUID& classGuid)
{
    std::vector<std::string> paths;
    HDEVINFO set =
        SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return {"<error " + std::to_string(GetLastError()) + ">"};
    }
    for (DWORD index = 0; index < 100; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, index, &data)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS) {
                paths.push_back("<error " + std::to_string(GetLastError()) + ">");
            }
            break;
        }
        DWORD size = 0;
        // The sizing call passes no buffer, so its expected result is failure with
        // ERROR_INSUFFICIENT_BUFFER and the needed bytes in size.
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            paths.push_back("<error " + std::to_string(GetLastError()) + ">");
            break;
        }
        // DWORD elements align the structure, and the extra one covers the division's remainder:
        // 45 bytes give 11 + 1 elements, 48 bytes.
        std::vector<DWORD> storage(size / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) {
            paths.push_back("<error " + std::to_string(GetLastError()) + ">");
            break;
        }
        paths.emplace_back(reinterpret_cast<const char*>(storage.data()) +
                           DEVICE_INTERFACE_DETAIL_PATH_OFFSET);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

HANDLE OpenDevice(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

DWORD Request(HANDLE handle, DWORD code, std::vector<BYTE>& buffer, DWORD* returned)
{
    // A nonzero start lets a test tell a count the call never wrote from a reported 0.
    DWORD count = 0xDEAD;
    auto size = static_cast<DWORD>(buffer.size());
    BOOL ok =
        DeviceIoControl(handle, code, buffer.data(), size, buffer.data(), size, &count, nullptr);
    if (returned != nullptr) {
        *returned = count;
    }
    return ok ? ERROR_SUCCESS : GetLastError();
}

}  // namespace test
