// Hexadecimal byte strings for tests.
#include "tests/support/hex_bytes.h"

#include <cctype>
#include <stdexcept>

namespace test {

namespace {

// Turns hexadecimal text into bytes. Hex skips spaces and joins two Nibble values per byte, so 1E
// gives 1 * 16 + 14 = 30; a non-hex character or a leftover digit throws std::invalid_argument.
int Nibble(char c)
{
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
        throw std::invalid_argument("not a hex digit");
    }
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
}

}  // namespace

std::vector<BYTE> Hex(std::string_view text)
{
    std::vector<BYTE> bytes;
    // -1 means no first digit is waiting; digits themselves are 0 to 15.
    int high = -1;
    for (char c : text) {
        if (c == ' ') {
            continue;
        }
        if (high < 0) {
            high = Nibble(c);
        } else {
            bytes.push_back(static_cast<BYTE>(high * 16 + Nibble(c)));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    return bytes;
}

std::vector<BYTE> WithZeros(std::vector<BYTE> bytes, std::size_t count)
{
    bytes.resize(bytes.size() + count, 0);
    return bytes;
}

}  // namespace test
