// Writes valid firmware image files: filler, the 67-byte header with the marker and the version
// at a marker offset, and a last byte that makes the whole byte sum 0xFF. For tests, the same
// pieces make deliberately odd images: a header number of any text, a header cut short by
// cutting a valid image, a byte sum other than 0xFF. Every refusal is a result; nothing throws.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "image/image_file.h"

// Each version number gets at most four digits, so that a space follows it inside its field:
// the major number's field is offsets 57 to 61, the minor number's 62 to 66.
inline constexpr int IMAGE_VERSION_NUMBER_MAX = 9999;
// Where a label may stand: after the marker and one space, up to the major number's field. The
// header's bytes outside the marker and the numbers are not interpreted.
inline constexpr std::size_t IMAGE_LABEL_OFFSET = IMAGE_MARKER_LENGTH + 1;
inline constexpr std::size_t IMAGE_LABEL_MAX_LENGTH = IMAGE_MAJOR_OFFSET - IMAGE_LABEL_OFFSET;
// What ieee1394-fw-image writes unless told otherwise: its label, the marker's offset, and the
// seed of its filler (SeededImageFiller).
inline constexpr char IMAGE_LABEL[] = "IEEE1394 FIRMWARE";
inline constexpr std::size_t IMAGE_DEFAULT_MARKER_OFFSET = 256;
inline constexpr unsigned IMAGE_DEFAULT_SEED = 1;

// Why an image was or was not written.
enum class ImageWrite {
    Ok,
    SizeTooSmall,       // fewer bytes than marker offset + 67 header bytes + the sum byte
    SizeTooLarge,       // over IMAGE_MAX_FILE_SIZE
    VersionDoesNotFit,  // a number outside 0 to IMAGE_VERSION_NUMBER_MAX
    LabelTooLong,       // over IMAGE_LABEL_MAX_LENGTH bytes
    TextOutsideImage,   // a header number text that would reach the sum byte or beyond
    NoMemory,
    CannotWrite,
};

struct ImageLayout {
    std::size_t size = 0;          // of the whole file, the sum byte included
    std::size_t markerOffset = 0;  // where the header starts
    ImageVersion version;          // major as "%d" at offset 57, minor as "%02d" at 62
    std::string_view label;        // at IMAGE_LABEL_OFFSET; empty: spaces
};

// The byte at each index of the image before the header and the sum byte are written over it;
// called once per byte, in order from the first, so a generator may stand behind it. An empty
// filler gives zero bytes.
using ImageFiller = std::function<BYTE(std::size_t index)>;

// The smallest size that holds the header at markerOffset and the sum byte after it; the
// largest size_t when that does not fit in one.
std::size_t ImageMinimumSize(std::size_t markerOffset);
// Whether MakeImage would write the image: size first, then version, then label.
ImageWrite CheckImageLayout(const ImageLayout& layout);
// A valid image: the filler's bytes, the header, and the last byte set so that all bytes add up
// to IMAGE_BYTE_SUM. On any refusal image is left empty.
ImageWrite MakeImage(const ImageLayout& layout, const ImageFiller& filler,
                     std::vector<BYTE>& image);
// The payload of ieee1394-fw-image: the low byte of each output of std::mt19937(seed).
ImageFiller SeededImageFiller(unsigned seed);

// --- Pieces, for images that a test needs odd ------------------------------------------------
// Writes the 67 header bytes at markerOffset (spaces but for marker, label and numbers) into
// image, which may be of any size that holds the header and a byte after it. Does not touch the
// sum: seal it afterwards.
ImageWrite PutImageHeader(std::span<BYTE> image, std::size_t markerOffset, ImageVersion version,
                          std::string_view label = {});

enum class ImageNumberField { Major, Minor };
// Replaces the text of one version number in the header at markerOffset: the field (five bytes)
// becomes spaces, then text is written from its start. Any text is taken (a sign, white space,
// letters, more digits than the field holds: it then runs on into what follows) as long as the
// header lies inside image and the text ends before image's last byte. Does not touch the sum.
ImageWrite PutImageHeaderNumber(std::span<BYTE> image, std::size_t markerOffset,
                                ImageNumberField field, std::string_view text);
// Sets the last byte so that all bytes add up to sum (mod 256). An empty image is left as it is.
void SealImageSum(std::span<BYTE> image, BYTE sum = IMAGE_BYTE_SUM);

// --- Files ---------------------------------------------------------------------------------------
// Writes the bytes as the whole file at path (created or truncated); CannotWrite when any of it
// fails.
ImageWrite WriteImageFile(const std::filesystem::path& path, std::span<const BYTE> image);

// A short English reason for a write result, for tools and test messages.
const char* DescribeImageWrite(ImageWrite result);
