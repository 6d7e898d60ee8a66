// Paths of the working folder.
#include "image/working_folder.h"

#include <string_view>

#include "platform/win32/kernel.h"

// Replaces a leading "./" with the current directory, which one call sizes and a second fetches;
// other paths pass through unchanged.
std::string PathInWorkingFolder(LPCSTR path)
{
    constexpr std::string_view HERE = "./";
    const std::string_view relative = path;
    if (!relative.starts_with(HERE)) {
        return std::string(relative);
    }
    const DWORD needed = GetCurrentDirectoryA(0, nullptr);
    if (needed == 0) {
        return std::string(relative);
    }
    std::string folder(needed, '\0');
    const DWORD length = GetCurrentDirectoryA(needed, folder.data());
    // A successful length leaves out the terminator, so needed or more means the folder's path
    // grew between the calls.
    if (length == 0 || length >= needed) {
        return std::string(relative);
    }
    folder.resize(length);
    // In the root folder "./a.bin" gives "/a.bin", not "//a.bin".
    return folder + (folder.ends_with('/') ? "" : "/") + std::string(relative.substr(HERE.size()));
}
