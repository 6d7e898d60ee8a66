// The image file checks against files on disk: the size cap, the first marker, a header inside
// the file, the byte sum, and how the version numbers are read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_file.h"

namespace {

namespace fs = std::filesystem;

// Builds image bytes: filler, the marker at an offset, header bytes with the version digits,
// more filler, and a last byte that sets the whole byte sum.
class ImageBuilder {
public:
    explicit ImageBuilder(std::size_t size, BYTE filler = 0x11) : m_bytes(size, filler) {}

    ImageBuilder& Marker(std::size_t at, const char* major = "1", const char* minor = "05")
    {
        std::memcpy(&m_bytes[at], IMAGE_MARKER, IMAGE_MARKER_LENGTH);
        Put(at + IMAGE_MAJOR_OFFSET, major);
        Put(at + IMAGE_MINOR_OFFSET, minor);
        return *this;
    }
    ImageBuilder& Put(std::size_t at, const std::string& text)
    {
        for (std::size_t i = 0; i < text.size() && at + i < m_bytes.size(); ++i) {
            m_bytes[at + i] = static_cast<BYTE>(text[i]);
        }
        return *this;
    }
    // Sets the last byte so that all bytes add up to sum (mod 256).
    std::vector<BYTE> WithSum(BYTE sum = IMAGE_BYTE_SUM)
    {
        m_bytes.back() = 0;
        m_bytes.back() = static_cast<BYTE>(sum - ImageByteSum(m_bytes));
        return m_bytes;
    }

private:
    std::vector<BYTE> m_bytes;
};

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                ("fu-image-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        m_path = (m_dir / "IEEE1394_Firmware.bin").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void Write(const std::vector<BYTE>& bytes)
    {
        std::ofstream out(m_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path m_dir;
    std::string m_path;
};

struct FileCase {
    const char* name;
    std::vector<BYTE> bytes;
    HRESULT header;        // ReadImageHeaderFromFile
    bool sumOk;            // VerifyImageChecksumOfFile
    const char* version;   // from the header, when it was read
};

std::vector<FileCase> FileCases()
{
    std::vector<BYTE> twoMarkers = ImageBuilder(400).Marker(10, "2", "07").Marker(200, "3", "09").WithSum();
    std::vector<BYTE> precededByFive = ImageBuilder(200).Put(49, "5").Marker(50, "4", "01").WithSum();
    // The file is read a chunk at a time: markers and headers that straddle two chunks.
    const std::size_t chunk = IMAGE_READ_CHUNK_SIZE;
    std::vector<BYTE> markerAcrossChunks =
        ImageBuilder(3 * chunk).Marker(chunk - 10, "6", "02").Marker(2 * chunk, "7", "03").WithSum();
    std::vector<BYTE> fiveBeforeSecondChunk =
        ImageBuilder(2 * chunk).Put(chunk - 1, "5").Marker(chunk, "8", "04").WithSum();
    std::vector<BYTE> markerEndsFirstChunk =
        ImageBuilder(chunk + 200).Marker(chunk - IMAGE_MARKER_LENGTH, "9", "05").WithSum();
    std::vector<BYTE> partialMarkerThenMarker = ImageBuilder(2 * chunk)
                                                    .Put(chunk - 20, std::string(IMAGE_MARKER, 20))
                                                    .Marker(chunk + 100, "1", "10")
                                                    .WithSum();
    return {
        {"exactly the cap", ImageBuilder(IMAGE_MAX_FILE_SIZE).Marker(500000).WithSum(), S_OK, true, "1.05"},
        {"one byte over the cap", ImageBuilder(IMAGE_MAX_FILE_SIZE + 1).Marker(0).WithSum(), E_FAIL, false, nullptr},
        {"marker at offset 0", ImageBuilder(100).Marker(0).WithSum(), S_OK, true, "1.05"},
        {"first of two markers", twoMarkers, S_OK, true, "2.07"},
        {"marker after its own first character", precededByFive, S_OK, true, "4.01"},
        {"31 bytes after the marker", ImageBuilder(36 + 31 + 5).Marker(5).WithSum(), S_OK, true, "1.05"},
        {"30 bytes after the marker", ImageBuilder(36 + 30 + 5).Marker(5).WithSum(), E_FAIL, true, nullptr},
        {"empty", {}, E_FAIL, false, nullptr},
        {"one byte", {0xFF}, E_FAIL, true, nullptr},
        {"no marker", ImageBuilder(5000).WithSum(), E_FAIL, true, nullptr},
        {"byte sum 0xFE", ImageBuilder(300).Marker(20).WithSum(0xFE), S_OK, false, "1.05"},
        {"marker straddling two chunks", markerAcrossChunks, S_OK, true, "6.02"},
        {"header straddling two chunks", ImageBuilder(2 * chunk).Marker(chunk - 40, "2", "11").WithSum(), S_OK, true, "2.11"},
        {"marker ending a chunk", markerEndsFirstChunk, S_OK, true, "9.05"},
        {"marker after its own first character across chunks", fiveBeforeSecondChunk, S_OK, true, "8.04"},
        {"part of a marker ending a chunk, the marker later", partialMarkerThenMarker, S_OK, true, "1.10"},
        {"header cut by the end of a second chunk", ImageBuilder(2 * chunk).Marker(2 * chunk - 66).WithSum(), E_FAIL, true, nullptr},
        {"no marker in several chunks", ImageBuilder(3 * chunk + 7).WithSum(), E_FAIL, true, nullptr},
        {"byte sum 0xFE over several chunks", ImageBuilder(2 * chunk + 1).Marker(3).WithSum(0xFE), S_OK, false, "1.05"},
        {"garbage digits", ImageBuilder(300).Marker(20, "x9", "?!").WithSum(), S_OK, true, "0.00"},
    };
}

TEST_F(ImageFileTest, ChecksEveryFileCase)
{
    for (const FileCase& c : FileCases()) {
        SCOPED_TRACE(c.name);
        Write(c.bytes);
        BYTE header[IMAGE_HEADER_SIZE] = {};
        EXPECT_EQ(ReadImageHeaderFromFile(m_path.c_str(), IMAGE_MARKER, header), c.header);
        EXPECT_EQ(VerifyImageChecksumOfFile(m_path.c_str()), c.sumOk);
        if (c.header == S_OK) {
            EXPECT_EQ(std::memcmp(header, IMAGE_MARKER, IMAGE_MARKER_LENGTH), 0);
            ImageVersion v = ReadImageVersion(header);
            EXPECT_EQ(FormatVersion(v.major, v.minor), c.version);
        } else {
            EXPECT_EQ(std::count(header, header + IMAGE_HEADER_SIZE, 0), IMAGE_HEADER_SIZE)
                << "a failed read leaves the header untouched";
        }
    }
}

TEST_F(ImageFileTest, MissingFileCannotBeOpened)
{
    BYTE header[IMAGE_HEADER_SIZE] = {};
    EXPECT_EQ(ReadImageHeaderFromFile((m_dir / "absent.bin").c_str(), IMAGE_MARKER, header), E_HANDLE);
    EXPECT_FALSE(VerifyImageChecksumOfFile((m_dir / "absent.bin").c_str()));
}

TEST_F(ImageFileTest, FileLockedByAnotherProgramCannotBeOpened)
{
    Write(ImageBuilder(100).Marker(0).WithSum());
    int fd = ::open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    BYTE header[IMAGE_HEADER_SIZE] = {};
    EXPECT_EQ(ReadImageHeaderFromFile(m_path.c_str(), IMAGE_MARKER, header), E_HANDLE);
    EXPECT_FALSE(VerifyImageChecksumOfFile(m_path.c_str()));
    ::close(fd);
    EXPECT_EQ(ReadImageHeaderFromFile(m_path.c_str(), IMAGE_MARKER, header), S_OK)
        << "the check's own lock is gone once it returns";
}

TEST_F(ImageFileTest, DirectoryAndFifoAreNotImageFiles)
{
    BYTE header[IMAGE_HEADER_SIZE] = {};
    EXPECT_EQ(ReadImageHeaderFromFile(m_dir.c_str(), IMAGE_MARKER, header), E_HANDLE);
    std::string fifo = (m_dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadImageHeaderFromFile(fifo.c_str(), IMAGE_MARKER, header), E_HANDLE)
        << "a FIFO must not block the window";
}

TEST(ImageHeaderNumber, ReadsAsTheVersionRuleSays)
{
    struct Case {
        const char* text;  // placed at offset 57 of a header
        int expected;
    } cases[] = {
        {"1.", 1}, {"12 ", 12}, {" \t\n+7x", 7}, {"-3", -3}, {"x1", 0}, {"", 0},
        {"0009", 9}, {"9999999999", 2147483647}, {"-9999999999", -999999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The header sits at the start of a longer buffer: a text that runs past the header's
        // last byte stays inside the buffer, and its digits there must not be read.
        BYTE buffer[IMAGE_HEADER_SIZE + 16];
        std::memset(buffer, '#', sizeof buffer);
        std::memcpy(buffer + IMAGE_MAJOR_OFFSET, c.text, std::strlen(c.text));
        EXPECT_EQ(ReadHeaderNumber(buffer, IMAGE_MAJOR_OFFSET), c.expected);
    }
}

TEST(ImageHeaderNumber, StopsAtTheHeadersLastByte)
{
    BYTE header[IMAGE_HEADER_SIZE + 4];
    std::memset(header, '7', sizeof header);  // digits run on past offset 66
    EXPECT_EQ(ReadHeaderNumber(header, IMAGE_MINOR_OFFSET), 77777);
}

TEST(ImageVersionText, FormatsMinorWithAtLeastTwoDigits)
{
    EXPECT_EQ(FormatVersion(1, 5), "1.05");
    EXPECT_EQ(FormatVersion(1, 123), "1.123");
    EXPECT_EQ(FormatVersion(0, 0), "0.00");
}

}  // namespace
