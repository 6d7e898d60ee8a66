// Fuzz target: the kernel backend's handling of what the kernel hands back. One request goes
// through a handle of the kernel backend to a fake kernel, whose answer to it is the input's
// (layout in fuzz_layouts.h): arbitrary event bytes before the response, a response code and
// length field of any value, bus resets, a node or card that goes away. Checked: the request
// ends with a status of the backend's table, a failed request leaves the caller's buffer as it
// was and a successful one changes nothing but the payload, no read would block and no wait is
// unbounded, and every device file is closed with the handle.
#include <algorithm>
#include <set>
#include <vector>

#include "platform/win32/bus_driver.h"
#include "platform/win32/byte_order.h"
#include "platform/win32/device_io.h"
#include "platform/win32/kernel.h"
#include "platform/firewire/firewire_backend.h"
#include "platform/firewire/testing/fake_firewire_kernel.h"
#include "platform/firewire/testing/scripted_firewire_bus.h"
#include "tests/fuzz/fuzz_layouts.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Layout = fuzz::KernelEventsInput;
using platform::testing::FakeAnswer;
using platform::testing::ScriptedNode;

// Must not be 0, since a request block carries generation 0 for the current-generation case.
constexpr std::uint32_t GENERATION = 3;
constexpr std::uint8_t TARGET = 1;
constexpr std::uint8_t LOCAL = 2;
constexpr std::uint64_t MEMORY = 0xFFFF'E010'0000;
// Has to exceed the longest transfer, Layout::MAX_LENGTH (1300 bytes from MEMORY on), so that
// later pieces still fall inside the mapped memory.
constexpr std::size_t MEMORY_SIZE = 4096;
constexpr int RESPONSE_WAIT_LIMIT_MS = 4000;

// ERROR_SUCCESS is listed because the target turns a successful call into that status before the
// lookup.
const std::set<DWORD> STATUSES = {ERROR_SUCCESS,
                                  ERROR_SEM_TIMEOUT,
                                  ERROR_BUS_RESET,
                                  ERROR_INVALID_ADDRESS,
                                  ERROR_WRITE_PROTECT,
                                  ERROR_CRC,
                                  ERROR_BUSY,
                                  ERROR_RETRY,
                                  ERROR_GEN_FAILURE,
                                  ERROR_INVALID_PARAMETER,
                                  ERROR_NOT_ENOUGH_MEMORY,
                                  ERROR_FILE_NOT_FOUND,
                                  ERROR_ACCESS_DENIED};

// The ID fills quadlets 3 and 4, high half first: 0x00B7C40100001A2B gives 0x00B7C401 and
// 0x00001A2B.
std::vector<std::uint32_t> Rom(std::uint64_t eui64)
{
    return {0x04040000,
            0x31333934,
            0xE0FF9002,
            static_cast<std::uint32_t>(eui64 >> 32),
            static_cast<std::uint32_t>(eui64),
            0x00010000,
            0x0300B7C4};
}

// The caller must leave four bytes from at on; the two fields read here, at 4 and 8, fit the
// 13-byte fixed part. Each byte is widened before its shift, because a byte of 0x80 or more
// shifted by 24 would not fit a signed int.
DWORD Le32(const std::vector<BYTE>& bytes, std::size_t at)
{
    return static_cast<DWORD>(bytes[at]) | (static_cast<DWORD>(bytes[at + 1]) << 8) |
           (static_cast<DWORD>(bytes[at + 2]) << 16) | (static_cast<DWORD>(bytes[at + 3]) << 24);
}

// The events and the response data of the input, after its fixed part.
FakeAnswer AnswerOf(const std::vector<BYTE>& fixed, const std::uint8_t* data, std::size_t size)
{
    const BYTE flags = fixed[Layout::FLAGS];
    FakeAnswer answer;
    answer.rcode = Le32(fixed, Layout::RCODE);
    answer.resetFirst = (flags & Layout::FLAG_RESET_FIRST) != 0;
    answer.noResponse = (flags & Layout::FLAG_NO_RESPONSE) != 0;
    answer.nodeGone = (flags & Layout::FLAG_NODE_GONE) != 0;
    answer.cardGone = (flags & Layout::FLAG_CARD_GONE) != 0;
    answer.stampClosure = (flags & Layout::FLAG_STAMP_CLOSURE) != 0;
    // Without the flag the field keeps FakeAnswer's default, so a length of 0 from the input
    // remains a case of its own.
    if ((flags & Layout::FLAG_LENGTH_FIELD) != 0) {
        answer.lengthField = Le32(fixed, Layout::LENGTH_FIELD);
    }
    // From here on the raw input is read, not the padded copy, so padding zeros never turn into
    // events or response data.
    std::size_t at = Layout::EVENTS;
    const std::size_t events =
        std::min<std::size_t>(fixed[Layout::EVENT_COUNT], Layout::MAX_EVENTS);
    for (std::size_t i = 0; i < events && at < size; ++i) {
        // The loop condition guarantees the length byte itself, so the subtraction cannot wrap. A
        // length is cut to what is left: in 20 bytes, a 9 at offset 13 yields an event of 6 bytes,
        // at becomes 20 and no response data remains.
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        answer.eventsBefore.emplace_back(data + at + 1, data + at + 1 + length);
        at += 1 + length;
    }
    // An input shorter than the fixed part leaves at beyond size, where the assign would get a
    // reversed range.
    if (at < size) {
        answer.data.assign(data + at, data + size);
    }
    return answer;
}

