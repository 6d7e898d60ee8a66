// The recording format of the driver protocol (docs/driver-protocol.md, "Recordings"): JSON
// lines, the first naming the format and its version, then listings, opens, closes, requests
// and events, and how their fields are written. The simulator's log writes it; --replay and
// scrub read it. Declared here from the document alone, not taken from the updater's recorder:
// a misreading of the document on either side then shows when one replays the other's
// recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr const char* kTraceFormat = "ieee1394-bus-trace";
// The version this program writes and the newest it reads.
constexpr int kTraceFormatVersion = 1;

// Limits the reader enforces where a recording enters. An update of a 1 MiB image takes about
// 10,000 requests; a line holds at most two 1 MiB buffers in hexadecimal. A file is refused by
// its size before it is read: its lines are kept parsed, at several times their size in memory.
constexpr std::size_t kMaxTraceFileSize = 256u * 1024 * 1024;
constexpr const char* kMaxTraceFileSizeWhy =
    "a whole update of the largest image records about 5 MiB, and a recording's lines are kept "
    "parsed, at several times their size in memory";
constexpr std::size_t kMaxTraceLines = 1'000'000;
// The interfaces a replay publishes; the updater opens at most 8 adapters.
constexpr std::size_t kMaxTraceInterfaces = 64;
// Paths of one listing (a registry class directory is read up to 1024 entries).
constexpr std::size_t kMaxListedPaths = 1024;

// A hexadecimal digit of either case, or -1.
inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A buffer ("in", "out"): lower-case hexadecimal without the zero bytes at its end; the line's
// "n" gives the whole length.
inline std::string TrimmedHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::size_t size = bytes.size();
    while (size > 0 && bytes[size - 1] == 0) {
        --size;
    }
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// The `length` bytes of a buffer written as TrimmedHex writes it (digits of either case), the
// zero bytes at its end put back; false when the text is not pairs of hexadecimal digits or
// holds more than `length` bytes.
inline bool DecodeTrimmedHex(std::string_view text, std::size_t length,
                             std::vector<std::uint8_t>& bytes)
{
    if (text.size() % 2 != 0 || text.size() / 2 > length) {
        return false;
    }
    bytes.assign(length, 0);
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        const int high = HexDigitValue(text[2 * i]);
        const int low = HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return true;
}

// A control code ("code"): "0x" and upper-case hexadecimal digits, as "0x22241C". A reader
// takes any number written as "0x" and hexadecimal digits.
inline std::string ControlCodeText(std::uint32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
    return text;
}

}  // namespace sim
