// Bus resets as the Linux kernel delivers them, through the kernel backend: node IDs and the
// generation change at once while the files' bus reset events come later, departed devices'
// files linger and may be revived, new files take the lowest free minor, and a reset's window
// refuses every request. One table: each case resets the bus of a card whose files were opened
// before, then asks the backend, and states for every request its status and which device
// actually received it (the device's EUI-64, also read back from its ROM), and which
// generation-0 requests had to wait for the kernel (its clock moved).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/kernel.h"
#include "tests/platform/firewire/firewire_fixture.h"
#include "tests/support/device_calls.h"

namespace firewire_test {
namespace {

using platform::testing::FakeKernelOptions;
using platform::testing::ScriptedFirewireBus;
using platform::testing::ScriptedNode;

// Another maker's device (node 0), the target (node 1), a third device (node 2) and the card
// (node 3), each with memory to write.
constexpr std::uint8_t OTHER = 0;
constexpr std::uint8_t TARGET = 1;
constexpr std::uint8_t SPARE = 2;
constexpr std::uint8_t LOCAL = 3;
constexpr std::uint64_t SPARE_EUI64 = 0x00C0FE0000B0B0B0;
constexpr std::uint64_t NEWCOMER_EUI64 = 0x00C0FE0000C0C0C0;
constexpr std::uint64_t NOBODY = 0;
// The low half of the EUI-64 in a node's ROM: a read of it tells which device answered.
constexpr std::uint64_t EUI64_LOW_ADDRESS = 0xFFFF'F000'0410;
constexpr std::uint64_t MEMORY = 0xFFFF'E010'0000;

// The kernel's own delays (core-device.c): INITIAL_DELAY before a node's ROM is read or
// re-read, SHUTDOWN_DELAY before a departed device is shut down.
constexpr int INITIAL_DELAY_MS = 500;
constexpr int SHUTDOWN_DELAY_MS = 2000;
constexpr int REMOTE_EVENT_LAG_MS = 600;  // INITIAL_DELAY and the ROM re-read
constexpr int LOCAL_EVENT_LAG_MS = 300;
constexpr int RESET_WINDOW_MS = 50;

// The bus of one case, on a fake kernel as late as the case makes it, with the card opened and
// every remote node's file opened by a request at the first generation.
struct LateBus {
    explicit LateBus(const FakeKernelOptions& options) : kernel(options)
    {
        bus.AddNode(ScriptedNode{OTHER, Rom(OTHER_EUI64)});
        bus.AddNode(ScriptedNode{TARGET, Rom(TARGET_EUI64)});
        bus.AddNode(ScriptedNode{SPARE, Rom(SPARE_EUI64)});
        bus.AddNode(ScriptedNode{LOCAL, Rom(LOCAL_EUI64)}, true);
        for (std::uint8_t node : {OTHER, TARGET, SPARE}) {
            bus.MapMemory(node, MEMORY, Bytes(16));
        }
        card = kernel.AddCard(bus);
        const auto paths = test::ListInterfaces(platform::FIREWIRE_CARD_INTERFACE_CLASS);
        handle = paths.size() == 1 ? test::OpenDevice(paths.front()) : INVALID_HANDLE_VALUE;
        for (std::uint8_t node : {OTHER, TARGET, SPARE}) {
            Bytes block = AsyncRequest(node, EUI64_LOW_ADDRESS, GENERATION, Bytes(4));
            opened = opened && test::Request(handle, IOCTL_BUS_ASYNC_READ, block) == 0;
        }
        for (std::uint64_t device : {OTHER_EUI64, TARGET_EUI64, SPARE_EUI64}) {
            pathBefore[device] = kernel.PathOfDevice(card, device);
        }
    }
    ~LateBus()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }

    // The bus changes, and resets into the next generation.
    void Reset(const std::function<void(ScriptedFirewireBus&)>& change)
    {
        change(bus);
        bus.SetGeneration(++generation);
        kernel.BusReset(card);
    }

