// Scratch folders for tests: made with mkdtemp, removed whole.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "image/image_writer.h"

namespace test {

namespace fs = std::filesystem;

// Gives a test a directory of its own and, through WorkingFolder, makes it the current one.
// Construction creates and enters the directory; destruction goes back and then removes it. The
// current directory belongs to the whole process, so working folders must be nested, not
// overlapped.
TempDir::TempDir(std::string_view prefix)
{
    // mkdtemp replaces the six X's in place, so the pattern becomes the path.
    std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string TempDir::File(std::string_view name) const { return m_path + "/" + std::string(name); }

WorkingFolder::WorkingFolder(std::string_view prefix)
    : m_dir(prefix), m_previous(fs::current_path())
{
    fs::current_path(m_dir.Path());
}

// Runs before m_dir is destroyed, so that the process has left the directory when it is removed.
WorkingFolder::~WorkingFolder() { fs::current_path(m_previous); }

void WorkingFolder::WriteImage(const std::vector<BYTE>& bytes) const
{
    const ImageWrite written = WriteImageFile(Path() / IMAGE_FILE_NAME, bytes);
    EXPECT_EQ(written, ImageWrite::Ok) << DescribeImageWrite(written);
}

std::vector<std::string> WorkingFolder::Listing() const
{
    std::vector<std::string> names;
    // Iteration order is unspecified, hence the sort below.
    for (const auto& entry : fs::directory_iterator(Path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, std::string_view text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

}  // namespace test
