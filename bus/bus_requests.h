// Requests to the bus driver, byte for byte, and the quadlet transport that moves data between
// the PC and one 48-bit address of the current target node (g_CurrentNode). The requests'
// codes and layouts are the driver's own (platform/win32/bus_driver.h).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "bus/node_record.h"
#include "platform/win32/bus_driver.h"
#include "platform/win32/win_types.h"

// The node number GetLocalNodeNumber gives when the driver could not tell it.
constexpr WORD NO_NODE_NUMBER = 0xFFFF;

// Transport retries: a write that the bus leaves unanswered, or that the bus refused before the
// node carried it out, is tried up to 6 times, 100 ms apart; a read is tried once.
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

// Writes offsets 0 to 35 of an AsyncRequest; the rest of the block is left as it is. Generation
// 0 carries no generation check: the driver sends the request at the bus's current generation,
// whichever that is when it serves the request, so it is never refused as stale.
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

// The write statuses the transport tries again on: ERROR_SEM_TIMEOUT, no answer, where the write
// may or may not have been carried out; and ERROR_RETRY, refused before the node carried it out.
// A write that must not be carried out twice cannot be sent again blindly on the first.
bool IsRetriedWriteStatus(DWORD status);
// Every failed attempt leaves one trace line in the debugger output.

// count quadlets from the target into values, converted to host values. One attempt; on
// failure values are left as they were.
bool ReadQuadlets(HANDLE handle, DWORD count, DWORD* values, WORD adrHi, DWORD adrLo);
// count host values to the target, each most significant byte first. Retried on the statuses
// of IsRetriedWriteStatus.
bool WriteQuadlets(HANDLE handle, DWORD count, const DWORD* values, WORD adrHi, DWORD adrLo);
// One attempt of WriteQuadlets, for a write that must not be carried out twice: its status, 0 on
// success, with the trace line of a failure. The caller decides what follows an attempt that
// may have been carried out (IsRetriedWriteStatus).
DWORD WriteQuadletsOnce(HANDLE handle, DWORD count, const DWORD* values, WORD adrHi, DWORD adrLo);
// size bytes to the target, unchanged and in their order. Retried as WriteQuadlets.
bool WriteBytes(HANDLE handle, DWORD size, const BYTE* bytes, WORD adrHi, DWORD adrLo);
