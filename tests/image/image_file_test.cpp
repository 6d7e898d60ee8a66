// The image file checks against files on disk: the size cap, the first marker, a header inside
// the file, the byte sum, and how the version numbers are read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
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
    // The filler 0x11 is a control character, neither part of the marker's text nor a digit, so it
    // can neither start a match nor lengthen a number.
    explicit ImageBuilder(std::size_t size, BYTE filler = 0x11) : m_bytes(size, filler) {}

    // Puts a header with blank defaults first and then writes both number texts into it. The order
    // matters, as the numbers go into a header that already stands there.
    ImageBuilder& Marker(std::size_t at, const char* major = "1", const char* minor = "05")
    {
        EXPECT_EQ(PutImageHeader(m_bytes, at, {}), ImageWrite::Ok) << "header at " << at;
        EXPECT_EQ(PutImageHeaderNumber(m_bytes, at, ImageNumberField::Major, major),
                  ImageWrite::Ok);
        EXPECT_EQ(PutImageHeaderNumber(m_bytes, at, ImageNumberField::Minor, minor),
                  ImageWrite::Ok);
        return *this;
    }
    // Writes raw text without a header around it, for stray characters and partial markers; what
    // would run past the end is dropped.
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
        // Has to come last, because a later Marker, Put or CutTo would change the sum again. The
        // byte it sets may belong to a header: in headerEndsFile it is the header's last one, at
        // offset 66, behind the minor number's text.
        SealImageSum(m_bytes, sum);
        return m_bytes;
    }

private:
    std::vector<BYTE> m_bytes;
};

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { m_path = m_dir.File("IEEE1394_Firmware.bin"); }

    // ChecksEveryFileCase writes to the same path again and again, so each call must replace the
    // former content completely, also when the new file is shorter.
    void Write(const std::vector<BYTE>& bytes)
    {
        EXPECT_EQ(WriteImageFile(m_path, bytes), ImageWrite::Ok) << m_path;
    }

    test::TempDir m_dir{"fu-image"};
    std::string m_path;
};

// The two expectations are independent of each other: a file can have a readable header and a
// wrong sum, or the right sum and no marker.
struct FileCase {
    const char* name;
    std::vector<BYTE> bytes;
    HRESULT header;       // ReadImageHeaderFromFile
    bool sumOk;           // VerifyImageChecksumOfFile
    const char* version;  // from the header, when it was read
};