    ScriptedFirewireBus bus{GENERATION};
    platform::testing::FakeFirewireKernel kernel;
    test::ScopedEnvironment noRegistry{"IEEE1394_BUS_DIR", nullptr};
    platform::FirewireDeviceBackend backend;
    platform::testing::ScopedFakeFirewireKernel installed{kernel};
    platform::testing::ScopedDeviceBackend registered{backend};
    unsigned card = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool opened = true;
    std::uint32_t generation = GENERATION;
    std::map<std::uint64_t, std::string> pathBefore;  // each device's file before the resets
};

// The generation a request carries.
enum class Gen {
    Zero,    // the current one, whichever that is
    Before,  // the one before the resets, as a caller that has not read the map since
    Latest,  // the latest reset's, as a caller that has read the map since
};

enum class Kind { Read, Write, Map, Act };

struct Step {
    Kind kind;
    std::uint8_t node = 0;
    Gen gen = Gen::Zero;
    DWORD status = ERROR_SUCCESS;
    std::uint64_t device = NOBODY;  // the device that receives it
    bool waits = false;             // the kernel's clock moved while it was served
    std::function<void(LateBus&)> act = nullptr;
};

Step Read(std::uint8_t node, Gen gen, std::uint64_t device, bool waits = false)
{
    return {Kind::Read, node, gen, ERROR_SUCCESS, device, waits};
}
Step Write(std::uint8_t node, Gen gen, std::uint64_t device)
{
    return {Kind::Write, node, gen, ERROR_SUCCESS, device};
}
Step Fails(Kind kind, std::uint8_t node, Gen gen, DWORD status)
{
    return {kind, node, gen, status, NOBODY};
}
// The topology map: labelled with the latest generation.
Step Map(bool waits = false) { return {Kind::Map, 0, Gen::Latest, ERROR_SUCCESS, NOBODY, waits}; }
Step Act(std::function<void(LateBus&)> act)
{
    return {Kind::Act, 0, Gen::Zero, ERROR_SUCCESS, NOBODY, false, std::move(act)};
}

// Bus changes.
void SwapOtherAndTarget(ScriptedFirewireBus& bus) { bus.Swap(OTHER, TARGET); }
void TargetLeaves(ScriptedFirewireBus& bus)
{
    bus.RemoveNode(TARGET);
    bus.Renumber(SPARE, TARGET);
    bus.Renumber(LOCAL, SPARE);
}
void TargetReturns(ScriptedFirewireBus& bus)
{
    bus.Renumber(SPARE, LOCAL);
    bus.Renumber(TARGET, SPARE);
    bus.AddNode(ScriptedNode{TARGET, Rom(TARGET_EUI64)});
    bus.MapMemory(TARGET, MEMORY, Bytes(16));
}
void EveryNodeLeaves(ScriptedFirewireBus& bus)
{
    for (std::uint8_t node : {OTHER, TARGET, SPARE}) {
        bus.RemoveNode(node);
    }
    bus.Renumber(LOCAL, 0);
}
// They come back with the target and the other device in each other's place.
void EveryNodeReturns(ScriptedFirewireBus& bus)
{
    bus.Renumber(0, LOCAL);
    bus.AddNode(ScriptedNode{OTHER, Rom(TARGET_EUI64)});
    bus.AddNode(ScriptedNode{TARGET, Rom(OTHER_EUI64)});
    bus.AddNode(ScriptedNode{SPARE, Rom(SPARE_EUI64)});
    for (std::uint8_t node : {OTHER, TARGET, SPARE}) {
        bus.MapMemory(node, MEMORY, Bytes(16));
    }
}
void NewcomerJoins(ScriptedFirewireBus& bus)
{
    bus.Renumber(SPARE, LOCAL);
    bus.Renumber(TARGET, SPARE);
    bus.AddNode(ScriptedNode{TARGET, Rom(NEWCOMER_EUI64)});
}

std::function<void(LateBus&)> ResetWith(void (*change)(ScriptedFirewireBus&))
{
    return [change](LateBus& late) { late.Reset(change); };
}

std::function<void(LateBus&)> Advance(int milliseconds)
{
    return [milliseconds](LateBus& late) { late.kernel.AdvanceTime(milliseconds); };
}

// The latest request went through the device file that a device had before the resets: its
// own, revived, or the minor it left free.
std::function<void(LateBus&)> WentThroughTheFileOf(std::uint64_t device)
{
    return [device](LateBus& late) {
        const auto sent = late.kernel.SentRequests();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().path, late.pathBefore[device]);
    };
}

