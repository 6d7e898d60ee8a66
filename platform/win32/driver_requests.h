// The four requests of the bus driver as a driver serves them: control codes and buffer
// layouts. Buffer fields are in host byte order, payloads and self-ID packets in bus order.
// The system declares the same layouts from its side (bus/bus_requests.h); a driver program
// speaks them over its socket, the kernel backend answers them in process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/win_types.h"

namespace platform::bus_driver {

constexpr DWORD IOCTL_ASYNC_READ = 0x22241C;
constexpr DWORD IOCTL_ASYNC_WRITE = 0x222420;
constexpr DWORD IOCTL_LOCAL_REQUEST = 0x222430;
constexpr DWORD IOCTL_GET_LOCAL_NODE_ID = 0x22243C;

// AsyncRequest: 40 + L bytes.
namespace async_request {
constexpr std::size_t DESTINATION_ID = 8;  // 16 bits: (bus << 6) | node
constexpr std::size_t ADR_HI = 12;         // 16 bits
constexpr std::size_t ADR_LO = 16;         // 32 bits
constexpr std::size_t LENGTH = 20;         // 32 bits: L
constexpr std::size_t GENERATION = 32;     // 32 bits; 0 means the current generation
constexpr std::size_t PAYLOAD = 36;        // L bytes, then an unused quadlet
constexpr std::size_t OVERHEAD = 40;
}  // namespace async_request

// The local request block.
namespace local_request {
constexpr std::size_t SUBCOMMAND = 4;
constexpr std::size_t MINIMUM_SIZE = 12;
constexpr DWORD UNIQUE_ID = 1;
constexpr DWORD READ_CSR = 6;
// Sub-command UNIQUE_ID: the local node's EUI-64, low half then high half.
constexpr std::size_t UNIQUE_ID_LOW = 12;
constexpr std::size_t UNIQUE_ID_HIGH = 16;
constexpr std::size_t UNIQUE_ID_SIZE = 20;
// Sub-command READ_CSR: a read of the local node's register space.
constexpr std::size_t CSR_ADR_HI = 12;  // 16 bits
constexpr std::size_t CSR_ADR_LO = 16;  // 32 bits
constexpr std::size_t CSR_LENGTH = 20;  // 32 bits
constexpr std::size_t CSR_DATA = 24;
}  // namespace local_request

// The topology map as READ_CSR answers it, offsets from local_request::CSR_DATA.
namespace topology_data {
constexpr std::size_t LENGTH_AND_CRC = 0;  // 32 bits
constexpr std::size_t GENERATION = 4;      // 32 bits: the bus generation of the map
constexpr std::size_t NODE_COUNT = 8;      // 16 bits
constexpr std::size_t SELF_ID_COUNT = 10;  // 16 bits
constexpr std::size_t SELF_IDS = 12;       // quadlets in bus order
}  // namespace topology_data

// GET_LOCAL_NODE_ID answers the local node ID, 16 bits.
constexpr std::size_t LOCAL_NODE_ID_SIZE = 2;

// Node IDs: the bus number in bits 15..6, the node number in bits 5..0.
constexpr WORD LOCAL_BUS_ID = 0x3FF;
constexpr WORD NODE_NUMBER_MASK = 0x3F;
constexpr unsigned NODE_NUMBER_BITS = 6;
constexpr WORD BROADCAST_NODE = 63;

// Registers of every node's CSR space.
constexpr std::uint64_t CONFIG_ROM_ADDRESS = 0xFFFF'F000'0400;
constexpr std::uint64_t TOPOLOGY_MAP_ADDRESS = 0xFFFF'F000'1000;

}  // namespace platform::bus_driver
