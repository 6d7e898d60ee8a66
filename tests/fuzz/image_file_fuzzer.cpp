// Fuzz target: the image file checks on arbitrary file contents. The bytes are checked in
// memory, and once more as a file through the same calls the window makes; both must agree,
// and the version read from a header must be what the C library's conversion reads there.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "image/image_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A folder in memory where the machine has one: every input rewrites the scratch file, and on
// a disk's file system the truncation and the write took over half of each input's time.
std::filesystem::path ScratchFolder()
{
    const std::filesystem::path memory = "/dev/shm";
    std::error_code error;
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory(memory, error)) {
        return memory;
    }
    return std::filesystem::temp_directory_path();
}

// One scratch file per process, removed at exit.
class ScratchFile {
public:
    ScratchFile()
    {
        std::string pattern = (ScratchFolder() / "fu-image-fuzz-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        fuzz::Check(fd >= 0, "a scratch file can be made");
        close(fd);
        m_path = pattern;
    }
    ~ScratchFile() { std::filesystem::remove(m_path); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& Write(const std::uint8_t* data, std::size_t size)
    {
        std::ofstream file(m_path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        fuzz::Check(file.good(), "the scratch file can be written");
        return m_path;
    }

private:
    std::string m_path;
};

// The number as strtol reads it from the header bytes at offset, clamped to int.
int LibraryNumber(const BYTE* header, std::size_t offset)
{
    std::string text(reinterpret_cast<const char*>(header) + offset, IMAGE_HEADER_SIZE - offset);
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

void CheckHeader(std::span<const BYTE> bytes, const BYTE* header)
{
    const std::size_t at = FindImageMarker(bytes, IMAGE_MARKER);
    fuzz::Check(at != std::string_view::npos && bytes.size() - at >= IMAGE_HEADER_SIZE,
                "a header lies wholly inside the file");
    fuzz::Check(std::equal(header, header + IMAGE_HEADER_SIZE, bytes.begin() + at),
                "the header is the bytes at the first marker");
    const ImageVersion version = ReadImageVersion(header);
    fuzz::Check(version.major == LibraryNumber(header, IMAGE_MAJOR_OFFSET) &&
                    version.minor == LibraryNumber(header, IMAGE_MINOR_OFFSET),
                "the version reads as the C library reads it");
    const std::string text = FormatVersion(version.major, version.minor);
    fuzz::Check(text.size() <= 23 && text.find('.') != std::string::npos, "a version text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile scratch;
    const std::span<const BYTE> bytes(data, size);

    std::array<BYTE, IMAGE_HEADER_SIZE> header{};
    const ImageCheck check = CheckImageBytes(bytes, IMAGE_MARKER, header.data());
    const bool headerRead = check == ImageCheck::Ok || check == ImageCheck::BadByteSum;
    fuzz::Check((check == ImageCheck::Empty) == bytes.empty(), "only no bytes are empty");
    fuzz::Check(check != ImageCheck::Ok || ImageByteSum(bytes) == IMAGE_BYTE_SUM,
                "a valid image sums to 0xFF");
    if (headerRead) {
        CheckHeader(bytes, header.data());
    }

    const std::string& path = scratch.Write(data, size);
    std::array<BYTE, IMAGE_HEADER_SIZE> fileHeader{};
    const HRESULT fromFile = ReadImageHeaderFromFile(path.c_str(), IMAGE_MARKER, fileHeader.data());
    fuzz::Check(fromFile == (headerRead ? S_OK : E_FAIL), "the file's header check agrees");
    fuzz::Check(!headerRead || fileHeader == header, "the file's header is the same");
    fuzz::Check(VerifyImageChecksumOfFile(path.c_str()) ==
                    (!bytes.empty() && ImageByteSum(bytes) == IMAGE_BYTE_SUM),
                "the file's byte sum check agrees");
    return 0;
}
