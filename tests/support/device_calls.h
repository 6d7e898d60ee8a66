// Test helpers: the calls a system makes on device interfaces. The listing goes through the
// same SetupDi* calls and steps as the system's adapter enumeration.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/setupapi.h"

namespace test {

// Classes used by the tests (no meaning to the platform).
constexpr GUID CLASS_A = {
    0x1EE622A9, 0x0025, 0x4619, {0xAF, 0xCB, 0xC4, 0x22, 0xB9, 0x4B, 0xE2, 0xDD}};
constexpr GUID CLASS_B = {
    0xD988B6EB, 0xC771, 0x48D1, {0x89, 0x91, 0xD7, 0x88, 0x6A, 0xF3, 0x7F, 0xCD}};

// The listed paths; an enumeration step that fails other than by the end of the list adds
// "<error N>" in place of a path.
std::vector<std::string> ListInterfaces(const GUID& classGuid);

// CreateFileA on a device path, as the bus layer opens an adapter.
HANDLE OpenDevice(const std::string& path);

// One DeviceIoControl with the buffer as both input and output; the status it ends with (0 or
// GetLastError) and, when asked, the byte count it reported.
DWORD Request(HANDLE handle, DWORD code, std::vector<BYTE>& buffer, DWORD* returned = nullptr);

}  // namespace test