std::vector<FileCase> FileCases()
{
    // Two complete headers with different versions: getting 2.07 and not 3.09 shows that the
    // search takes the first.
    std::vector<BYTE> twoMarkers =
        ImageBuilder(400).Marker(10, "2", "07").Marker(200, "3", "09").WithSum();
    // The marker begins with 5, so the file reads "556448A3A". A search that meets the second 5
    // while it expects a 6 must take that 5 as a new start; if it dropped both, it would miss the
    // marker.
    std::vector<BYTE> precededByFive =
        ImageBuilder(200).Put(49, "5").Marker(50, "4", "01").WithSum();
    // The file is read a chunk at a time: markers and headers that straddle two chunks.
    const std::size_t chunk = IMAGE_READ_CHUNK_SIZE;
    // The first 10 characters of the marker lie in the first chunk and the other 26 in the second.
    // The second marker is there to expose a search that forgets a match at the chunk's end: it
    // would report 7.03 and not 6.02.
    std::vector<BYTE> markerAcrossChunks = ImageBuilder(3 * chunk)
                                               .Marker(chunk - 10, "6", "02")
                                               .Marker(2 * chunk, "7", "03")
                                               .WithSum();
    // The same false start as above, but with the stray 5 as the last byte of one chunk and the
    // marker at the start of the next.
    std::vector<BYTE> fiveBeforeSecondChunk =
        ImageBuilder(2 * chunk).Put(chunk - 1, "5").Marker(chunk, "8", "04").WithSum();
    // The marker is complete with the last byte of the first chunk, so the 31 header bytes after
    // it all come from the second.
    std::vector<BYTE> markerEndsFirstChunk =
        ImageBuilder(chunk + 200).Marker(chunk - IMAGE_MARKER_LENGTH, "9", "05").WithSum();
    // A header that ends the file, or is cut short: written whole, then cut.
    std::vector<BYTE> headerEndsFile =
        ImageBuilder(36 + 31 + 5 + 1).Marker(5).CutTo(36 + 31 + 5).WithSum();
    // The file has 71 bytes and the marker is at 5, which leaves 66 bytes for a header of 67.
    std::vector<BYTE> headerShortByOne =
        ImageBuilder(36 + 30 + 5 + 2).Marker(5).CutTo(36 + 30 + 5).WithSum();
    // The marker stands 66 bytes before the end of the second chunk, again one byte too few, but
    // here the file ends exactly where a chunk does.
    std::vector<BYTE> headerCutBySecondChunk =
        ImageBuilder(2 * chunk + 2).Marker(2 * chunk - 66).CutTo(2 * chunk).WithSum();
    // The first 20 characters of a marker end the first chunk and filler follows. The match
    // carried over must be given up, and the search must still find the real marker 100 bytes into
    // the second chunk.
    std::vector<BYTE> partialMarkerThenMarker = ImageBuilder(2 * chunk)
                                                    .Put(chunk - 20, std::string(IMAGE_MARKER, 20))
                                                    .Marker(chunk + 100, "1", "10")
                                                    .WithSum();
    // A file over the cap fails both checks although its marker and sum are right. An empty file
    // has no bytes that could add up to 0xFF, while the single byte 0xFF meets the sum by itself.
    // Number texts that do not begin with a number read as 0, which gives 0.00.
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
        // Zeroed for each case, so that the failure branch can tell whether anything was written
        // to it.
        BYTE header[IMAGE_HEADER_SIZE] = {};
        EXPECT_EQ(ReadImageHeaderFromFile(m_path.c_str(), IMAGE_MARKER, header), c.header);
        EXPECT_EQ(VerifyImageChecksumOfFile(m_path.c_str()), c.sumOk);
        // The version is compared on success only; the failing cases hold a null pointer there.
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
    // E_HANDLE means that the file could not be opened, while E_FAIL in the cases above stands for
    // a file that was opened and refused.
    EXPECT_EQ(ReadImageHeaderFromFile(m_dir.File("absent.bin").c_str(), IMAGE_MARKER, header),
              E_HANDLE);
    EXPECT_FALSE(VerifyImageChecksumOfFile(m_dir.File("absent.bin").c_str()));
}

TEST_F(ImageFileTest, FileLockedByAnotherProgramCannotBeOpened)
{
    Write(ImageBuilder(100).Marker(0).WithSum());
    // A flock lock belongs to the open file description, so this separate open conflicts with the
    // check's own just as another process would.
    int fd = ::open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once, where a plain request would wait if someone else held
    // the lock.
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
    // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test.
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
    // SizeCheck judges the size that TakeSize stored, so before that call it has to report a
    // failure even though the file is open.
    EXPECT_EQ(file.SizeCheck(), ImageCheck::ReadFailed) << "no size taken yet";
    EXPECT_EQ(file.TakeSize(), 5000u);
    EXPECT_EQ(file.SizeCheck(), ImageCheck::Ok);
    BYTE header[IMAGE_HEADER_SIZE] = {};
    // The refusal comes from the CImageFile in this same process; the same call succeeds after
    // Close below.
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
    // Filled beforehand, so that the check for emptiness shows that a refused read clears the
    // caller's old bytes.
    std::vector<BYTE> data{1, 2, 3};
    EXPECT_EQ(missing.ReadWhole(data), ImageCheck::CannotOpen);
    EXPECT_TRUE(data.empty());

    Write(ImageBuilder(IMAGE_MAX_FILE_SIZE + 1).Marker(0).WithSum());
    CImageFile large;
    ASSERT_TRUE(large.Open(m_path.c_str()));
    // TakeSize reports the true size even above the cap; refusing it is left to SizeCheck and
    // ReadWhole.
    EXPECT_EQ(large.TakeSize(), IMAGE_MAX_FILE_SIZE + 1);
    EXPECT_EQ(large.SizeCheck(), ImageCheck::TooLarge);
    EXPECT_EQ(large.ReadWhole(data), ImageCheck::TooLarge);
    EXPECT_TRUE(data.empty()) << "a file over the cap is not read";
    large.Close();

    Write({});
    CImageFile empty;
    ASSERT_TRUE(empty.Open(m_path.c_str()));
    EXPECT_EQ(empty.TakeSize(), 0u);
    // At this level an empty file is read without error. ReadWholeImageFile is the one that
    // reports it as Empty, as the last line of the test shows.
    EXPECT_EQ(empty.ReadWhole(data), ImageCheck::Ok);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(ReadWholeImageFile(m_path.c_str(), data), ImageCheck::CannotOpen) << "still held";
    empty.Close();
    EXPECT_EQ(ReadWholeImageFile(m_path.c_str(), data), ImageCheck::Empty);
}

