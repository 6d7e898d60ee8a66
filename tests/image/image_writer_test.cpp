// The image writer: what it writes passes the updater's checks with the version, marker place,
// size and sum asked for; what it refuses; and the pieces that make deliberately odd images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "image/image_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The value depends on the offset alone, so a test can work out the expected byte anywhere without
// keeping a copy. It wraps at 256: offset 0 gives 5, offset 1 gives 18, and offset 20 gives 265 -
// 256 = 9.
BYTE Pattern(std::size_t i) { return static_cast<BYTE>(i * 13 + 5); }

// One layout and the single result that both the layout check and the writer must give for it.
struct WriteCase {
    const char* name;
    ImageLayout layout;
    ImageWrite result;
};

// This label and the next stand on the two sides of the limit: one character more turns Ok into
// LabelTooLong.
const std::string kLongestLabel(IMAGE_LABEL_MAX_LENGTH, 'L');
const std::string kTooLongLabel(IMAGE_LABEL_MAX_LENGTH + 1, 'L');

std::vector<WriteCase> WriteCases()
{
    // A layout reads: size, marker offset, version, label. The header takes 67 bytes and the sum
    // byte one more, so a marker at 132 in 200 bytes ends at 198 and just fits, while 133 would
    // cover byte 199. For SIZE_MAX - 10, adding 68 wraps round to 57, which a plain comparison
    // with 100 would let through. A layout that breaks both size rules must report SizeTooLarge.
    return {
        // Written.
        {"smallest image, marker at 0", {68, 0, {1, 5}, {}}, ImageWrite::Ok},
        {"marker in the middle", {5000, 1234, {2, 7}, {}}, ImageWrite::Ok},
        {"header ends right before the sum byte", {200, 132, {0, 0}, {}}, ImageWrite::Ok},
        {"the cap, largest numbers",
         {IMAGE_MAX_FILE_SIZE, 999000, {9999, 9999}, IMAGE_LABEL},
         ImageWrite::Ok},
        {"the cap, header at its end",
         {IMAGE_MAX_FILE_SIZE, IMAGE_MAX_FILE_SIZE - 68, {3, 4}, {}},
         ImageWrite::Ok},
        {"minor of three digits", {300, 10, {1, 123}, {}}, ImageWrite::Ok},
        {"the tool's label", {1000, 256, {12, 34}, IMAGE_LABEL}, ImageWrite::Ok},
        {"the longest label", {1000, 0, {1, 5}, kLongestLabel}, ImageWrite::Ok},
        // Refused.
        {"empty", {0, 0, {1, 5}, {}}, ImageWrite::SizeTooSmall},
        {"no room for the sum byte", {67, 0, {1, 5}, {}}, ImageWrite::SizeTooSmall},
        {"header reaches the last byte", {200, 133, {1, 5}, {}}, ImageWrite::SizeTooSmall},
        {"marker past the end", {100, 1000, {1, 5}, {}}, ImageWrite::SizeTooSmall},
        {"marker offset that overflows",
         {100, SIZE_MAX - 10, {1, 5}, {}},
         ImageWrite::SizeTooSmall},
        {"one byte over the cap",
         {IMAGE_MAX_FILE_SIZE + 1, 0, {1, 5}, {}},
         ImageWrite::SizeTooLarge},
        {"over the cap and too small",
         {IMAGE_MAX_FILE_SIZE + 1, IMAGE_MAX_FILE_SIZE, {1, 5}, {}},
         ImageWrite::SizeTooLarge},
        {"major of five digits", {300, 0, {10000, 5}, {}}, ImageWrite::VersionDoesNotFit},
        {"minor of five digits", {300, 0, {1, 10000}, {}}, ImageWrite::VersionDoesNotFit},
        {"negative major", {300, 0, {-1, 5}, {}}, ImageWrite::VersionDoesNotFit},
        {"negative minor", {300, 0, {1, -5}, {}}, ImageWrite::VersionDoesNotFit},
        {"label into the major number", {300, 0, {1, 5}, kTooLongLabel}, ImageWrite::LabelTooLong},
    };
}