// Builds the one block that serves as input and output of the call. The header is zeroed before
// its fields are stored, and everything from the payload on starts as 0xEE, so stray changes after
// the payload show up in the later comparison.
std::vector<BYTE> Request(bool write, std::uint32_t generation, std::size_t length)
{
    using platform::StoreLe16;
    using platform::StoreLe32;
    std::vector<BYTE> block(AsyncRequest::OVERHEAD + length, 0xEE);
    std::fill(block.begin(), block.begin() + AsyncRequest::PAYLOAD, 0);
    StoreLe16(block.data() + AsyncRequest::DESTINATION_ID,
              static_cast<WORD>((LOCAL_BUS_ID << NODE_NUMBER_BITS) | TARGET));
    // The 48-bit address is split into 0xFFFF here and 0xE0100000 in the low word, where the cast
    // drops the upper bits.
    StoreLe16(block.data() + AsyncRequest::ADR_HI, static_cast<WORD>(MEMORY >> 32));
    StoreLe32(block.data() + AsyncRequest::ADR_LO, static_cast<DWORD>(MEMORY));
    StoreLe32(block.data() + AsyncRequest::LENGTH, static_cast<DWORD>(length));
    StoreLe32(block.data() + AsyncRequest::GENERATION, generation);
    // Only a write gets a payload pattern; it wraps at a byte, so i = 37 stores 259 - 256 = 3.
    for (std::size_t i = 0; write && i < length; ++i) {
        block[AsyncRequest::PAYLOAD + i] = static_cast<BYTE>(i * 7);
    }
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::QuietPlatform();
    const std::vector<BYTE> fixed = fuzz::Padded(data, size, Layout::FIXED_SIZE);
    // The bus is declared before the kernel that is given it, so it is destroyed after the kernel.
    platform::testing::ScriptedFirewireBus bus(GENERATION);
    bus.AddNode(ScriptedNode{TARGET, Rom(0x00B7C40100001A2B), 0});
    bus.AddNode(ScriptedNode{LOCAL, Rom(0x00FACEFFFE000001)}, true);
    bus.MapMemory(TARGET, MEMORY, std::vector<BYTE>(MEMORY_SIZE, 0x5A));
    bus.QueueAnswer(AnswerOf(fixed, data, size));
    platform::testing::FakeFirewireKernel kernel;
    const unsigned card = kernel.AddCard(bus);

    // The handle is opened through the local node's path, while the request block names TARGET as
    // its destination.
    HANDLE handle = platform::OpenFirewireDevice(kernel, kernel.PathOfNode(card, LOCAL).c_str());
    fuzz::Check(handle != INVALID_HANDLE_VALUE, "the card opens");
    const bool write = (fixed[Layout::REQUEST] & Layout::REQUEST_WRITE) != 0;
    const bool current = (fixed[Layout::REQUEST] & Layout::REQUEST_CURRENT_GENERATION) != 0;
    // The 16-bit value wraps rather than saturates: 1300 stays, 1301 becomes 0 and 65535 becomes
    // 485. Every length from 0 to the maximum can therefore occur.
    const std::size_t length =
        (fixed[Layout::LENGTH] | (fixed[Layout::LENGTH + 1] << 8)) % (Layout::MAX_LENGTH + 1);
    std::vector<BYTE> block = Request(write, current ? 0 : GENERATION, length);
    // The copy has to be taken before the call, which gets the same block for input and output.
    const std::vector<BYTE> before = block;
    const DWORD size32 = static_cast<DWORD>(block.size());
    const BOOL done = DeviceIoControl(handle, write ? IOCTL_BUS_ASYNC_WRITE : IOCTL_BUS_ASYNC_READ,
                                      block.data(), size32, block.data(), size32, nullptr, nullptr);
    // The error code is read straight after the call, before another call can replace it.
    const DWORD status = done ? ERROR_SUCCESS : GetLastError();
    fuzz::Check(STATUSES.contains(status), "the status is one of the backend's table");
    // A write has nothing to return, so its block must stay identical even on success; the same
    // holds for a read that fails.
    if (status != ERROR_SUCCESS || write) {
        fuzz::Check(block == before, "the caller's buffer is changed only by a successful read");
    } else {
        // Compared are the header up to the payload and the block's last four bytes. The payload
        // between them is left out, as its content comes from the input's answer or the node's
        // memory.
        fuzz::Check(
            std::equal(before.begin(), before.begin() + AsyncRequest::PAYLOAD, block.begin()) &&
                std::equal(before.end() - 4, before.end(), block.end() - 4),
            "a read changes nothing but the payload");
    }
    // Closing must come before the open-file count is checked. The kernel is still in scope, so
    // its counters can be read after the handle is gone.
    CloseHandle(handle);
    fuzz::Check(kernel.OpenFileCount() == 0, "every device file is closed with the handle");
    fuzz::Check(kernel.BlockingReads() == 0, "no read waits for an event that is not there");
    // The lower bound matters as much as the upper one: to poll, a negative timeout means waiting
    // without end, and it would pass a check against the maximum alone.
    fuzz::Check(
        kernel.LongestPollTimeout() >= 0 && kernel.LongestPollTimeout() <= RESPONSE_WAIT_LIMIT_MS,
        "every wait on the kernel is bounded");
    return 0;
}
