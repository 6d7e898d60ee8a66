// Valid images, and the nearest thing to one at sizes the image writer refuses.
#include "tests/support/valid_image.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "image/image_writer.h"

namespace test {
namespace {

constexpr std::size_t kLargestMarkerAtZero = 200;
constexpr std::size_t kMarkerOffset = 100;

BYTE Filler(std::size_t i) { return static_cast<BYTE>((i * 7 + 3) & 0x7F); }

}  // namespace

std::vector<BYTE> ValidImage(std::size_t size, int major, int minor)
{
    const std::size_t at = size > kLargestMarkerAtZero ? kMarkerOffset : 0;
    // The size the writer makes nearest to the one asked for; a different one is cut or grown
    // to size afterwards, with the sum sealed again.
    const std::size_t made =
        std::clamp(size, ImageMinimumSize(at), std::size_t{IMAGE_MAX_FILE_SIZE});
    std::vector<BYTE> bytes;
    const ImageWrite result = MakeImage({made, at, {major, minor}, {}}, Filler, bytes);
    EXPECT_EQ(result, ImageWrite::Ok) << DescribeImageWrite(result);
    if (result != ImageWrite::Ok || made == size) {
        return bytes;
    }
    bytes.resize(size);
    for (std::size_t i = made; i < size; ++i) {
        bytes[i] = Filler(i);
    }
    SealImageSum(bytes);
    return bytes;
}

}  // namespace test