TEST(ImageWriter, WritesWhatTheChecksAcceptAndRefusesWhatDoesNotFit)
{
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        // The check alone must give the same verdict as the writer below, so a caller can ask
        // before making anything.
        EXPECT_EQ(CheckImageLayout(c.layout), c.result);
        std::vector<BYTE> image(7, 0xAA);  // left over from before: replaced or cleared
        const ImageWrite result = MakeImage(c.layout, Pattern, image);
        // An unexpected result ends the whole test, as the checks further down rely on an image
        // that matches the layout; later cases then don't run.
        ASSERT_EQ(result, c.result) << DescribeImageWrite(result);
        if (c.result != ImageWrite::Ok) {
            EXPECT_TRUE(image.empty());
            continue;
        }
        ASSERT_EQ(image.size(), c.layout.size);
        // CheckImageBytes fills this copy of the header, and the version and label below are read
        // from it, not from the layout.
        BYTE header[IMAGE_HEADER_SIZE] = {};
        ASSERT_EQ(CheckImageBytes(image, IMAGE_MARKER, header), ImageCheck::Ok);
        EXPECT_EQ(FindImageMarker(image, IMAGE_MARKER), c.layout.markerOffset);
        EXPECT_EQ(ImageByteSum(image), IMAGE_BYTE_SUM);
        const ImageVersion version = ReadImageVersion(header);
        EXPECT_EQ(version.major, c.layout.version.major);
        EXPECT_EQ(version.minor, c.layout.version.minor);
        // Only as many characters as the label has are compared, so for a case without a label
        // this compares two empty strings.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(header) + IMAGE_LABEL_OFFSET,
                              c.layout.label.size()),
                  c.layout.label);
        // The filler stays everywhere but in the header and the sum byte.
        std::size_t changed = 0;
        // The bound leaves out the last byte, which holds the sum and not the filler. Differences
        // are counted and checked once, so a wrong image of the largest size gives one failure
        // instead of one for each byte.
        for (std::size_t i = 0; i + 1 < image.size(); ++i) {
            // The end is exclusive: with the marker at 132 the header is 132 to 198, and bytes 0
            // to 131 must still equal the pattern.
            const bool inHeader =
                i >= c.layout.markerOffset && i < c.layout.markerOffset + IMAGE_HEADER_SIZE;
            if (!inHeader && image[i] != Pattern(i)) {
                ++changed;
            }
        }
        EXPECT_EQ(changed, 0u);
    }
}

TEST(ImageWriter, HeaderIsTheMarkerTheLabelAndTheNumbersAmongSpaces)
{
    std::vector<BYTE> image;
    ASSERT_EQ(MakeImage({200, 20, {1, 5}, IMAGE_LABEL}, nullptr, image), ImageWrite::Ok);
    // Both number fields are five characters wide and filled up with spaces: "1    " for the major
    // and "05   " for the minor, which gets at least two digits.
    const std::string expected = std::string(IMAGE_MARKER) + " IEEE1394 FIRMWARE   1    05   ";
    ASSERT_EQ(expected.size(), IMAGE_HEADER_SIZE);
    EXPECT_EQ(std::string(image.begin() + 20, image.begin() + 20 + IMAGE_HEADER_SIZE), expected);
    EXPECT_EQ(std::count(image.begin(), image.begin() + 20, 0), 20) << "no filler: zero bytes";

    ASSERT_EQ(MakeImage({200, 0, {9999, 9999}, {}}, nullptr, image), ImageWrite::Ok);
    // The header offset serves as an image offset here only because the marker is at 0. The ten
    // characters are the two fields of five, each with four digits and its closing space.
    EXPECT_EQ(std::string(image.begin() + IMAGE_MAJOR_OFFSET, image.begin() + IMAGE_HEADER_SIZE),
              "9999 9999 ")
        << "a space ends each number inside its field";
}

