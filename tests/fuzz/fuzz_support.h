// What the fuzz targets share: a failed property ends the run at once (libFuzzer then keeps
// the input), the platform is made quiet and fast for millions of inputs, and an input of any
// length is read as a fixed layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32/testing/kernel_test_hooks.h"
#include "platform/win32/win_types.h"

// The entry point every fuzz target defines; libFuzzer, or the corpus replay of the ordinary
// test suite, calls it once per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Aborts with the property's text when it does not hold, so that the fuzzer records the input
// as a crash and a replay of it fails.
void Check(bool holds, const char* property);

// Installs, once per process, a manual clock (every Sleep returns at once and advances the
// clock, so time-outs and pauses cost nothing) and a debugger output that drops the trace
// lines of failed requests. Returns the clock, whose sleep total a target may bound.
platform::testing::ManualClock& QuietPlatform();

// The input padded with zero bytes, or cut, to exactly size bytes: every field of a layout is
// present whatever the fuzzer hands over.
std::vector<BYTE> Padded(const std::uint8_t* data, std::size_t size, std::size_t layoutSize);

}  // namespace fuzz