TEST(ImageHeaderNumber, ReadsAsTheVersionRuleSays)
{
    // The rule: skip leading white space, take an optional sign, then digits up to the first other
    // character; without digits the result is 0. Offsets 57 to 66 hold ten characters, so
    // 9999999999 fits and is held at 2147483647, while the minus sign of the last text takes one
    // place and leaves nine digits.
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
        // The # ends every text that is shorter than the field, and for the empty text it is the
        // first character read.
        std::memset(buffer, '#', sizeof buffer);
        // Copies the characters without the terminating zero, so a number has to end at the # or
        // at the header's last byte.
        std::memcpy(buffer + IMAGE_MAJOR_OFFSET, c.text, std::strlen(c.text));
        EXPECT_EQ(ReadHeaderNumber(buffer, IMAGE_MAJOR_OFFSET), c.expected);
    }
}

TEST(ImageHeaderNumber, StopsAtTheHeadersLastByte)
{
    // The minor number starts at offset 62, so five digits lie inside the header. Running on into
    // the four spare bytes would give nine sevens.
    BYTE header[IMAGE_HEADER_SIZE + 4];
    std::memset(header, '7', sizeof header);  // digits run on past offset 66
    EXPECT_EQ(ReadHeaderNumber(header, IMAGE_MINOR_OFFSET), 77777);
}

TEST(ImageVersionText, FormatsMinorWithAtLeastTwoDigits)
{
    // Two digits are a minimum width: 5 is padded to 05, while 123 is not cut.
    EXPECT_EQ(FormatVersion(1, 5), "1.05");
    EXPECT_EQ(FormatVersion(1, 123), "1.123");
    EXPECT_EQ(FormatVersion(0, 0), "0.00");
}

}  // namespace

// Every reason a file is refused, in the words both readers give: the window's two checks (by
// chunks) and the image tool's whole read, each through DescribeImageFile.
struct ReasonCase {
    const char* name;
    std::function<std::string(test::TempDir&)> prepare;  // makes the file, returns its path
    std::string reason;                                  // after "PATH: "
};

// Does for the cases below what the fixture's Write does, in a folder that the caller owns and
// must keep while the path is in use.
std::string WriteBytes(test::TempDir& dir, const std::vector<BYTE>& bytes)
{
    const std::string path = dir.File("IEEE1394_Firmware.bin");
    EXPECT_EQ(WriteImageFile(path, bytes), ImageWrite::Ok);
    return path;
}