TEST(ImageWriter, SeededFillerGivesTheSameBytesForTheSameSeed)
{
    const ImageLayout layout{4000, 256, {1, 5}, IMAGE_LABEL};
    std::vector<BYTE> first;
    std::vector<BYTE> again;
    std::vector<BYTE> other;
    ASSERT_EQ(MakeImage(layout, SeededImageFiller(1), first), ImageWrite::Ok);
    ASSERT_EQ(MakeImage(layout, SeededImageFiller(1), again), ImageWrite::Ok);
    ASSERT_EQ(MakeImage(layout, SeededImageFiller(2), other), ImageWrite::Ok);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // The filler is pinned to the low byte of successive mt19937 draws, one per image byte. The
    // standard fixes that generator's output, so a seed names the same image on any platform. The
    // comparison stops at the marker, where the header replaces the filler.
    std::mt19937 random(1);
    for (std::size_t i = 0; i < layout.markerOffset; ++i) {
        ASSERT_EQ(first[i], static_cast<BYTE>(random())) << i;
    }
}

TEST(ImageWriter, HeaderNumberTextsReadAsTheVersionRuleSays)
{
    // The texts are read in the manner of atoi: leading blanks are skipped, a sign is taken,
    // reading stops at the first character that is no digit, and no digits at all give 0.
    struct Case {
        ImageNumberField field;
        const char* text;
        int expected;
    } cases[] = {
        {ImageNumberField::Major, "+7", 7},
        {ImageNumberField::Major, "-3", -3},
        {ImageNumberField::Major, " \t2x", 2},
        {ImageNumberField::Major, "x9", 0},
        {ImageNumberField::Major, "", 0},
        {ImageNumberField::Minor, "5", 5},            // over "00": the field is blanked first
        {ImageNumberField::Minor, "1234567", 12345},  // runs past the header; read to offset 66
        {ImageNumberField::Minor, "?!", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<BYTE> image;
        // Version 0.0 is the base so that the number a case leaves alone has a known value,
        // checked at the end of the loop.
        ASSERT_EQ(MakeImage({300, 100, {0, 0}, {}}, Pattern, image), ImageWrite::Ok);
        ASSERT_EQ(PutImageHeaderNumber(image, 100, c.field, c.text), ImageWrite::Ok);
        // The new text changes the byte total, so without sealing again the check below would
        // report a bad sum instead of reaching the number.
        SealImageSum(image);
        BYTE header[IMAGE_HEADER_SIZE] = {};
        ASSERT_EQ(CheckImageBytes(image, IMAGE_MARKER, header), ImageCheck::Ok);
        const ImageVersion version = ReadImageVersion(header);
        EXPECT_EQ(c.field == ImageNumberField::Major ? version.major : version.minor, c.expected);
        EXPECT_EQ(c.field == ImageNumberField::Major ? version.minor : version.major, 0);
    }
}

TEST(ImageWriter, HeaderNumberTextMustEndBeforeTheSumByte)
{
    std::vector<BYTE> image;
    ASSERT_EQ(MakeImage({100, 10, {1, 5}, {}}, Pattern, image), ImageWrite::Ok);
    // Kept to show that the sum byte survives both the longest text that fits and the refused one.
    const std::vector<BYTE> before = image;
    // The minor number starts at 72; the sum byte is 99.
    EXPECT_EQ(PutImageHeaderNumber(image, 10, ImageNumberField::Minor, std::string(27, '1')),
              ImageWrite::Ok);
    // From 72, 27 characters end at 98, while a 28th would land on 99 and is refused.
    EXPECT_EQ(PutImageHeaderNumber(image, 10, ImageNumberField::Minor, std::string(28, '1')),
              ImageWrite::TextOutsideImage);
    EXPECT_EQ(image.back(), before.back()) << "the sum byte is never written over";
    EXPECT_EQ(PutImageHeaderNumber(image, 33, ImageNumberField::Major, "1"),
              ImageWrite::TextOutsideImage)
        << "no header with a byte after it at 33";
    // The same limit holds for a whole header put into an existing image: 33 + 67 = 100 takes in
    // the sum byte at 99, while 32 + 67 = 99 stops just before it.
    EXPECT_EQ(PutImageHeader(image, 33, {1, 5}), ImageWrite::SizeTooSmall);
    EXPECT_EQ(PutImageHeader(image, 32, {1, 5}), ImageWrite::Ok);
    EXPECT_EQ(PutImageHeader(image, 0, {10000, 5}), ImageWrite::VersionDoesNotFit);
}

TEST(ImageWriter, SealSetsTheSumAskedFor)
{
    std::vector<BYTE> image;
    ASSERT_EQ(MakeImage({500, 0, {4, 1}, {}}, Pattern, image), ImageWrite::Ok);
    // Any sum can be asked for, which makes an image whose one fault is its total: the marker and
    // header stay good, so the check gets as far as BadByteSum.
    SealImageSum(image, 0xFE);
    EXPECT_EQ(ImageByteSum(image), 0xFE);
    BYTE header[IMAGE_HEADER_SIZE] = {};
    EXPECT_EQ(CheckImageBytes(image, IMAGE_MARKER, header), ImageCheck::BadByteSum);
    // Without a sum given, sealing goes for the one the check accepts, and it can be repeated on
    // an image already sealed.
    SealImageSum(image);
    EXPECT_EQ(CheckImageBytes(image, IMAGE_MARKER, header), ImageCheck::Ok);
    std::vector<BYTE> empty;
    // An empty image has no last byte to set, so sealing must leave it empty.
    SealImageSum(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(ImageWriter, WrittenFilePassesTheWindowsChecks)
{
    const test::TempDir scratch("fu-image-writer");
    const fs::path dir = scratch.Path();
    const fs::path path = dir / "IEEE1394_Firmware.bin";
    std::vector<BYTE> image;
    // The largest size allowed, with the header beyond the first 64 KiB (65536 bytes), so the file
    // check can't find it by reading only that much.
    const ImageLayout layout{IMAGE_MAX_FILE_SIZE, 70000, {2, 13}, IMAGE_LABEL};
    ASSERT_EQ(MakeImage(layout, SeededImageFiller(9), image), ImageWrite::Ok);
    ASSERT_EQ(WriteImageFile(path, image), ImageWrite::Ok);
    BYTE header[IMAGE_HEADER_SIZE] = {};
    EXPECT_EQ(ReadImageHeaderFromFile(path.c_str(), IMAGE_MARKER, header), S_OK);
    // 70000 repeats the marker offset in the layout above; change both together.
    EXPECT_EQ(std::memcmp(header, image.data() + 70000, IMAGE_HEADER_SIZE), 0);
    EXPECT_TRUE(VerifyImageChecksumOfFile(path.c_str()));
    std::vector<BYTE> read;
    EXPECT_EQ(ReadWholeImageFile(path.c_str(), read), ImageCheck::Ok);
    EXPECT_EQ(read, image);

    // The file writer takes bytes as they are and applies no image rules, so an empty image is
    // written too. Going over the large file shows that no old bytes stay behind.
    ASSERT_EQ(WriteImageFile(path, std::vector<BYTE>{}), ImageWrite::Ok);
    EXPECT_EQ(fs::file_size(path), 0u) << "an existing file is cut";
    // A missing parent folder is not created; the write fails.
    EXPECT_EQ(WriteImageFile(dir / "absent" / "x.bin", image), ImageWrite::CannotWrite);
    EXPECT_EQ(WriteImageFile(dir, image), ImageWrite::CannotWrite) << "a folder";
}

}  // namespace
