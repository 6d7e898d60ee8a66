// The bus driver's interface, as a driver's SDK ships it: the four control codes, the buffer
// layouts of their requests, the fields of a node ID and the CSR addresses the requests name.
// The system sends these requests (bus/bus_requests.h); the socket backend carries them to a
// driver program (docs/driver-protocol.md) and the FireWire backend answers them in process,
// so that every side reads the same bytes from the same declaration. Fields are in host byte
// order (little-endian), payloads and self-ID packets in bus order (most significant byte
// first); every byte a layout does not name is 0.
#pragma once

#include <cstddef>

#include "platform/win32/win_types.h"

// A quadlet is 32 bits; on the bus and in payloads its most significant byte comes first.
constexpr DWORD QUADLET_SIZE = 4;

// --- Control codes: device type 0x22 (unknown), METHOD_BUFFERED, FILE_ANY_ACCESS -------------
constexpr DWORD IOCTL_BUS_ASYNC_READ = 0x22241C;         // function 0x907
constexpr DWORD IOCTL_BUS_ASYNC_WRITE = 0x222420;        // function 0x908
constexpr DWORD IOCTL_BUS_LOCAL_REQUEST = 0x222430;      // function 0x90C
constexpr DWORD IOCTL_BUS_GET_LOCAL_NODE_ID = 0x22243C;  // function 0x90F

// AsyncRequest: the buffer of IOCTL_BUS_ASYNC_READ and IOCTL_BUS_ASYNC_WRITE for a transfer of
// L payload bytes, L + OVERHEAD bytes in all, used as both input and output.
//
// Generation 0 carries no generation check: the driver sends the request at the bus's current
// generation, whichever that is when it serves the request, so it is never refused as stale.
// Any other generation is sent as it is, and fails with ERROR_BUS_RESET once the bus has moved
// on from it.
struct AsyncRequest {
    static constexpr std::size_t RESERVED_0 = 0;      // 32 bits: 0
    static constexpr std::size_t FLAG = 4;            // 32 bits: 1 on every request sent
    static constexpr std::size_t DESTINATION_ID = 8;  // 16 bits: (BusID << 6) | NodeID
    static constexpr std::size_t ADR_HI = 12;         // 16 bits
    static constexpr std::size_t ADR_LO = 16;         // 32 bits
    static constexpr std::size_t LENGTH = 20;         // 32 bits: L
    static constexpr std::size_t BLOCK_SIZE = 24;     // 32 bits: BLOCK_SIZE_VALUE
    static constexpr std::size_t RESERVED_28 = 28;    // 32 bits: 0
    static constexpr std::size_t GENERATION = 32;     // 32 bits: the bus generation, or 0
    static constexpr std::size_t PAYLOAD = 36;        // L bytes, then an unused quadlet
    static constexpr DWORD OVERHEAD = 40;
    static constexpr DWORD BLOCK_SIZE_VALUE = 512;
};

// The local request block of IOCTL_BUS_LOCAL_REQUEST.
struct LocalRequest {
    static constexpr std::size_t SUBCOMMAND = 4;        // 32 bits: LOCAL_REQ_
    static constexpr std::size_t PARAMETER_LENGTH = 8;  // 32 bits: bytes behind the first 16
    static constexpr DWORD HEADER_SIZE = 16;
    // The least a driver reads a request from: the sub-command and the parameter length.
    static constexpr std::size_t MINIMUM_SIZE = PARAMETER_LENGTH + 4;
    // Sub-command LOCAL_REQ_UNIQUE_ID: the local node's unique ID in the reply, in a buffer of
    // UNIQUE_ID_SIZE bytes; a driver answers any buffer that reaches to the high half's end.
    static constexpr std::size_t UNIQUE_ID_LOW = 12;   // 32 bits
    static constexpr std::size_t UNIQUE_ID_HIGH = 16;  // 32 bits
    static constexpr DWORD UNIQUE_ID_SIZE = 24;
    static constexpr std::size_t UNIQUE_ID_MINIMUM_SIZE = UNIQUE_ID_HIGH + 4;
    // Sub-command LOCAL_REQ_READ_CSR: a read of the local node's register space.
    static constexpr std::size_t READ_ADR_HI = 12;   // 16 bits
    static constexpr std::size_t READ_ADR_PAD = 14;  // 16 bits: 0
    static constexpr std::size_t READ_ADR_LO = 16;   // 32 bits
    static constexpr std::size_t READ_LENGTH = 20;   // 32 bits
    static constexpr std::size_t READ_DATA = 24;     // READ_LENGTH bytes, then 8 unused bytes
};
constexpr DWORD LOCAL_REQ_UNIQUE_ID = 1;
constexpr DWORD LOCAL_REQ_READ_CSR = 6;

