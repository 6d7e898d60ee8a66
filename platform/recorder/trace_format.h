// The recording format as the recorder writes it (docs/driver-protocol.md, "Recordings"): the
// name and version its first line gives, and how a line's fields are written. The simulator
// declares the same format on its own (sim/trace/trace_format.h), from the document alone, so
// that a misreading of the document on either side shows when one replays the other's
// recording.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/win32/win_types.h"

namespace platform {

// The first line of every recording names the format and its version; a reader refuses a
// version newer than its own.
constexpr const char* TRACE_FORMAT = "ieee1394-bus-trace";
constexpr int TRACE_FORMAT_VERSION = 1;

// A buffer ("in", "out"): lower-case hexadecimal without the zero bytes at its end. The line's
// "n" gives the whole length, and a topology map or a read's input is mostly zeros.
inline std::string TrimmedHex(const BYTE* bytes, std::size_t size)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    while (size > 0 && bytes[size - 1] == 0) {
        --size;
    }
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

// A control code ("code"): "0x" and upper-case hexadecimal digits, as "0x22241C".
inline std::string ControlCodeText(DWORD code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
    return text;
}

}  // namespace platform
