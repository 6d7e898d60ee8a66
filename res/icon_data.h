// Bytes of the PNG images of icon 129, generated at build time from res/icon-*.png.
#pragma once

#include <cstddef>

namespace res {
extern const unsigned char kIcon16Png[];
extern const std::size_t kIcon16PngSize;
extern const unsigned char kIcon32Png[];
extern const std::size_t kIcon32PngSize;
extern const unsigned char kIcon48Png[];
extern const std::size_t kIcon48PngSize;
}  // namespace res
