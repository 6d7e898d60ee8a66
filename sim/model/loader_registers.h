// The target device's firmware loader as the bus sees it: register addresses, opcodes, the
// parameter blocks, the image descriptor, and the status values this device answers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

constexpr std::uint64_t kLoaderBase = 0xFFFF'E010'0000;
constexpr std::uint32_t kLoaderCommandOffset = 0x04;  // bit 31 execute, bits 30..0 opcode
constexpr std::uint32_t kLoaderStatusOffset = 0x08;
constexpr std::uint32_t kLoaderParamsOffset = 0x2C;
constexpr std::uint32_t kLoaderParamsSize = 1024;  // holds the 520-byte upload block and more
constexpr std::uint32_t kLoaderRegionSize = kLoaderParamsOffset + kLoaderParamsSize;
constexpr std::uint32_t kLoaderExecute = 0x8000'0000;

enum LoaderOpcode : std::uint32_t {
    LOADER_OP_READ_DESCRIPTOR = 0,
    LOADER_OP_DELETE_IMAGE = 1,
    LOADER_OP_CREATE_IMAGE = 2,
    LOADER_OP_UPLOAD_BLOCK = 3,
    LOADER_OP_UPLOAD_SUM = 4,
};

// Short names, as the log and the fault rules spell them.
std::string_view LoaderOpcodeName(std::uint32_t opcode);
std::optional<std::uint32_t> LoaderOpcodeFromName(std::string_view name);

// Status values of this device's loader.
constexpr std::uint32_t kLoaderStatusOk = 0;
constexpr std::uint32_t kLoaderStatusUnknownOpcode = 0x01;
constexpr std::uint32_t kLoaderStatusBadParameter = 0x02;  // offset, length or name out of range
constexpr std::uint32_t kLoaderStatusNoImage = 0x03;       // no image at that index or name
constexpr std::uint32_t kLoaderStatusImageExists = 0x04;
constexpr std::uint32_t kLoaderStatusFlashFull = 0x05;
// What a scripted failure answers by default.
constexpr std::uint32_t kLoaderStatusFlashError = 0x10;

// Parameter blocks, byte offsets from the parameter area; every field is a quadlet.
namespace loader_params {
constexpr std::size_t kIndex = 0;  // read descriptor
constexpr std::size_t kDeleteName = 0;
constexpr std::size_t kCreateLength = 0;
constexpr std::size_t kCreateValue1 = 4;
constexpr std::size_t kCreateValue2 = 8;
constexpr std::size_t kCreateName = 12;
constexpr std::size_t kUploadOffset = 0;
constexpr std::size_t kUploadLength = 4;
constexpr std::size_t kUploadData = 8;
constexpr std::size_t kSumLength = 0;
constexpr std::size_t kSumResult = 0;
constexpr std::size_t kNameFieldSize = 16;  // 15 characters and the terminating NUL
}  // namespace loader_params

// The 184-byte image descriptor; quadlet fields, name packed four characters to a quadlet.
namespace image_descriptor {
constexpr std::size_t kSize = 184;
constexpr std::size_t kName = 0;
constexpr std::size_t kLength = 16;
constexpr std::size_t kValue1 = 20;
constexpr std::size_t kValue2 = 24;
constexpr std::size_t kMajor = 44;
constexpr std::size_t kMinor = 48;
}  // namespace image_descriptor

constexpr std::size_t kMaxFlashImages = 32;
constexpr std::size_t kUploadBufferSize = 1024 * 1024;

}  // namespace sim
