// Test helper: a byte string written as hexadecimal pairs, spaces allowed anywhere.
#pragma once

#include <string_view>
#include <vector>

#include "platform/win32/win_types.h"

namespace test {

std::vector<BYTE> Hex(std::string_view text);
// The bytes followed by count zero bytes.
std::vector<BYTE> WithZeros(std::vector<BYTE> bytes, std::size_t count);

}  // namespace test
