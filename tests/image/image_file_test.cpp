// The image file checks against files on disk: the size cap, the first marker, a header inside
// the file, the byte sum, and how the version numbers are read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "image/image_writer.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds image bytes with the image writer's pieces: filler, headers that the writer puts at
// offsets with the number texts a case needs, a cut where a case needs the file to end early,
// and a last byte that sets the whole byte sum.
class ImageBuilder {
public:
    explicit ImageBuilder(std::size_t size, BYTE filler = 0x11) : m_bytes(size, filler) {}

    ImageBuilder& Marker(std::size_t at, const char* major = "1", const char* minor = "05")
    {
        EXPECT_EQ(PutImageHeader(m_bytes, at, {}), ImageWrite::Ok) << "header at " << at;
        EXPECT_EQ(PutImageHeaderNumber(m_bytes, at, ImageNumberField::Major, major),
                  ImageWrite::Ok);
        EXPECT_EQ(PutImageHeaderNumber(m_bytes, at, ImageNumberField::Minor, minor),
                  ImageWrite::Ok);
        return *this;
    }
    ImageBuilder& Put(std::size_t at, const std::string& text)
    {
        for (std::size_t i = 0; i < text.size() && at + i < m_bytes.size(); ++i) {
            m_bytes[at + i] = static_cast<BYTE>(text[i]);
        }
        return *this;
    }
    // Keeps the first size bytes: the writer puts a header only where a byte follows it, so a
    // header that ends the file, or one cut short, is written whole first and then cut.
    ImageBuilder& CutTo(std::size_t size)
    {
        m_bytes.resize(size);
        return *this;
    }
    // Sets the last byte so that all bytes add up to sum (mod 256).
    std::vector<BYTE> WithSum(BYTE sum = IMAGE_BYTE_SUM)
    {
        SealImageSum(m_bytes, sum);
        return m_bytes;
    }

private:
    std::vector<BYTE> m_bytes;
};

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { m_path = m_dir.File("IEEE1394_Firmware.bin"); }

    void Write(const std::vector<BYTE>& bytes)
    {
        EXPECT_EQ(WriteImageFile(m_path, bytes), ImageWrite::Ok) << m_path;
    }

    test::TempDir m_dir{"fu-image"};
    std::string m_path;
};

struct FileCase {
    const char* name;
    std::vector<BYTE> bytes;
    HRESULT header;       // ReadImageHeaderFromFile
    bool sumOk;           // VerifyImageChecksumOfFile
    const char* version;  // from the header, when it was read
};

std::vector<FileCase> FileCases()
{
    std::vector<BYTE> twoMarkers =
        ImageBuilder(400).Marker(10, "2", "07").Marker(200, "3", "09").WithSum();
    std::vector<BYTE> precededByFive =
        ImageBuilder(200).Put(49, "5").Marker(50, "4", "01").WithSum();
    // The file is read a chunk at a time: markers and headers that straddle two chunks.
    const std::size_t chunk = IMAGE_READ_CHUNK_SIZE;
    std::vector<BYTE> markerAcrossChunks = ImageBuilder(3 * chunk)
                                               .Marker(chunk - 10, "6", "02")
                                               .Marker(2 * chunk, "7", "03")
                                               .WithSum();
    std::vector<BYTE> fiveBeforeSecondChunk =
        ImageBuilder(2 * chunk).Put(chunk - 1, "5").Marker(chunk, "8", "04").WithSum();
    std::vector<BYTE> markerEndsFirstChunk =
        ImageBuilder(chunk + 200).Marker(chunk - IMAGE_MARKER_LENGTH, "9", "05").WithSum();
    // A header that ends the file, or is cut short: written whole, then cut.
    std::vector<BYTE> headerEndsFile =
        ImageBuilder(36 + 31 + 5 + 1).Marker(5).CutTo(36 + 31 + 5).WithSum();
    std::vector<BYTE> headerShortByOne =
        ImageBuilder(36 + 30 + 5 + 2).Marker(5).CutTo(36 + 30 + 5).WithSum();
    std::vector<BYTE> headerCutBySecondChunk =
        ImageBuilder(2 * chunk + 2).Marker(2 * chunk - 66).CutTo(2 * chunk).WithSum();
    std::vector<BYTE> partialMarkerThenMarker = ImageBuilder(2 * chunk)
                                                    .Put(chunk - 20, std::string(IMAGE_MARKER, 20))
                                                    .Marker(chunk + 100, "1", "10")
                                                    .WithSum();
    return {
        {"exactly the cap", ImageBuilder(IMAGE_MAX_FILE_SIZE).Marker(500000).WithSum(), S_OK, true,
         "1.05"},
        {"one byte over the cap", ImageBuilder(IMAGE_MAX_FILE_SIZE + 1).Marker(0).WithSum(), E_FAIL,
         false, nullptr},
        {"marker at offset 0", ImageBuilder(100).Marker(0).WithSum(), S_OK, true, "1.05"},
        {"first of two markers", twoMarkers, S_OK, true, "2.07"},
        {"marker after its own first character", precededByFive, S_OK, true, "4.01"},
        {"31 bytes after the marker", headerEndsFile, S_OK, true, "1.05"},
        {"30 bytes after the marker", headerShortByOne, E_FAIL, true, nullptr},
        {"empty", {}, E_FAIL, false, nullptr},
        {"one byte", {0xFF}, E_FAIL, true, nullptr},
        {"no marker", ImageBuilder(5000).WithSum(), E_FAIL, true, nullptr},
        {"byte sum 0xFE", ImageBuilder(300).Marker(20).WithSum(0xFE), S_OK, false, "1.05"},
        {"marker straddling two chunks", markerAcrossChunks, S_OK, true, "6.02"},
        {"header straddling two chunks",
         ImageBuilder(2 * chunk).Marker(chunk - 40, "2", "11").WithSum(), S_OK, true, "2.11"},
        {"marker ending a chunk", markerEndsFirstChunk, S_OK, true, "9.05"},
        {"marker after its own first character across chunks", fiveBeforeSecondChunk, S_OK, true,
         "8.04"},
        {"part of a marker ending a chunk, the marker later", partialMarkerThenMarker, S_OK, true,
         "1.10"},
        {"header cut by the end of a second chunk", headerCutBySecondChunk, E_FAIL, true, nullptr},
        {"no marker in several chunks", ImageBuilder(3 * chunk + 7).WithSum(), E_FAIL, true,
         nullptr},
        {"byte sum 0xFE over several chunks", ImageBuilder(2 * chunk + 1).Marker(3).WithSum(0xFE),
         S_OK, false, "1.05"},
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
    EXPECT_EQ(ReadImageHeaderFromFile(m_dir.File("absent.bin").c_str(), IMAGE_MARKER, header),
              E_HANDLE);
    EXPECT_FALSE(VerifyImageChecksumOfFile(m_dir.File("absent.bin").c_str()));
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
    EXPECT_EQ(ReadImageHeaderFromFile(m_dir.Path().c_str(), IMAGE_MARKER, header), E_HANDLE);
    std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadImageHeaderFromFile(fifo.c_str(), IMAGE_MARKER, header), E_HANDLE)
        << "a FIFO must not block the window";
}