struct ResetCase {
    const char* name;
    FakeKernelOptions options;
    std::vector<Step> steps;
};

std::uint32_t GenerationOf(const LateBus& late, Gen gen)
{
    switch (gen) {
    case Gen::Zero: return 0;
    case Gen::Before: return GENERATION;
    case Gen::Latest: return late.generation;
    }
    return 0;
}

std::set<std::uint64_t> DevicesReachedSince(const LateBus& late, std::size_t before)
{
    std::set<std::uint64_t> devices;
    const auto receipts = late.bus.Receipts();
    for (std::size_t i = before; i < receipts.size(); ++i) {
        devices.insert(receipts[i].device);
    }
    return devices;
}

void RunStep(LateBus& late, const Step& step)
{
    if (step.kind == Kind::Act) {
        step.act(late);
        return;
    }
    const std::size_t receiptsBefore = late.bus.Receipts().size();
    const std::uint64_t clockBefore = late.kernel.NowMs();
    Bytes block;
    DWORD code = IOCTL_BUS_ASYNC_READ;
    switch (step.kind) {
    case Kind::Read:
        block = AsyncRequest(step.node, EUI64_LOW_ADDRESS, GenerationOf(late, step.gen), Bytes(4));
        break;
    case Kind::Write:
        code = IOCTL_BUS_ASYNC_WRITE;
        block = AsyncRequest(step.node, MEMORY, GenerationOf(late, step.gen), Counting(4, 0xA0));
        break;
    default:
        code = IOCTL_BUS_LOCAL_REQUEST;
        block = TopologyMapRequest();
        break;
    }
    ASSERT_EQ(test::Request(late.handle, code, block), step.status);
    const std::set<std::uint64_t> expected =
        step.device == NOBODY ? std::set<std::uint64_t>{} : std::set<std::uint64_t>{step.device};
    EXPECT_EQ(DevicesReachedSince(late, receiptsBefore), expected) << "the devices it reached";
    if (step.kind == Kind::Read && step.status == ERROR_SUCCESS) {
        EXPECT_EQ(Bytes(block.begin() + 36, block.begin() + 40),
                  (Bytes{static_cast<BYTE>(step.device >> 24), static_cast<BYTE>(step.device >> 16),
                         static_cast<BYTE>(step.device >> 8), static_cast<BYTE>(step.device)}))
            << "the EUI-64 read back";
    }
    if (step.kind == Kind::Map) {
        EXPECT_EQ(Le32At(block, 24 + 4), late.generation) << "the map's generation label";
    }
    EXPECT_EQ(late.kernel.NowMs() > clockBefore, step.waits)
        << (step.waits ? "it did not wait for the kernel" : "it waited for nothing");
}