// --- Node IDs: the bus number in bits 15..6, the node number in bits 5..0 --------------------
// The bus number that means "the bus on which the adapter itself sits"; the only one used.
constexpr WORD LOCAL_BUS_ID = 0x3FF;
constexpr unsigned NODE_NUMBER_BITS = 6;
constexpr BYTE NODE_NUMBER_MASK = 0x3F;
constexpr WORD BROADCAST_NODE = 63;

// The 2-byte buffer of IOCTL_BUS_GET_LOCAL_NODE_ID: the local node's ID, whose node number is
// in the low 6 bits of the first byte.
constexpr DWORD LOCAL_NODE_ID_SIZE = 2;

// --- CSR addresses: AdrHi and AdrLo of every node's register space ---------------------------
constexpr WORD CSR_ADR_HI = 0xFFFF;
constexpr DWORD CONFIG_ROM_ADR_LO = 0xF0000400;      // first quadlet: info length first
constexpr DWORD UNIQUE_ID_HIGH_ADR_LO = 0xF000040C;  // bus information block, EUI-64 high
constexpr DWORD UNIQUE_ID_LOW_ADR_LO = 0xF0000410;   // and low half
constexpr WORD TOPOLOGY_MAP_ADR_HI = CSR_ADR_HI;
constexpr DWORD TOPOLOGY_MAP_ADR_LO = 0xF0001000;
// The same addresses as the 48 bits a transaction names.
constexpr ULONGLONG CONFIG_ROM_ADDRESS = (ULONGLONG{CSR_ADR_HI} << 32) | CONFIG_ROM_ADR_LO;
constexpr ULONGLONG TOPOLOGY_MAP_ADDRESS =
    (ULONGLONG{TOPOLOGY_MAP_ADR_HI} << 32) | TOPOLOGY_MAP_ADR_LO;

// --- The topology map, read with LOCAL_REQ_READ_CSR ------------------------------------------
// The system reads 16140 bytes at TOPOLOGY_MAP_ADR_LO in a buffer of 16172 bytes.
constexpr DWORD TOPOLOGY_MAP_BUFFER_SIZE = 16172;
constexpr DWORD TOPOLOGY_MAP_DATA_SIZE = 16140;
static_assert(TOPOLOGY_MAP_BUFFER_SIZE == LocalRequest::READ_DATA + TOPOLOGY_MAP_DATA_SIZE + 8,
              "the map's data, then the read's 8 unused bytes");

// The topology map's data as the driver answers it, offsets from LocalRequest::READ_DATA. The
// generation is the bus generation the map was read at.
struct TopologyMap {
    static constexpr std::size_t LENGTH_AND_CRC = 0;  // 32 bits, host order
    static constexpr std::size_t GENERATION = 4;      // 32 bits, host order
    static constexpr std::size_t NODE_COUNT = 8;      // 16 bits, host order
    static constexpr std::size_t SELF_ID_COUNT = 10;  // 16 bits, host order
    static constexpr std::size_t SELF_IDS = 12;       // one quadlet each, bus byte order
    // Self-ID quadlets that the data bytes can hold.
    static constexpr DWORD MAX_SELF_IDS = (TOPOLOGY_MAP_DATA_SIZE - SELF_IDS) / QUADLET_SIZE;
};