// The opened file that the update worker reads step by step: open, size, then the whole file.
TEST_F(ImageFileTest, OpenedFileGivesItsSizeThenItsBytes)
{
    const std::vector<BYTE> bytes = ImageBuilder(5000).Marker(100).WithSum();
    Write(bytes);
    CImageFile file;
    ASSERT_TRUE(file.Open(m_path.c_str()));
    EXPECT_EQ(file.SizeCheck(), ImageCheck::ReadFailed) << "no size taken yet";
    EXPECT_EQ(file.TakeSize(), 5000u);
    EXPECT_EQ(file.SizeCheck(), ImageCheck::Ok);
    BYTE header[IMAGE_HEADER_SIZE] = {};
    EXPECT_EQ(ReadImageHeaderFromFile(m_path.c_str(), IMAGE_MARKER, header), E_HANDLE)
        << "shared with nobody while open";
    std::vector<BYTE> data;
    EXPECT_EQ(file.ReadWhole(data), ImageCheck::Ok);
    EXPECT_EQ(data, bytes);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ReadImageHeaderFromFile(m_path.c_str(), IMAGE_MARKER, header), S_OK);
}

TEST_F(ImageFileTest, OpenedFileRefusesWhatItCannotRead)
{
    CImageFile missing;
    EXPECT_FALSE(missing.Open(m_dir.File("absent.bin").c_str()));
    EXPECT_EQ(missing.TakeSize(), INVALID_FILE_SIZE);
    EXPECT_EQ(missing.SizeCheck(), ImageCheck::CannotOpen);
    std::vector<BYTE> data{1, 2, 3};
    EXPECT_EQ(missing.ReadWhole(data), ImageCheck::CannotOpen);
    EXPECT_TRUE(data.empty());

    Write(ImageBuilder(IMAGE_MAX_FILE_SIZE + 1).Marker(0).WithSum());
    CImageFile large;
    ASSERT_TRUE(large.Open(m_path.c_str()));
    EXPECT_EQ(large.TakeSize(), IMAGE_MAX_FILE_SIZE + 1);
    EXPECT_EQ(large.SizeCheck(), ImageCheck::TooLarge);
    EXPECT_EQ(large.ReadWhole(data), ImageCheck::TooLarge);
    EXPECT_TRUE(data.empty()) << "a file over the cap is not read";
    large.Close();

    Write({});
    CImageFile empty;
    ASSERT_TRUE(empty.Open(m_path.c_str()));
    EXPECT_EQ(empty.TakeSize(), 0u);
    EXPECT_EQ(empty.ReadWhole(data), ImageCheck::Ok);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(ReadWholeImageFile(m_path.c_str(), data), ImageCheck::CannotOpen) << "still held";
    empty.Close();
    EXPECT_EQ(ReadWholeImageFile(m_path.c_str(), data), ImageCheck::Empty);
}

TEST(ImageHeaderNumber, ReadsAsTheVersionRuleSays)
{
    struct Case {
        const char* text;  // placed at offset 57 of a header
        int expected;
    } cases[] = {
        {"1.", 1},
        {"12 ", 12},
        {" \t\n+7x", 7},
        {"-3", -3},
        {"x1", 0},
        {"", 0},
        {"0009", 9},
        {"9999999999", 2147483647},
        {"-9999999999", -999999999},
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
