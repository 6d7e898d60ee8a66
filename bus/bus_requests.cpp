// Requests to the bus driver and the quadlet transport to the current target node.
#include "bus/bus_requests.h"

#include <cstdio>
#include <cstring>

#include "bus/byte_fields.h"
#include "platform/win32/device_io.h"
#include "platform/win32/kernel.h"

// Holds the node that the transport functions address: ReadQuadlets, WriteQuadlets,
// WriteQuadletsOnce and WriteBytes take BusID, NodeID and Gene from here, but the handle from
// their argument. It must therefore be filled before any of them is called. The request functions
// below, ReadUniqueID among them, take their addressing as arguments and do not look at it.
NodeRecord g_CurrentNode;

namespace {

// One device-control request with the buffer as both input and output.
DWORD SendRequest(HANDLE handle, DWORD code, BYTE* buffer, DWORD size)
{
    DWORD returned = 0;
    if (!DeviceIoControl(handle, code, buffer, size, buffer, size, &returned, nullptr)) {
        // Read straight after the failed call, since a later system call could replace the
        // thread's last error.
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

// The buffer size of an AsyncRequest with L payload bytes, or 0 when it exceeds the 32 bits
// that a request length has.
DWORD AsyncRequestSize(ULONGLONG payloadLength)
{
    // Added in 64 bits so that the sum cannot wrap: a payload of 0xFFFFFFD8 plus 40 is
    // 0x100000000, which gives 0, while 0xFFFFFFD7 still fits.
    const ULONGLONG size = payloadLength + AsyncRequest::OVERHEAD;
    return size > 0xFFFFFFFFu ? 0 : static_cast<DWORD>(size);
}

// Takes the buffer size from the block's own LENGTH field, so FillAsyncRequest has to run first
// and the block must really hold that many payload bytes. A quadlet read has LENGTH 4 and is sent
// as 44 bytes.
DWORD SendAsyncRequest(HANDLE handle, DWORD code, BYTE* block)
{
    const DWORD size = AsyncRequestSize(LoadLe32(block + AsyncRequest::LENGTH));
    if (size == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return SendRequest(handle, code, block, size);
}

BYTE* PayloadQuadlet(BYTE* block, DWORD index)
{
    // The offset is computed in size_t, not in 32 bits; index 3 lies 12 bytes into the payload.
    return block + AsyncRequest::PAYLOAD + std::size_t{QUADLET_SIZE} * index;
}

void TraceWriteFailure(DWORD status)
{
    // Long enough for the longest line: 21 characters of text, 11 for the lowest int, the newline
    // and the terminator make 34.
    char line[48];
    std::snprintf(line, sizeof line, "ERROR:AsyncWrite:sts=%d\n", static_cast<int>(status));
    OutputDebugStringA(line);
}

void TraceReadFailure(DWORD status)
{
    char line[48];
    std::snprintf(line, sizeof line, "ERROR:AsyncRead:sts=%d\n", static_cast<int>(status));
    OutputDebugStringA(line);
}

// The zero-filled AsyncRequest of a transfer of L payload bytes; null, so that the transport
// fails without sending, when the caller's data is missing, when L + 40 exceeds the 32 bits
// of a request length, or when memory is short.
RequestBuffer AllocateTransfer(ULONGLONG payloadLength, bool haveData)
{
    const DWORD size = AsyncRequestSize(payloadLength);
    if (!haveData || size == 0) {
        return nullptr;
    }
    return AllocateRequestBuffer(size);
}

// The part of g_CurrentNode that addresses a request, read once at the start of a call.
struct Target {
    WORD busId;
    WORD nodeId;
    DWORD generation;
};

// The initializers follow the order of Target's members, so reordering the struct means reordering
// them too.
Target CurrentTarget() { return {g_CurrentNode.BusID, g_CurrentNode.NodeID, g_CurrentNode.Gene}; }

// Sends a write block whose payload is in place, up to maxAttempts times; the header is filled
// anew before each attempt. The last attempt's status.
DWORD SendWrite(HANDLE handle, BYTE* block, DWORD length, WORD adrHi, DWORD adrLo,
                DWORD maxAttempts)
{
    // One copy serves all attempts: a retry goes to the same node with the same generation even if
    // g_CurrentNode changes during the sleep.
    const Target target = CurrentTarget();
    DWORD status = ERROR_SUCCESS;
    for (DWORD attempt = 1; attempt <= maxAttempts; ++attempt) {
        // The driver gets the block as its output buffer too, so the header may have changed since
        // the last attempt, including the LENGTH from which AsyncWrite derives the size. The
        // payload is not written again.
        FillAsyncRequest(block, target.nodeId, target.busId, adrHi, adrLo, length, true,
                         target.generation);
        status = AsyncWrite(handle, block);
        if (status == ERROR_SUCCESS) {
            break;
        }
        TraceWriteFailure(status);
        // Testing for the last attempt here avoids a sleep that no send would follow. With
        // maxAttempts 3 and a timeout each time there are three sends, three trace lines and two
        // sleeps.
        if (!IsRetriedWriteStatus(status) || attempt == maxAttempts) {
            break;
        }
        Sleep(WRITE_RETRY_DELAY_MS);
    }
    return status;
}

// The zero-filled block of a quadlet write with its payload in place, or null (nothing to send).
RequestBuffer QuadletWriteBlock(DWORD count, const DWORD* values)
{
    const ULONGLONG length = ULONGLONG{QUADLET_SIZE} * count;
    // A count of 0 needs no values and still yields a block, so a write with an empty payload is
    // sent.
    RequestBuffer block = AllocateTransfer(length, count == 0 || values != nullptr);
    if (block) {
        for (DWORD i = 0; i < count; ++i) {
            StoreQuadlet(PayloadQuadlet(block.get(), i), values[i]);
        }
    }
    return block;
}

// Reads count quadlets through a zero-filled block that holds them; the caller has checked
// that the length fits a request.
bool ReadIntoBlock(HANDLE handle, BYTE* block, DWORD count, DWORD* values, WORD adrHi, DWORD adrLo)
{
    const Target target = CurrentTarget();
    FillAsyncRequest(block, target.nodeId, target.busId, adrHi, adrLo, QUADLET_SIZE * count, true,
                     target.generation);
    const DWORD status = AsyncRead(handle, block);
    if (status != ERROR_SUCCESS) {
        TraceReadFailure(status);
        return false;
    }
    // Reached only after a successful read, so a failure leaves the caller's values as they were.
    for (DWORD i = 0; i < count; ++i) {
        values[i] = LoadQuadlet(PayloadQuadlet(block, i));
    }
    return true;
}

}  // namespace

// Returns null when memory is short, which callers must test. The memory comes from calloc, so
// RequestBuffer has to release it with free.
RequestBuffer AllocateRequestBuffer(std::size_t size)
{
    return RequestBuffer(static_cast<BYTE*>(std::calloc(size, 1)));
}

// --- Requests -----------------------------------------------------------------------------------

HANDLE OpenAdapter(LPCSTR path)
{
    // Failure is INVALID_HANDLE_VALUE, not null. The handle is opened without
    // FILE_FLAG_OVERLAPPED, which suits SendRequest: it passes no OVERLAPPED and expects the
    // request to be finished on return. The caller closes the handle.
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Writes header fields only and leaves the payload alone; SendWrite relies on this when it refills
// a block whose data is already in place.
void FillAsyncRequest(BYTE* block, WORD nodeId, WORD busId, WORD adrHi, DWORD adrLo, DWORD length,
                      bool flag, DWORD generation)
{
    // The bus number sits above the node number, and the mask keeps stray node bits out of it.
    // With the six node bits of IEEE 1394, bus 0x3FF and node 1 give 0xFFC1.
    const auto destination =
        static_cast<WORD>((busId << NODE_NUMBER_BITS) | (nodeId & NODE_NUMBER_MASK));
    StoreLe32(block + AsyncRequest::RESERVED_0, 0);
    StoreLe32(block + AsyncRequest::FLAG, flag ? 1 : 0);
    StoreLe16(block + AsyncRequest::DESTINATION_ID, destination);
    StoreLe16(block + AsyncRequest::ADR_HI, adrHi);
    StoreLe32(block + AsyncRequest::ADR_LO, adrLo);
    // Counts the payload alone; SendAsyncRequest adds the overhead.
    StoreLe32(block + AsyncRequest::LENGTH, length);
    StoreLe32(block + AsyncRequest::BLOCK_SIZE, AsyncRequest::BLOCK_SIZE_VALUE);
    StoreLe32(block + AsyncRequest::RESERVED_28, 0);
    StoreLe32(block + AsyncRequest::GENERATION, generation);
}

DWORD AsyncRead(HANDLE handle, BYTE* block)
{
    return SendAsyncRequest(handle, IOCTL_BUS_ASYNC_READ, block);
}

DWORD AsyncWrite(HANDLE handle, BYTE* block)
{
    return SendAsyncRequest(handle, IOCTL_BUS_ASYNC_WRITE, block);
}

// The answer comes back in the buffer that carried the request. *uniqueId is written on success
// only.
DWORD GetLocalUniqueID(HANDLE handle, ULONGLONG* uniqueId)
{
    BYTE buffer[LocalRequest::UNIQUE_ID_SIZE] = {};
    StoreLe32(buffer + LocalRequest::SUBCOMMAND, LOCAL_REQ_UNIQUE_ID);
    StoreLe32(buffer + LocalRequest::PARAMETER_LENGTH, 0);
    const DWORD status = SendRequest(handle, IOCTL_BUS_LOCAL_REQUEST, buffer, sizeof buffer);
    if (status == ERROR_SUCCESS) {
        *uniqueId = UniqueId64{LoadLe32(buffer + LocalRequest::UNIQUE_ID_LOW),
                               LoadLe32(buffer + LocalRequest::UNIQUE_ID_HIGH)}
                        .Value();
    }
    return status;
}

// The caller's buffer must have room for TOPOLOGY_MAP_BUFFER_SIZE bytes. It carries the request
// out and the driver's answer back, and is not decoded here.
DWORD ReadTopologyMap(HANDLE handle, BYTE* buffer)
{
    StoreLe32(buffer + LocalRequest::SUBCOMMAND, LOCAL_REQ_READ_CSR);
    // The parameter length leaves out the header, whereas the size passed to SendRequest includes
    // it.
    StoreLe32(buffer + LocalRequest::PARAMETER_LENGTH,
              TOPOLOGY_MAP_BUFFER_SIZE - LocalRequest::HEADER_SIZE);
    StoreLe16(buffer + LocalRequest::READ_ADR_HI, TOPOLOGY_MAP_ADR_HI);
    StoreLe16(buffer + LocalRequest::READ_ADR_PAD, 0);
    StoreLe32(buffer + LocalRequest::READ_ADR_LO, TOPOLOGY_MAP_ADR_LO);
    StoreLe32(buffer + LocalRequest::READ_LENGTH, TOPOLOGY_MAP_DATA_SIZE);
    return SendRequest(handle, IOCTL_BUS_LOCAL_REQUEST, buffer, TOPOLOGY_MAP_BUFFER_SIZE);
}

// Unlike the unique ID functions, this one sets its output on failure as well, to NO_NODE_NUMBER.
DWORD GetLocalNodeNumber(HANDLE handle, WORD* nodeNumber)
{
    BYTE buffer[LOCAL_NODE_ID_SIZE] = {};
    const DWORD status = SendRequest(handle, IOCTL_BUS_GET_LOCAL_NODE_ID, buffer, sizeof buffer);
    *nodeNumber =
        status == ERROR_SUCCESS ? static_cast<WORD>(buffer[0] & NODE_NUMBER_MASK) : NO_NODE_NUMBER;
    return status;
}

// Reads the ID as two separate quadlets, high half first, from the node given by the arguments and
// with generation 0. The low half is requested only if the high one arrived, and *uniqueId is set
// only when both did. A failed read is neither traced nor retried.
DWORD ReadUniqueID(HANDLE handle, WORD nodeId, WORD busId, ULONGLONG* uniqueId)
{
    RequestBuffer high = AllocateRequestBuffer(QUADLET_SIZE + AsyncRequest::OVERHEAD);
    RequestBuffer low = AllocateRequestBuffer(QUADLET_SIZE + AsyncRequest::OVERHEAD);
    if (!high || !low) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    FillAsyncRequest(high.get(), nodeId, busId, CSR_ADR_HI, UNIQUE_ID_HIGH_ADR_LO, QUADLET_SIZE,
                     true, 0);
    FillAsyncRequest(low.get(), nodeId, busId, CSR_ADR_HI, UNIQUE_ID_LOW_ADR_LO, QUADLET_SIZE, true,
                     0);
    DWORD status = AsyncRead(handle, high.get());
    if (status == ERROR_SUCCESS) {
        status = AsyncRead(handle, low.get());
    }
    if (status == ERROR_SUCCESS) {
        *uniqueId = UniqueId64{LoadQuadlet(low.get() + AsyncRequest::PAYLOAD),
                               LoadQuadlet(high.get() + AsyncRequest::PAYLOAD)}
                        .Value();
    }
    return status;
}

// --- Transport ----------------------------------------------------------------------------------

bool IsRetriedWriteStatus(DWORD status)
{
    // Any other failure ends SendWrite's loop at once. Reads do not use this test: they are sent
    // once.
    return status == ERROR_SEM_TIMEOUT || status == ERROR_RETRY;
}

bool ReadQuadlets(HANDLE handle, DWORD count, DWORD* values, WORD adrHi, DWORD adrLo)
{
    // A null values pointer is kept off this path and falls through to AllocateTransfer, which
    // refuses it, so the call returns false.
    if (count == 1 && values != nullptr) {
        // The most frequent request (the ROM walk, the loader's polls) needs no allocation.
        BYTE block[AsyncRequest::OVERHEAD + QUADLET_SIZE] = {};
        return ReadIntoBlock(handle, block, count, values, adrHi, adrLo);
    }
    // Widened before multiplying: a count of 0x40000000 gives 0x100000000, which AllocateTransfer
    // rejects, where 32 bits would wrap to 0. Once that check has passed, the 32-bit QUADLET_SIZE
    // * count used for the header is exact.
    const ULONGLONG length = ULONGLONG{QUADLET_SIZE} * count;
    RequestBuffer block = AllocateTransfer(length, count == 0 || values != nullptr);
    if (!block) {
        return false;
    }
    return ReadIntoBlock(handle, block.get(), count, values, adrHi, adrLo);
}

// False covers both a block that could not be built and a write that failed on its last attempt;
// WriteQuadletsOnce tells the status.
bool WriteQuadlets(HANDLE handle, DWORD count, const DWORD* values, WORD adrHi, DWORD adrLo)
{
    RequestBuffer block = QuadletWriteBlock(count, values);
    if (!block) {
        return false;
    }
    return SendWrite(handle, block.get(), QUADLET_SIZE * count, adrHi, adrLo, WRITE_MAX_ATTEMPTS) ==
           ERROR_SUCCESS;
}

DWORD WriteQuadletsOnce(HANDLE handle, DWORD count, const DWORD* values, WORD adrHi, DWORD adrLo)
{
    RequestBuffer block = QuadletWriteBlock(count, values);
    if (!block) {
        // Also the result for null values with a nonzero count and for a length too large for a
        // request, not just for short memory.
        return ERROR_NOT_ENOUGH_MEMORY;  // nothing was sent
    }
    return SendWrite(handle, block.get(), QUADLET_SIZE * count, adrHi, adrLo, 1);
}

// The size is in bytes and need not be a multiple of four; the bytes are copied as they stand,
// without StoreQuadlet.
bool WriteBytes(HANDLE handle, DWORD size, const BYTE* bytes, WORD adrHi, DWORD adrLo)
{
    RequestBuffer block = AllocateTransfer(size, size == 0 || bytes != nullptr);
    if (!block) {
        return false;
    }
    // A null bytes pointer is allowed when size is 0, but memcpy must not be given one even for
    // zero bytes.
    if (size != 0) {
        std::memcpy(block.get() + AsyncRequest::PAYLOAD, bytes, size);
    }
    return SendWrite(handle, block.get(), size, adrHi, adrLo, WRITE_MAX_ATTEMPTS) == ERROR_SUCCESS;
}
