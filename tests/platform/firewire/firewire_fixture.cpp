// The kernel backend tests' fixture and request builders.
#include "tests/platform/firewire/firewire_fixture.h"

#include "platform/win32/kernel.h"
#include "tests/support/device_calls.h"

namespace firewire_test {
namespace {

constexpr std::uint32_t BUS_NAME_1394 = 0x31333934;
// The max_rec bits (12 to 15) are left zero so that Rom can OR them in: max_rec 9 gives
// 0xE0FF9002. A value above 15 would spill into the bits beyond.
constexpr std::uint32_t CAPABILITIES_WITHOUT_MAX_REC = 0xE0FF0002;

// Stores the low `size` bytes of the value, lowest first, so 0xFFC1 in two bytes becomes C1 FF.
// The caller keeps at + size inside the buffer and size at 8 or less.
void PutLe(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<BYTE>(value >> (8 * i));
    }
}

}  // namespace

std::vector<std::uint32_t> Rom(std::uint64_t eui64, std::uint32_t maxRec, std::size_t quadlets)
{
    std::vector<std::uint32_t> rom = {0x04040000,
                                      BUS_NAME_1394,
                                      CAPABILITIES_WITHOUT_MAX_REC | (maxRec << 12),
                                      static_cast<std::uint32_t>(eui64 >> 32),
                                      static_cast<std::uint32_t>(eui64),
                                      0x00010000,
                                      0x0300B7C4};
    // A smaller `quadlets` can't cut off the seven fixed ones; a larger one pads with zeros.
    rom.resize(std::max(quadlets, rom.size()), 0);
    return rom;
}

Bytes AsyncRequest(std::uint8_t node, std::uint64_t address, std::uint32_t generation,
                   const Bytes& payload)
{
    Bytes block(40 + payload.size(), 0);
    PutLe(block, 4, 1, 4);
    // The bus number 0x3FF fills the upper ten bits and the node the lower six, so node 1 becomes
    // 0xFFC1.
    PutLe(block, 8, 0xFFC0 | node, 2);
    // The 48-bit address is split: TARGET_MEMORY gives 0xFFFF here and 0xE0100000 at offset 16.
    PutLe(block, 12, address >> 32, 2);
    PutLe(block, 16, address & 0xFFFFFFFF, 4);
    PutLe(block, 20, payload.size(), 4);
    PutLe(block, 24, 512, 4);
    PutLe(block, 32, generation, 4);
    std::copy(payload.begin(), payload.end(), block.begin() + 36);
    return block;
}

Bytes TopologyMapRequest()
{
    Bytes block(16172, 0);
    PutLe(block, 4, 6, 4);
    PutLe(block, 8, 16156, 4);
    PutLe(block, 12, 0xFFFF, 2);
    PutLe(block, 16, 0xF0001000, 4);
    PutLe(block, 20, 16140, 4);
    return block;
}

Bytes UniqueIdRequest()
{
    Bytes block(24, 0);
    PutLe(block, 4, 1, 4);
    return block;
}

Bytes Counting(std::size_t length, BYTE first)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The cast wraps after 255, so longer patterns repeat every 256 bytes.
        bytes[i] = static_cast<BYTE>(first + i);
    }
    return bytes;
}

std::uint32_t Le32At(const Bytes& bytes, std::size_t at)
{
    // Each byte is widened before its shift; as a promoted int, a byte of 0x80 or more would
    // overflow at << 24.
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint16_t Le16At(const Bytes& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

FirewireBackendTest::FirewireBackendTest()
{
    using platform::testing::ScriptedNode;
    bus.AddNode(ScriptedNode{OTHER_NODE, Rom(OTHER_EUI64)});
    bus.AddNode(ScriptedNode{TARGET_NODE, Rom(TARGET_EUI64)});
    bus.AddNode(ScriptedNode{LOCAL_NODE, Rom(LOCAL_EUI64)}, true);
    bus.MapMemory(TARGET_NODE, TARGET_MEMORY, Counting(TARGET_MEMORY_SIZE));
    card = kernel.AddCard(bus);
}

FirewireBackendTest::~FirewireBackendTest()
{
    // The destructor's body runs before the members are destroyed, so the fake kernel can still be
    // asked here.
    EXPECT_EQ(kernel.OpenFileCount(), 0u) << "a device file was left open";
    EXPECT_EQ(kernel.BlockingReads(), 0u) << "a read would have blocked in the kernel";
}

HANDLE FirewireBackendTest::OpenCard()
{
    const auto paths = test::ListInterfaces(platform::FIREWIRE_CARD_INTERFACE_CLASS);
    // ASSERT_* can't be used in a function that returns a value, so an empty list needs its own
    // exit before front(). Tests that add a second card must open by path instead.
    EXPECT_EQ(paths.size(), 1u);
    if (paths.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = test::OpenDevice(paths.front());
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    return handle;
}

DWORD FirewireBackendTest::Send(HANDLE handle, DWORD code, Bytes& buffer)
{
    return test::Request(handle, code, buffer);
}

}  // namespace firewire_test