std::vector<ReasonCase> ReasonCases()
{
    return {
        {"missing", [](test::TempDir& d) { return d.File("absent.bin"); },
         "cannot be opened: there is no such file"},
        {"in a missing folder",
         [](test::TempDir& d) { return d.File("gone/IEEE1394_Firmware.bin"); },
         "cannot be opened: there is no such file"},
        {"below a file",
         [](test::TempDir& d) {
             // A regular file stands where the path needs a folder; the x below it is never made.
             WriteBytes(d, {1});
             return d.File("IEEE1394_Firmware.bin/x");
         },
         "cannot be opened: a part of its path is not a folder"},
        {"a directory", [](test::TempDir& d) { return d.Path(); },
         "cannot be opened: it is a directory, not a file"},
        {"a FIFO",
         [](test::TempDir& d) {
             const std::string fifo = d.File("fifo");
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             return fifo;
         },
         "cannot be opened: it is a FIFO (named pipe), not a regular file"},
        {"a link to /dev/zero",
         [](test::TempDir& d) {
             const std::string link = d.File("zero.bin");
             // Opening follows the link, so the target has to be judged. Reading it would never
             // reach an end, as /dev/zero gives zero bytes without limit.
             EXPECT_EQ(::symlink("/dev/zero", link.c_str()), 0);
             return link;
         },
         "cannot be opened: it is a device file, not a regular file"},
        {"2 GiB, sparse",
         [](test::TempDir& d) {
             const std::string path = WriteBytes(d, {});
             // Extends the empty file without writing data. 2147483648 is one more than a signed
             // 32-bit number can hold, so the message also shows that the size is not taken for a
             // negative one.
             EXPECT_EQ(::truncate(path.c_str(), 2147483648LL), 0);
             return path;
         },
         "not a valid image: it has 2147483648 bytes, more than the 1000000 an image may have"},
        {"empty", [](test::TempDir& d) { return WriteBytes(d, {}); },
         "not a valid image: it is empty"},
        {"no marker", [](test::TempDir& d) { return WriteBytes(d, ImageBuilder(300).WithSum()); },
         "not a valid image: it holds no image marker 56448A3A-77AB-4631-A34D-5CD917EE4B24"},
        {"header cut short",
         [](test::TempDir& d) {
             return WriteBytes(
                 d, ImageBuilder(36 + 30 + 5 + 2).Marker(5).CutTo(36 + 30 + 5).WithSum());
         },
         "not a valid image: its header is cut short: fewer than 67 bytes from the marker to the "
         "end of the file"},
        {"byte sum 0xFE",
         [](test::TempDir& d) { return WriteBytes(d, ImageBuilder(300).Marker(20).WithSum(0xFE)); },
         "not a valid image: its byte sum is 0xFE, not 0xFF"},
    };
}

TEST(ImageFileReason, EveryRefusalIsWordedAlikeByTheWindowsChecksAndTheWholeRead)
{
    for (const ReasonCase& c : ReasonCases()) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that no file left by an earlier case can change the
        // reason.
        test::TempDir dir("fu-reason");
        const std::string path = c.prepare(dir);
        const std::string expected = path + ": " + c.reason;

        ImageFileVerdict windows;
        BYTE header[IMAGE_HEADER_SIZE] = {};
        // Takes the two steps in order: the sum is checked once a header was found. Of these cases
        // only the wrong byte sum gets that far, and there the second call must replace the
        // verdict of the first.
        if (ReadImageHeaderFromFile(path.c_str(), IMAGE_MARKER, header, &windows) == S_OK) {
            EXPECT_FALSE(VerifyImageChecksumOfFile(path.c_str(), &windows));
        }
        EXPECT_EQ(DescribeImageFile(path, windows), expected);

        std::vector<BYTE> data;
        // The whole read must come to the same words by itself, from a verdict of its own.
        const ImageFileVerdict whole = CheckImageFile(path.c_str(), data, header);
        EXPECT_EQ(DescribeImageFile(path, whole), expected);
    }
}

// The tests may run as root, who reads a file of mode 000: a denied open is given as its code,
// beside a file another program holds locked and a read that fails.
TEST(ImageFileReason, DeniedLockedAndUnreadableFilesAreNamedByTheirCodes)
{
    // The verdict is put together by hand, so the wording is tested without needing a file that
    // really denies access.
    EXPECT_EQ(DescribeImageFile("f.bin", {ImageCheck::CannotOpen, ERROR_ACCESS_DENIED}),
              "f.bin: cannot be opened: you may not read it (permission denied)");
    test::TempDir dir("fu-reason");
    const std::string locked = WriteBytes(dir, ImageBuilder(100).Marker(0).WithSum());
    const int fd = ::open(locked.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ImageFileVerdict verdict;
    BYTE header[IMAGE_HEADER_SIZE] = {};
    // The verdict is taken while the lock is held and worded after it is released, so the reason
    // has to come from the stored code and not from a new look at the file.
    EXPECT_EQ(ReadImageHeaderFromFile(locked.c_str(), IMAGE_MARKER, header, &verdict), E_HANDLE);
    ::close(fd);
    EXPECT_EQ(DescribeImageFile("f.bin", verdict),
              "f.bin: cannot be opened: another program holds it locked");
    // ERROR_GEN_FAILURE is 31 in Win32; it has no sentence of its own here and is given as a
    // number.
    EXPECT_EQ(DescribeImageFile("f.bin", {ImageCheck::ReadFailed, ERROR_GEN_FAILURE}),
              "f.bin: cannot be read: system error 31");
}
