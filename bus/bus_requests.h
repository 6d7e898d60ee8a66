// Requests to the bus driver, byte for byte, and the quadlet transport that moves data between
// the PC and one 48-bit address of the current target node (g_CurrentNode).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "bus/node_record.h"
#include "platform/win32/win_types.h"

// A quadlet is 32 bits; on the bus and in payloads its most significant byte comes first.
constexpr DWORD QUADLET_SIZE = 4;

// --- Control codes: device type 0x22 (unknown), METHOD_BUFFERED, FILE_ANY_ACCESS -------------
constexpr DWORD IOCTL_BUS_ASYNC_READ = 0x22241C;         // function 0x907
constexpr DWORD IOCTL_BUS_ASYNC_WRITE = 0x222420;        // function 0x908
constexpr DWORD IOCTL_BUS_LOCAL_REQUEST = 0x222430;      // function 0x90C
constexpr DWORD IOCTL_BUS_GET_LOCAL_NODE_ID = 0x22243C;  // function 0x90F

// AsyncRequest: the buffer of IOCTL_BUS_ASYNC_READ and IOCTL_BUS_ASYNC_WRITE for a transfer of
// L payload bytes, L + OVERHEAD bytes in all, used as both input and output. Fields are in host
// byte order, the payload in bus byte order; every byte not listed is 0.
struct AsyncRequest {
    static constexpr std::size_t RESERVED_0 = 0;      // 32 bits: 0
    static constexpr std::size_t FLAG = 4;            // 32 bits: 1 on every request sent
    static constexpr std::size_t DESTINATION_ID = 8;  // 16 bits: (BusID << 6) | NodeID
    static constexpr std::size_t ADR_HI = 12;         // 16 bits
    static constexpr std::size_t ADR_LO = 16;         // 32 bits
    static constexpr std::size_t LENGTH = 20;         // 32 bits: L
    static constexpr std::size_t BLOCK_SIZE = 24;     // 32 bits: BLOCK_SIZE_VALUE
    static constexpr std::size_t RESERVED_28 = 28;    // 32 bits: 0
    static constexpr std::size_t GENERATION = 32;     // 32 bits: the bus generation
    static constexpr std::size_t PAYLOAD = 36;        // L bytes, then an unused quadlet
    static constexpr DWORD OVERHEAD = 40;
    static constexpr DWORD BLOCK_SIZE_VALUE = 512;
};

// The local request block of IOCTL_BUS_LOCAL_REQUEST.
struct LocalRequest {
    static constexpr std::size_t SUBCOMMAND = 4;        // 32 bits: LOCAL_REQ_
    static constexpr std::size_t PARAMETER_LENGTH = 8;  // 32 bits: bytes behind the first 16
    static constexpr DWORD HEADER_SIZE = 16;
    // Sub-command LOCAL_REQ_UNIQUE_ID: the local node's unique ID in the reply.
    static constexpr std::size_t UNIQUE_ID_LOW = 12;   // 32 bits
    static constexpr std::size_t UNIQUE_ID_HIGH = 16;  // 32 bits
    static constexpr DWORD UNIQUE_ID_SIZE = 24;
    // Sub-command LOCAL_REQ_READ_CSR: a read of the local node's register space.
    static constexpr std::size_t READ_ADR_HI = 12;   // 16 bits
    static constexpr std::size_t READ_ADR_PAD = 14;  // 16 bits: 0
    static constexpr std::size_t READ_ADR_LO = 16;   // 32 bits
    static constexpr std::size_t READ_LENGTH = 20;   // 32 bits
    static constexpr std::size_t READ_DATA = 24;     // READ_LENGTH bytes, then 8 unused bytes
};
constexpr DWORD LOCAL_REQ_UNIQUE_ID = 1;
constexpr DWORD LOCAL_REQ_READ_CSR = 6;

// The topology map read: 16140 bytes of the local node's register space at 0xFFFF_F000_1000
// in a buffer of 16172 bytes.
constexpr DWORD TOPOLOGY_MAP_BUFFER_SIZE = 16172;
constexpr DWORD TOPOLOGY_MAP_DATA_SIZE = 16140;
constexpr WORD TOPOLOGY_MAP_ADR_HI = 0xFFFF;
constexpr DWORD TOPOLOGY_MAP_ADR_LO = 0xF0001000;

