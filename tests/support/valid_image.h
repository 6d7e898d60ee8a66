// The valid firmware images that the window and end-to-end tests put in the working folder.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/win32/win_types.h"

namespace test {

// A valid image of the given size whose header carries the version, made by the image writer
// with the marker at 100 (at 0 in images of up to 200 bytes). A size that the writer refuses
// gives an image wrong in that alone: one over IMAGE_MAX_FILE_SIZE is a valid image grown by
// filler, one too small for the header and the sum byte a valid image cut short; either with
// its byte sum sealed again.
std::vector<BYTE> ValidImage(std::size_t size, int major, int minor);

}  // namespace test
