// Scratch folders for tests: a private temporary directory removed with all it holds, and a
// working folder that is also the current directory while it lives (the window and the worker
// read their image file from "./IEEE1394_Firmware.bin").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win_types.h"

namespace test {

// A fresh directory under the system's temporary folder, mode 0700 (as a bus registry must
// be), named <prefix>-XXXXXX; removed with everything in it at the end. Throws when it cannot be
// made: no test can go on without it.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "fu-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(std::string_view name) const;

private:
    std::string m_path;
};

// A temporary directory that is the current directory until the object ends.
class WorkingFolder {
public:
    explicit WorkingFolder(std::string_view prefix = "fu-folder");
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    std::filesystem::path Path() const { return m_dir.Path(); }
    // Writes the bytes as the image file the window and the worker open.
    void WriteImage(const std::vector<BYTE>& bytes) const;
    // Names of the files in the folder, sorted.
    std::vector<std::string> Listing() const;

private:
    TempDir m_dir;
    std::filesystem::path m_previous;
};

// A whole file as text, and a text as a whole file (created or truncated).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view text);

}  // namespace test
