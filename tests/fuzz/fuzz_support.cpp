// The fuzz targets' shared helpers.
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

void Check(bool holds, const char* property)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz property violated: %s\n", property);
        std::abort();
    }
}

platform::testing::ManualClock& QuietPlatform()
{
    // The initialiser runs on the first call only, so later calls skip the hooks and return the
    // same clock, which nothing here resets between inputs.
    static platform::testing::ManualClock* clock = [] {
        auto* manual =
            new platform::testing::ManualClock;  // lives until exit, as the hooks point at it
        platform::testing::SetClockHooks(manual);
        platform::testing::SetDebugOutputHook([](const std::string&) {});
        return manual;
    }();
    return *clock;
}

std::vector<BYTE> Padded(const std::uint8_t* data, std::size_t size, std::size_t layoutSize)
{
    std::vector<BYTE> bytes(layoutSize, 0);
    // With a layout of 13 bytes, an input of 5 leaves bytes 5 to 12 zero, and one of 20 loses its
    // last 7.
    std::copy_n(data, std::min(size, layoutSize), bytes.begin());
    return bytes;
}

}  // namespace fuzz
