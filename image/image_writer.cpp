// Image writing: filler, header, sum byte; and the pieces that tests combine into odd images.
#include "image/image_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ios>
#include <new>
#include <random>

namespace {

// Builds a firmware image in memory and writes it to a file. MakeImage checks the layout, fills
// the buffer, lays the header over the filler and sets the sum byte last, since a byte changed
// later would upset the sum. The header functions can also be used singly on a finished buffer;
// they check their own bounds and leave the sum byte alone, so SealImageSum must run again after
// them.
constexpr std::size_t kNumberFieldLength = IMAGE_MINOR_OFFSET - IMAGE_MAJOR_OFFSET;

// Both number fields are 5 bytes wide (62 - 57 and 67 - 62), so one length serves for blanking
// either.
static_assert(IMAGE_HEADER_SIZE - IMAGE_MINOR_OFFSET == kNumberFieldLength);
static_assert(sizeof(IMAGE_LABEL) - 1 <= IMAGE_LABEL_MAX_LENGTH);

bool NumberFits(int number) { return number >= 0 && number <= IMAGE_VERSION_NUMBER_MAX; }

bool VersionFits(ImageVersion version)
{
    return NumberFits(version.major) && NumberFits(version.minor);
}

// Copies a text into the image from at; the caller has made sure that it fits.
void PutText(std::span<BYTE> image, std::size_t at, std::string_view text)
{
    std::transform(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char c) { return static_cast<BYTE>(c); });
}

}  // namespace

std::size_t ImageMinimumSize(std::size_t markerOffset)
{
    constexpr std::size_t kHeaderAndSum = IMAGE_HEADER_SIZE + 1;
    // A huge offset gives SIZE_MAX instead of wrapping round to a small minimum that almost every
    // size would meet. Offset 0 gives 68.
    if (markerOffset > SIZE_MAX - kHeaderAndSum) {
        return SIZE_MAX;
    }
    return markerOffset + kHeaderAndSum;
}

ImageWrite CheckImageLayout(const ImageLayout& layout)
{
    if (layout.size > IMAGE_MAX_FILE_SIZE) {
        return ImageWrite::SizeTooLarge;
    }
    if (layout.size < ImageMinimumSize(layout.markerOffset)) {
        return ImageWrite::SizeTooSmall;
    }
    if (!VersionFits(layout.version)) {
        return ImageWrite::VersionDoesNotFit;
    }
    if (layout.label.size() > IMAGE_LABEL_MAX_LENGTH) {
        return ImageWrite::LabelTooLong;
    }
    return ImageWrite::Ok;
}

ImageWrite MakeImage(const ImageLayout& layout, const ImageFiller& filler, std::vector<BYTE>& image)
{
    // Emptied before the checks, so a refused layout or a failed allocation leaves no old bytes
    // behind.
    image.clear();
    if (ImageWrite check = CheckImageLayout(layout); check != ImageWrite::Ok) {
        return check;
    }
    try {
        image.resize(layout.size);  // zero bytes
    } catch (const std::bad_alloc&) {
        return ImageWrite::NoMemory;
    }
    if (filler) {
        // Runs over the whole image in rising order, the header's and sum byte's places included,
        // so the filler's byte at an index does not depend on where the header goes.
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = filler(i);
        }
    }
    // Cannot be refused: the layout has been checked.
    PutImageHeader(image, layout.markerOffset, layout.version, layout.label);
    SealImageSum(image);
    return ImageWrite::Ok;
}

ImageFiller SeededImageFiller(unsigned seed)
{
    // The generator lives in the filler and moves on with each call, ignoring the index; the same
    // bytes come again only from a new filler with the same seed.
    return
        [random = std::mt19937(seed)](std::size_t) mutable { return static_cast<BYTE>(random()); };
}

ImageWrite PutImageHeader(std::span<BYTE> image, std::size_t markerOffset, ImageVersion version,
                          std::string_view label)
{
    if (image.size() < ImageMinimumSize(markerOffset)) {
        return ImageWrite::SizeTooSmall;
    }
    if (!VersionFits(version)) {
        return ImageWrite::VersionDoesNotFit;
    }
    if (label.size() > IMAGE_LABEL_MAX_LENGTH) {
        return ImageWrite::LabelTooLong;
    }
    // Blanks all 67 bytes first, so no filler digit can run on from a number; ReadHeaderNumber
    // stops at the space.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(markerOffset), IMAGE_HEADER_SIZE, ' ');
    PutText(image, markerOffset, IMAGE_MARKER);
    PutText(image, markerOffset + IMAGE_LABEL_OFFSET, label);
    // At most four digits each (checked above), so a space follows each inside its field.
    char number[16];
    std::snprintf(number, sizeof number, "%d", version.major);
    PutText(image, markerOffset + IMAGE_MAJOR_OFFSET, number);
    // Version 1 and 5 is stored as "1" and "05", which read back as 1 and 5.
    std::snprintf(number, sizeof number, "%02d", version.minor);
    PutText(image, markerOffset + IMAGE_MINOR_OFFSET, number);
    return ImageWrite::Ok;
}

// The text goes in as it is, digits or not, and may be longer than its field: it then runs over
// what follows, up to the sum byte.
ImageWrite PutImageHeaderNumber(std::span<BYTE> image, std::size_t markerOffset,
                                ImageNumberField field, std::string_view text)
{
    if (image.size() < ImageMinimumSize(markerOffset)) {
        return ImageWrite::TextOutsideImage;
    }
    const std::size_t at =
        markerOffset + (field == ImageNumberField::Major ? IMAGE_MAJOR_OFFSET : IMAGE_MINOR_OFFSET);
    // The header lies inside with a byte after it, so at least the field fits before the last
    // byte; the text must end before that byte too.
    if (text.size() > image.size() - 1 - at) {
        return ImageWrite::TextOutsideImage;
    }
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), kNumberFieldLength, ' ');
    PutText(image, at, text);
    return ImageWrite::Ok;
}

void SealImageSum(std::span<BYTE> image, BYTE sum)
{
    if (image.empty()) {
        return;
    }
    // Zeroed so that its old value does not count. If the other bytes sum to 0x12 and 0xFF is
    // wanted, the last becomes 0xED; the cast keeps the difference modulo 256.
    image.back() = 0;
    image.back() = static_cast<BYTE>(sum - ImageByteSum(image));
}

ImageWrite WriteImageFile(const std::filesystem::path& path, std::span<const BYTE> image)
{
    try {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        // Closing flushes what is still buffered, so a late write error shows in fail() below, as
        // does a failed open.
        out.close();
        return out.fail() ? ImageWrite::CannotWrite : ImageWrite::Ok;
    } catch (const std::bad_alloc&) {
        return ImageWrite::NoMemory;
    } catch (const std::ios_base::failure&) {
        return ImageWrite::CannotWrite;
    }
}

const char* DescribeImageWrite(ImageWrite result)
{
    switch (result) {
    case ImageWrite::Ok: return "written";
    case ImageWrite::SizeTooSmall:
        return "too small for the marker offset, the 67-byte header and the sum byte";
    case ImageWrite::SizeTooLarge: return "larger than 1000000 bytes";
    case ImageWrite::VersionDoesNotFit: return "a version number outside 0 to 9999";
    case ImageWrite::LabelTooLong: return "a label longer than 20 bytes";
    case ImageWrite::TextOutsideImage: return "a header number text that reaches the sum byte";
    case ImageWrite::NoMemory: return "no memory for the image";
    case ImageWrite::CannotWrite: return "the file cannot be written";
    }
    return "unknown";
}
