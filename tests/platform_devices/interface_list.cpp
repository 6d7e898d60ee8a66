// Listing device interfaces through SetupDi* for tests.
#include "tests/platform_devices/interface_list.h"

#include <vector>

#include "platform/win32/kernel.h"

namespace test {

// Walks the present interfaces of one class by index and returns their device paths in enumeration
// order. A failure becomes an "<error N>" entry instead of an exception, so a comparison in a test
// shows the code. Such an entry ends the listing, and paths gathered before it are kept. The loop
// stops after 100 entries even if the enumeration would go on.
std::vector<std::string> ListInterfaces(const GUID& classGuid)
{
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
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
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            paths.push_back("<error " + std::to_string(GetLastError()) + ">");
            break;
        }
        // DWORD elements give the buffer the alignment that the cbSize field needs. The division
        // rounds down and the added one covers the rest: 30 bytes give 8 elements, or 32 bytes.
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

}  // namespace test