// The topology map's data as the tool reads it, offsets from LocalRequest::READ_DATA.
struct TopologyMap {
    static constexpr std::size_t GENERATION = 4;      // 32 bits, host order
    static constexpr std::size_t NODE_COUNT = 8;      // 16 bits, host order
    static constexpr std::size_t SELF_ID_COUNT = 10;  // 16 bits, host order
    static constexpr std::size_t SELF_IDS = 12;       // one quadlet each, bus byte order
    // Self-ID quadlets that the data bytes can hold.
    static constexpr DWORD MAX_SELF_IDS = (TOPOLOGY_MAP_DATA_SIZE - SELF_IDS) / 4;
};

// The 2-byte buffer of IOCTL_BUS_GET_LOCAL_NODE_ID; the node number is in the low 6 bits of
// the reply's first byte.
constexpr DWORD LOCAL_NODE_ID_SIZE = 2;
constexpr BYTE NODE_NUMBER_MASK = 0x3F;
constexpr WORD NO_NODE_NUMBER = 0xFFFF;

// Configuration ROM addresses of a node.
constexpr WORD CSR_ADR_HI = 0xFFFF;
constexpr DWORD CONFIG_ROM_ADR_LO = 0xF0000400;      // first quadlet: info length first
constexpr DWORD UNIQUE_ID_HIGH_ADR_LO = 0xF000040C;  // bus information block, EUI-64 high
constexpr DWORD UNIQUE_ID_LOW_ADR_LO = 0xF0000410;   // and low half

// Transport retries: a write that the bus leaves unanswered is tried up to 6 times, 100 ms
// apart; a read is tried once.
constexpr DWORD WRITE_MAX_ATTEMPTS = 6;
constexpr DWORD WRITE_RETRY_DELAY_MS = 100;

// A zero-filled request buffer that lives for one operation. Allocated with calloc so that a
// failed allocation is a null buffer, never an exception.
struct RequestBufferFree {
    void operator()(BYTE* buffer) const { std::free(buffer); }
};
using RequestBuffer = std::unique_ptr<BYTE[], RequestBufferFree>;
RequestBuffer AllocateRequestBuffer(std::size_t size);

// --- Requests: each returns 0 or a system error code ------------------------------------------

// Opens a device path for synchronous reads and writes; INVALID_HANDLE_VALUE on failure, with
// the system error code in GetLastError.
HANDLE OpenAdapter(LPCSTR path);

// Writes offsets 0 to 35 of an AsyncRequest; the rest of the block is left as it is.
void FillAsyncRequest(BYTE* block, WORD nodeId, WORD busId, WORD adrHi, DWORD adrLo, DWORD length,
                      bool flag, DWORD generation);
// Send a filled block, L + 40 bytes with L taken from its LENGTH field.
DWORD AsyncRead(HANDLE handle, BYTE* block);
DWORD AsyncWrite(HANDLE handle, BYTE* block);

// The local node's unique ID; uniqueId is written only on success.
DWORD GetLocalUniqueID(HANDLE handle, ULONGLONG* uniqueId);
// Reads the topology map into a zero-filled buffer of TOPOLOGY_MAP_BUFFER_SIZE bytes.
DWORD ReadTopologyMap(HANDLE handle, BYTE* buffer);
// The local node number; NO_NODE_NUMBER on failure.
DWORD GetLocalNodeNumber(HANDLE handle, WORD* nodeNumber);
// A remote node's unique ID from its bus information block, read with generation 0;
// uniqueId is written only on success. ERROR_NOT_ENOUGH_MEMORY when a buffer cannot be had.
DWORD ReadUniqueID(HANDLE handle, WORD nodeId, WORD busId, ULONGLONG* uniqueId);

// --- Transport to g_CurrentNode: true on success -----------------------------------------------
// Every failed attempt leaves one trace line in the debugger output.

// count quadlets from the target into values, converted to host values. One attempt; on
// failure values are left as they were.
bool ReadQuadlets(HANDLE handle, DWORD count, DWORD* values, WORD adrHi, DWORD adrLo);
// count host values to the target, each most significant byte first. Retried on
// ERROR_SEM_TIMEOUT.
bool WriteQuadlets(HANDLE handle, DWORD count, const DWORD* values, WORD adrHi, DWORD adrLo);
// size bytes to the target, unchanged and in their order. Retried on ERROR_SEM_TIMEOUT.
bool WriteBytes(HANDLE handle, DWORD size, const BYTE* bytes, WORD adrHi, DWORD adrLo);