TEST(FirewireBusResetTest, EachRequestReachesTheDeviceThatHoldsItsNodeNumberAtItsGeneration)
{
    FakeKernelOptions remoteLate;
    remoteLate.remoteEventLagMs = REMOTE_EVENT_LAG_MS;
    FakeKernelOptions localLate;
    localLate.localEventLagMs = LOCAL_EVENT_LAG_MS;
    FakeKernelOptions lingering = remoteLate;
    lingering.departedLingerMs = SHUTDOWN_DELAY_MS;
    lingering.romReadDelayMs = INITIAL_DELAY_MS;
    lingering.lowestFreeMinors = true;
    FakeKernelOptions inTheWindow = remoteLate;
    inTheWindow.resetWindowMs = RESET_WINDOW_MS;
    inTheWindow.localEventLagMs = RESET_WINDOW_MS;

    const ResetCase cases[] = {
        {"the remote nodes' events come 600 ms late",
         remoteLate,
         {Act(ResetWith(SwapOtherAndTarget)), Map(), Read(OTHER, Gen::Latest, TARGET_EUI64),
          Read(TARGET, Gen::Latest, OTHER_EUI64), Read(TARGET, Gen::Zero, OTHER_EUI64),
          Write(OTHER, Gen::Latest, TARGET_EUI64),
          Fails(Kind::Read, OTHER, Gen::Before, ERROR_BUS_RESET)}},
        {"the local node's event comes late",
         localLate,
         {Act(ResetWith(SwapOtherAndTarget)), Map(), Read(TARGET, Gen::Zero, OTHER_EUI64),
          Read(OTHER, Gen::Latest, TARGET_EUI64)}},
        {"a generation is skipped: every node gone, then revived",
         lingering,
         {Act(ResetWith(EveryNodeLeaves)), Act(Advance(100)), Act(ResetWith(EveryNodeReturns)),
          Map(), Read(OTHER, Gen::Zero, TARGET_EUI64, true),
          Act(WentThroughTheFileOf(TARGET_EUI64)), Read(TARGET, Gen::Latest, OTHER_EUI64),
          Act(WentThroughTheFileOf(OTHER_EUI64)), Read(SPARE, Gen::Zero, SPARE_EUI64)}},
        {"a node leaves: its file lingers 2 s, then shuts down, and a newcomer takes its minor",
         lingering,
         {Act(ResetWith(TargetLeaves)), Read(TARGET, Gen::Zero, SPARE_EUI64),
          Read(TARGET, Gen::Latest, SPARE_EUI64),
          Fails(Kind::Write, TARGET, Gen::Before, ERROR_BUS_RESET), Act(Advance(SHUTDOWN_DELAY_MS)),
          Act(ResetWith(NewcomerJoins)), Fails(Kind::Read, TARGET, Gen::Zero, ERROR_SEM_TIMEOUT),
          Act(Advance(INITIAL_DELAY_MS)), Read(TARGET, Gen::Zero, NEWCOMER_EUI64),
          Act(WentThroughTheFileOf(TARGET_EUI64)), Read(SPARE, Gen::Latest, SPARE_EUI64)}},
        {"a node leaves and comes back with the same ROM",
         lingering,
         {Act(ResetWith(TargetLeaves)), Act(Advance(300)), Act(ResetWith(TargetReturns)),
          Read(TARGET, Gen::Zero, TARGET_EUI64, true), Act(WentThroughTheFileOf(TARGET_EUI64)),
          Write(TARGET, Gen::Latest, TARGET_EUI64), Read(SPARE, Gen::Latest, SPARE_EUI64)}},
        {"two devices swap numbers just before discovery, in the reset's window",
         inTheWindow,
         {Act(ResetWith(SwapOtherAndTarget)), Map(true), Read(OTHER, Gen::Zero, TARGET_EUI64),
          Read(TARGET, Gen::Zero, OTHER_EUI64), Read(OTHER, Gen::Latest, TARGET_EUI64)}},
        {"two devices swap numbers just before Refresh",
         remoteLate,
         {Act(ResetWith(SwapOtherAndTarget)), Map(), Read(OTHER, Gen::Zero, TARGET_EUI64),
          Read(TARGET, Gen::Zero, OTHER_EUI64), Read(OTHER, Gen::Latest, TARGET_EUI64),
          Read(TARGET, Gen::Latest, OTHER_EUI64)}},
        {"two devices swap numbers during the upload",
         remoteLate,
         {Write(TARGET, Gen::Before, TARGET_EUI64), Act(ResetWith(SwapOtherAndTarget)),
          Fails(Kind::Write, TARGET, Gen::Before, ERROR_BUS_RESET),
          Fails(Kind::Write, TARGET, Gen::Before, ERROR_BUS_RESET), Map(),
          Write(OTHER, Gen::Latest, TARGET_EUI64)}},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        LateBus late(c.options);
        ASSERT_NE(late.handle, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(late.opened);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "step " << i + 1);
            RunStep(late, c.steps[i]);
        }
        EXPECT_EQ(late.kernel.BlockingReads(), 0u) << "a read would have blocked in the kernel";
    }
}

}  // namespace
}  // namespace firewire_test
