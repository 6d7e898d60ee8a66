// The driver protocol as the simulator speaks it: message framing on the socket, the control
// codes, the request buffer layouts, and the system error codes it answers with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Framing: request = control code, length n, n bytes; response = status, length m, m bytes.
// All header fields are unsigned 32-bit little-endian.
constexpr std::size_t kMessageHeaderSize = 8;
constexpr std::size_t kHeaderCodeOffset = 0;    // control code, or status in a response
constexpr std::size_t kHeaderLengthOffset = 4;  // n or m
constexpr std::uint32_t kMaxRequestLength = 1024 * 1024;

// Control codes.
constexpr std::uint32_t IOCTL_BUS_ASYNC_READ = 0x22241C;
constexpr std::uint32_t IOCTL_BUS_ASYNC_WRITE = 0x222420;
constexpr std::uint32_t IOCTL_BUS_LOCAL_REQUEST = 0x222430;
constexpr std::uint32_t IOCTL_BUS_GET_LOCAL_NODE_ID = 0x22243C;

// AsyncRequest: 40 + L bytes; the payload travels in bus byte order. Generation 0 carries no
// generation check: the driver sends the request at the bus's current generation, whichever
// that is when it serves the request, so it is never refused as stale.
namespace async_request {
constexpr std::size_t kDestinationId = 8;  // 16-bit: (bus << 6) | node
constexpr std::size_t kAdrHi = 12;         // 16-bit
constexpr std::size_t kAdrLo = 16;         // 32-bit
constexpr std::size_t kLength = 20;        // 32-bit payload length L
constexpr std::size_t kGeneration = 32;    // 32-bit; 0: no generation check
constexpr std::size_t kPayload = 36;
constexpr std::size_t kOverhead = 40;  // header plus the unused trailing quadlet
}  // namespace async_request

// Local request block: sub-command at 4, parameters and results from 12.
namespace local_request {
constexpr std::size_t kSubCommand = 4;
constexpr std::size_t kMinimumSize = 12;
constexpr std::uint32_t kUniqueId = 1;  // LOCAL_REQ_UNIQUE_ID
constexpr std::uint32_t kReadCsr = 6;   // LOCAL_REQ_READ_CSR
// Sub-command 1: the local unique ID, low half then high half.
constexpr std::size_t kUniqueIdLow = 12;
constexpr std::size_t kUniqueIdHigh = 16;
constexpr std::size_t kUniqueIdSize = 20;
// Sub-command 6: a read of the local node's CSR space.
constexpr std::size_t kCsrAdrHi = 12;   // 16-bit
constexpr std::size_t kCsrAdrLo = 16;   // 32-bit
constexpr std::size_t kCsrLength = 20;  // 32-bit byte count
constexpr std::size_t kCsrData = 24;
}  // namespace local_request

// IOCTL_BUS_GET_LOCAL_NODE_ID answers the 16-bit node ID, little-endian.
constexpr std::size_t kLocalNodeIdSize = 2;

// Bus numbers: requests address the local bus.
constexpr std::uint16_t kLocalBusId = 0x3FF;
constexpr std::uint16_t kBroadcastNode = 63;

// System error codes the simulator answers with.
constexpr std::uint32_t kStatusSuccess = 0;
constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;    // unknown control code or sub-command
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;  // malformed, short or oversized buffer
constexpr std::uint32_t ERROR_SEM_TIMEOUT = 121;       // no node answered
// A request whose non-zero generation is no longer the bus's current one.
constexpr std::uint32_t kErrorStaleGeneration = 1111;  // ERROR_BUS_RESET
// An address the node does not implement (outside every region it maps).
constexpr std::uint32_t kErrorAddressUnmapped = 487;  // ERROR_INVALID_ADDRESS
// A write to an address the node maps read-only.
constexpr std::uint32_t kErrorReadOnly = 19;  // ERROR_WRITE_PROTECT

}  // namespace sim
