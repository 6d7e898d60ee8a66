// Node enumeration against fake adapters: class choice, scan passes and statuses,
// continuation packets, list order, failures and bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <optional>
#include <set>

#include "bus/bus_requests.h"
#include "bus/node_enumeration.h"
#include "platform/socket/socket_backend.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "platform/win32/testing/scoped_backend.h"
#include "tests/bus/scripted_bus.h"
#include "tests/support/temp_registry.h"

namespace {

using test::RomAnswer;
using test::ScriptedBus;
using test::ScriptedNode;

// The status outlives the scan: a node that stays silent is listed with it in place of a unique
// id.
constexpr RomAnswer NO_ANSWER{ERROR_SEM_TIMEOUT, 0};

// An armed failure of a nothrow allocation (operator new at the end of this file): the
// ordinal-th allocation of the size, counted from the arming, returns null. The tables' records
// differ in size, so a size names one kind of record.
static_assert(sizeof(AdapterEntry) != sizeof(BusEntry) &&
              sizeof(AdapterEntry) != sizeof(NodeEntry) && sizeof(BusEntry) != sizeof(NodeEntry));
std::atomic<std::size_t> g_failingAllocationSize{0};
std::atomic<unsigned> g_allocationsUntilFailure{0};

// The countdown is zeroed before the size changes, so a leftover count cannot fire on the new
// size. Ordinal 1 fails the next allocation of the size; ordinal 0 disarms.
void FailNothrowAllocation(std::size_t size, unsigned ordinal)
{
    g_allocationsUntilFailure = 0;
    g_failingAllocationSize = size;
    g_allocationsUntilFailure = ordinal;
}

// Records are compared as text so that a failed expectation prints readable fields. The handle is
// left out, because its value is not known beforehand; tests that care compare it on its own.
std::string Describe(const NodeRecord& record)
{
    char text[96];
    std::snprintf(text, sizeof text, "bus %03X node %u gen %u local %u id %016llX",
                  static_cast<unsigned>(record.BusID), static_cast<unsigned>(record.NodeID),
                  static_cast<unsigned>(record.Gene), static_cast<unsigned>(record.IsLocal),
                  static_cast<unsigned long long>(record.UniqueID.Value()));
    return text;
}

// A node description as the scan should list it.
std::string Expected(WORD node, DWORD gene, bool local, ULONGLONG id)
{
    NodeRecord record;
    record.BusID = LOCAL_BUS_ID;
    record.NodeID = node;
    record.Gene = gene;
    record.IsLocal = local ? 1 : 0;
    // The id may also be a status, since a node without a readable unique id carries the reason in
    // the same field.
    record.UniqueID = UniqueId64::FromValue(id);
    return Describe(record);
}

// Shared setting of the enumeration tests: fake drivers, a manual clock and one set of tables.
// Each test builds its buses as locals before it calls Open, so they are gone by the time this
// fixture's destructor runs.
class EnumerationTest : public testing::Test {
protected:
    EnumerationTest()
    {
        // Members are initialised before this body, so the tables already exist here, but nothing
        // has been scanned yet. From now on sleeps are counted by the clock, and debug output is
        // swallowed.
        platform::testing::SetClockHooks(&clock);
        platform::testing::SetDebugOutputHook([](const std::string&) {});
    }
    ~EnumerationTest() override
    {
        // An armed failure that was never reached must not carry over into the next test.
        FailNothrowAllocation(0, 0);
        tessel.reset();
        // The tables' destructor closes no handle after a successful Open, so the handles
        // collected by List are closed here.
        for (HANDLE handle : m_handles) {
            CloseHandle(handle);
        }
        // The hooks are global and one points at the clock member, so they are removed before the
        // members are destroyed.
        platform::testing::SetDebugOutputHook(nullptr);
        platform::testing::SetClockHooks(nullptr);
    }

    // The node list through GetNodeList; the handles in it are closed at the end of the test.
    std::vector<NodeRecord> List(DWORD capacity = NODE_LIST_CAPACITY)
    {
        std::vector<NodeRecord> records(capacity);
        // The odd start value shows whether GetNodeList sets the count: left alone, it would make
        // the list as long as the capacity, and the size checks would fail.
        DWORD count = 0xDEAD;
        EXPECT_EQ(tessel->GetNodeList(records.data(), &count, capacity), ERROR_SUCCESS);
        records.resize(std::min(count, capacity));
        for (const auto& record : records) {
            // Nodes of one adapter share its handle; the set keeps a single copy, so it is closed
            // once.
            m_handles.insert(record.Handle);
        }
        return records;
    }

    static std::vector<std::string> Described(const std::vector<NodeRecord>& records)
    {
        std::vector<std::string> lines;
        for (const auto& record : records) {
            lines.push_back(Describe(record));
        }
        return lines;
    }

    // Sleeps of the scans: every sleep but the one before the adapters are enumerated.
    unsigned ScanPasses() const { return clock.SleepCount() - 1; }

    platform::testing::FakeDriversOnly
        fakeDriversOnly;  // no driver program of the machine leaks in
    platform::testing::ManualClock clock;
    // Declared after the fake drivers and the clock, so it is created after them and, if a test
    // leaves it set, destroyed before them.
    std::unique_ptr<CTessel_Main> tessel = CTessel_Main::Create();

private:
    std::set<HANDLE> m_handles;
};

// --- One bus ------------------------------------------------------------------------------------

TEST_F(EnumerationTest, BusWithOnlyTheAdapterListsTheLocalNodeAfterOnePass)
{
    ScriptedBus bus;
    bus.generation = 5;
    bus.localNode = 0;
    bus.localUniqueId = 0x0011223344556677;
    bus.nodes = {ScriptedNode{.number = 0}};

    ASSERT_TRUE(tessel->Open());
    const auto records = List();
    EXPECT_EQ(Described(records),
              std::vector<std::string>{Expected(0, 5, true, 0x0011223344556677)});
    ASSERT_NE(tessel->GetAdapter(0), nullptr);
    // A node record carries the handle of its adapter, not one of its own.
    EXPECT_EQ(records[0].Handle, tessel->GetAdapter(0)->Handle);
    EXPECT_EQ(bus.Driver().OpenHandleCount(), 1u);
    // One sleep comes before the adapters are enumerated and one belongs to the single scan pass.
    EXPECT_EQ(clock.SleepCount(), 2u);
    EXPECT_EQ(clock.TotalSlept(), 20u);

    // The exact sequence matters: there is no asynchronous read in it, so the local node's unique
    // id is obtained by a local request and not over the bus.
    std::vector<DWORD> codes;
    for (const auto& request : bus.Driver().Requests()) {
        codes.push_back(request.code);
    }
    EXPECT_EQ(codes, (std::vector<DWORD>{IOCTL_BUS_LOCAL_REQUEST, IOCTL_BUS_GET_LOCAL_NODE_ID,
                                         IOCTL_BUS_LOCAL_REQUEST}));

    ASSERT_NE(tessel->GetBus(0, 0), nullptr);
    EXPECT_EQ(tessel->GetBus(0, 0)->BusNumber, LOCAL_BUS_ID);
    ASSERT_NE(tessel->GetNode(0, 0, 0), nullptr);
    EXPECT_EQ(tessel->GetNode(0, 0, 0)->UniqueID.Value(), 0x0011223344556677u);
    // An index just past the filled entries and one past the end of the table both give null.
    EXPECT_EQ(tessel->GetAdapter(1), nullptr);
    EXPECT_EQ(tessel->GetBus(0, 1), nullptr);
    EXPECT_EQ(tessel->GetNode(0, 0, 1), nullptr);
    EXPECT_EQ(tessel->GetAdapter(MAX_ADAPTERS), nullptr);
}

TEST_F(EnumerationTest, ScanClassifiesEveryKindOfNodeInOnePass)
{
    ScriptedBus bus;
    bus.generation = 7;
    // The local node sits in the middle of the list, so a scan that took entry 0 for the local one
    // would fail here.
    bus.localNode = 1;
    bus.localUniqueId = 0x0000AAAA00000001;
    // One node of each kind: remote with a unique id, local, link inactive, ROM starting with byte
    // 1 (minimal), and remote with continuation packets. All are settled at the first attempt,
    // hence one pass.
    bus.nodes = {
        ScriptedNode{.number = 0, .uniqueId = 0x0001020304050607},
        ScriptedNode{.number = 1},
        ScriptedNode{.number = 2, .linkActive = false},
        ScriptedNode{.number = 3, .romAnswers = {RomAnswer{0, 1}}},
        ScriptedNode{.number = 4, .continuationPackets = 2, .uniqueId = 0x00B7C40000000044},
    };

    ASSERT_TRUE(tessel->Open());
    EXPECT_EQ(Described(List()),
              (std::vector<std::string>{Expected(0, 7, false, 0x0001020304050607),
                                        Expected(1, 7, true, 0x0000AAAA00000001),
                                        Expected(2, 7, false, NODE_STATUS_LINK_INACTIVE),
                                        Expected(3, 7, false, NODE_STATUS_MINIMAL_ROM),
                                        Expected(4, 7, false, 0x00B7C40000000044)}));
    EXPECT_EQ(ScanPasses(), 1u);
    EXPECT_EQ(bus.RomReads(0), 1u);
    EXPECT_EQ(bus.RomReads(2), 0u) << "a node with an inactive link is sent nothing";
    EXPECT_EQ(bus.RomReads(3), 1u);
    // The two continuation packets of this node cause no extra read.
    EXPECT_EQ(bus.RomReads(4), 1u);
    EXPECT_EQ(bus.LocalRequests(LOCAL_REQ_UNIQUE_ID), 1u);
}

// One behaviour of a remote node and what the scan makes of it. passes is checked against both the
// scan's sleeps and the node's ROM reads; listedId is the unique id or the status listed instead.
struct PassCase {
    const char* name;
    std::vector<RomAnswer> romAnswers;
    DWORD uniqueIdStatus;
    unsigned passes;
    ULONGLONG listedId;
    friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
};

class ScanPassesTest : public EnumerationTest, public testing::WithParamInterface<PassCase> {};

// Node 1 plays the case between a local node and a minimal one, which are both settled in the
// first pass. In FailsOnceThenAnswers, pass 1 gets status 31 and pass 2 gets ROM byte 4 and the
// unique id, so the scan ends after two passes.
TEST_P(ScanPassesTest, OnlyUnresolvedRemoteNodesAreReadAgainUpToFourPasses)
{
    const auto& c = GetParam();
    ScriptedBus bus;
    bus.nodes = {ScriptedNode{.number = 0},
                 ScriptedNode{.number = 1,
                              .romAnswers = c.romAnswers,
                              .uniqueId = 0x000A1B2C3D4E5F60,
                              .uniqueIdStatus = c.uniqueIdStatus},
                 ScriptedNode{.number = 2, .romAnswers = {RomAnswer{0, 1}}}};

    ASSERT_TRUE(tessel->Open()) << "a node that does not answer is no failure of Open";
    const auto records = List();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(Describe(records[1]), Expected(1, 1, false, c.listedId));
    EXPECT_EQ(ScanPasses(), c.passes);
    // Each pass starts again at the ROM byte. In UniqueIdUnreadable the byte is good every time,
    // yet it is read four times because the id behind it keeps failing.
    EXPECT_EQ(bus.RomReads(1), c.passes);
    EXPECT_EQ(bus.RomReads(2), 1u) << "a resolved node is not read again";
    EXPECT_EQ(bus.LocalRequests(LOCAL_REQ_UNIQUE_ID), 1u);
    EXPECT_EQ(bus.LocalRequests(LOCAL_REQ_READ_CSR), 1u) << "the map is read once per scan";
}

// A list with one answer serves all four reads. The two ROM byte 0 cases differ in what follows: a
// later 4 resolves the node, while 0 to the end leaves the unrecognised status. Byte 1 is final at
// once and costs no second pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanPassesTest,
    testing::Values(
        PassCase{
            "RomByteZeroThenFour", {RomAnswer{0, 0}, RomAnswer{0, 4}}, 0, 2, 0x000A1B2C3D4E5F60},
        PassCase{
            "FailsOnceThenAnswers", {RomAnswer{31, 0}, RomAnswer{0, 4}}, 0, 2, 0x000A1B2C3D4E5F60},
        PassCase{"NeverAnswers", {NO_ANSWER}, 0, 4, ERROR_SEM_TIMEOUT},
        PassCase{"RomNeverRecognised", {RomAnswer{0, 0}}, 0, 4, NODE_STATUS_ROM_UNRECOGNISED},
        PassCase{"UniqueIdUnreadable", {RomAnswer{0, 4}}, ERROR_GEN_FAILURE, 4, ERROR_GEN_FAILURE},
        PassCase{"MinimalRom", {RomAnswer{0, 1}}, 0, 1, NODE_STATUS_MINIMAL_ROM}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(EnumerationTest, LocalUniqueIdFailureIsRecordedAndNotAskedAgain)
{
    ScriptedBus bus;
    bus.localUniqueIdStatus = ERROR_GEN_FAILURE;
    // The silent remote node forces all four passes. Without it the scan would end after one, and
    // the single unique id request below would prove nothing.
    bus.nodes = {ScriptedNode{.number = 0}, ScriptedNode{.number = 1, .romAnswers = {NO_ANSWER}}};

    ASSERT_TRUE(tessel->Open());
    const auto records = List();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Describe(records[0]), Expected(0, 1, true, ERROR_GEN_FAILURE));
    EXPECT_EQ(ScanPasses(), 4u);
    EXPECT_EQ(bus.LocalRequests(LOCAL_REQ_UNIQUE_ID), 1u);
}

TEST_F(EnumerationTest, ContinuationPacketsAreSkippedInEveryPass)
{
    ScriptedBus bus;
    bus.nodes = {ScriptedNode{.number = 0},
                 ScriptedNode{.number = 1, .continuationPackets = 3, .romAnswers = {NO_ANSWER}},
                 ScriptedNode{.number = 2, .uniqueId = 0x22}};
    // Three nodes and three continuation packets make six quadlets, twice the node count. A scan
    // that took each quadlet for a node would list the wrong nodes.
    ASSERT_EQ(bus.SelfIds().size(), 6u);

    ASSERT_TRUE(tessel->Open());
    EXPECT_EQ(Described(List()), (std::vector<std::string>{Expected(0, 1, true, bus.localUniqueId),
                                                           Expected(1, 1, false, ERROR_SEM_TIMEOUT),
                                                           Expected(2, 1, false, 0x22)}));
    EXPECT_EQ(bus.RomReads(1), 4u) << "one node, one read per pass";
    // Node 2 comes after the continuations, so finding it depends on skipping all three of them.
    EXPECT_EQ(bus.RomReads(2), 1u);
}

// --- Adapters -----------------------------------------------------------------------------------

struct ClassCase {
    const char* name;
    bool primary;
    bool alternative;
    bool opened;
    // Expected opens of each class's driver; an absent bus counts as 0.
    unsigned primaryOpens;
    unsigned alternativeOpens;
    friend void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }
};

class ClassChoice : public EnumerationTest, public testing::WithParamInterface<ClassCase> {};

// A bus exists only if the case asks for it, so its interface class is really empty otherwise.
TEST_P(ClassChoice, PrimaryClassWinsWheneverItHasAnInterface)
{
    const auto& c = GetParam();
    std::optional<ScriptedBus> primary;
    std::optional<ScriptedBus> alternative;
    if (c.primary) {
        primary.emplace(GUID_BUS_INTERFACE);
        primary->nodes = {ScriptedNode{.number = 0}};
    }
    if (c.alternative) {
        alternative.emplace(GUID_BUS_INTERFACE_ALT);
        alternative->nodes = {ScriptedNode{.number = 0}};
    }

    EXPECT_EQ(tessel->Open(), c.opened);
    // List is also valid after a failed Open and then gives no records.
    EXPECT_EQ(List().size(), c.opened ? 1u : 0u);
    EXPECT_EQ(primary ? primary->Driver().TotalOpenCount() : 0u, c.primaryOpens);
    EXPECT_EQ(alternative ? alternative->Driver().TotalOpenCount() : 0u, c.alternativeOpens);
}

// In Both, the alternative driver must see no open at all: the second class is a fallback, not an
// addition.
INSTANTIATE_TEST_SUITE_P(Cases, ClassChoice,
                         testing::Values(ClassCase{"Both", true, true, true, 1, 0},
                                         ClassCase{"PrimaryOnly", true, false, true, 1, 0},
                                         ClassCase{"AlternativeOnly", false, true, true, 0, 1},
                                         ClassCase{"Neither", false, false, false, 0, 0}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Called without Open, to see the status itself, which Open reduces to a bool.
TEST_F(EnumerationTest, NoInterfaceEndsWithTheEndOfListError)
{
    DevicePathList list;
    EXPECT_EQ(CTessel_Main::EnumerateAdapters(&list), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(list.Count, 0u);
}

TEST_F(EnumerationTest, NodesOfTheFirstAdapterPrecedeThoseOfTheSecond)
{
    ScriptedBus first;
    first.generation = 3;
    first.nodes = {ScriptedNode{.number = 0}, ScriptedNode{.number = 1, .uniqueId = 0x11}};
    ScriptedBus second;
    second.generation = 9;
    // The local node is second on this bus and numbers repeat across the buses, so neither sorting
    // by number nor putting local nodes first would give the expected order.
    second.localNode = 1;
    second.localUniqueId = 0x0000BBBB00000001;
    second.nodes = {ScriptedNode{.number = 0, .uniqueId = 0x20}, ScriptedNode{.number = 1},
                    ScriptedNode{.number = 2, .uniqueId = 0x22}};

    ASSERT_TRUE(tessel->Open());
    const auto records = List();
    EXPECT_EQ(Described(records),
              (std::vector<std::string>{Expected(0, 3, true, first.localUniqueId),
                                        Expected(1, 3, false, 0x11), Expected(0, 9, false, 0x20),
                                        Expected(1, 9, true, 0x0000BBBB00000001),
                                        Expected(2, 9, false, 0x22)}));
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].Handle, tessel->GetAdapter(0)->Handle);
    EXPECT_EQ(records[1].Handle, tessel->GetAdapter(0)->Handle);
    // Entries 0 and 1 belong to the first adapter, 2 to 4 to the second.
    for (std::size_t i = 2; i < records.size(); ++i) {
        EXPECT_EQ(records[i].Handle, tessel->GetAdapter(1)->Handle);
    }
    EXPECT_NE(records[0].Handle, records[2].Handle);
    // One open handle per adapter, however many nodes it lists.
    EXPECT_EQ(first.Driver().OpenHandleCount(), 1u);
    EXPECT_EQ(second.Driver().OpenHandleCount(), 1u);
}

// --- Failures -----------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // Runs after both buses are built and just before Open. Allocation cases ignore the bus and
    // arm the failing operator new instead, so the countdown covers the allocations of Open alone.
    std::function<void(ScriptedBus&)> breakBus;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class OpenFailure : public EnumerationTest, public testing::WithParamInterface<FailureCase> {};

// The good bus is created first and so listed first. Each failure therefore strikes when one
// adapter is already in the tables, which is the state that has to be undone.
TEST_P(OpenFailure, LeavesEmptyTablesAndNoAdapterOpen)
{
    ScriptedBus good;
    good.nodes = {ScriptedNode{.number = 0}};
    ScriptedBus bad;
    bad.nodes = {ScriptedNode{.number = 0}};
    GetParam().breakBus(bad);

    EXPECT_FALSE(tessel->Open());
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(tessel->GetAdapter(0), nullptr);
    EXPECT_EQ(bad.Driver().OpenHandleCount(), 0u);
    EXPECT_EQ(good.Driver().OpenHandleCount(), 0u)
        << "the tables drop the adapter opened before the failure, so its handle is closed";
    // Guards the ordinals: if Open made fewer records of that size than assumed, the failure would
    // still be armed. For cases that arm nothing this holds trivially.
    EXPECT_EQ(g_allocationsUntilFailure.load(), 0u) << "an armed allocation failure was reached";
}

// The good adapter, listed first, takes one record of each kind; the ordinals below count it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    testing::Values(
        FailureCase{"TopologyMapFails",
                    [](ScriptedBus& bus) { bus.topologyMapStatus = ERROR_GEN_FAILURE; }},
        FailureCase{"LocalNodeNumberFails",
                    [](ScriptedBus& bus) { bus.localNodeNumberStatus = ERROR_SEM_TIMEOUT; }},
        FailureCase{"AdapterCannotBeOpened",
                    [](ScriptedBus& bus) { bus.Driver().FailOpens(ERROR_ACCESS_DENIED); }},
        FailureCase{"AdapterRecordCannotBeAllocated",
                    [](ScriptedBus&) { FailNothrowAllocation(sizeof(AdapterEntry), 2); }},
        FailureCase{"BusRecordCannotBeAllocated",
                    [](ScriptedBus&) { FailNothrowAllocation(sizeof(BusEntry), 2); }},
        // The failed adapter's first node record is made and must be freed with the tables.
        FailureCase{"SecondNodeRecordCannotBeAllocated",
                    [](ScriptedBus& bus) {
                        bus.nodes.push_back(ScriptedNode{.number = 1, .uniqueId = 0x11});
                        // Node records are counted over both adapters: the good bus takes the
                        // first, the bad bus the second for node 0 and the third for node 1, which
                        // fails.
                        FailNothrowAllocation(sizeof(NodeEntry), 3);
                    }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// After a successful Open the handles belong to whoever took the node list. This is the opposite
// of a failed Open, which closes what it had opened.
TEST_F(EnumerationTest, TablesAndDestructorCloseNoHandle)
{
    ScriptedBus bus;
    // A number other than 0, so that the answer at the end cannot be mistaken for the initial
    // value of node.
    bus.localNode = 3;
    bus.nodes = {ScriptedNode{.number = 3}};
    ASSERT_TRUE(tessel->Open());
    const auto records = List();
    tessel->FreeTables();
    // A second call on empty tables must be harmless.
    tessel->FreeTables();
    EXPECT_EQ(tessel->GetAdapter(0), nullptr);
    EXPECT_EQ(tessel->GetNode(0, 0, 0), nullptr);
    tessel.reset();

    EXPECT_EQ(bus.Driver().OpenHandleCount(), 1u);
    WORD node = 0;
    // The handle must still reach the driver, not merely count as open, with the tables gone.
    EXPECT_EQ(GetLocalNodeNumber(records[0].Handle, &node), ERROR_SUCCESS);
    EXPECT_EQ(node, 3);
}

// --- Bounds -------------------------------------------------------------------------------------

TEST_F(EnumerationTest, FreeTablesEmptiesEverySlotOfAFullBus)
{
    ScriptedBus bus;
    for (BYTE number = 0; number < MAX_NODES; ++number) {
        // Only node 0 has an active link. The others still fill a slot each, but need no reads.
        bus.nodes.push_back(ScriptedNode{.number = number, .linkActive = number == 0});
    }
    ASSERT_TRUE(tessel->Open());
    // The result is not needed; the call hands the adapter's handle to the fixture, which closes
    // it at the end.
    List();
    for (DWORD k = 0; k < MAX_NODES; ++k) {
        ASSERT_NE(tessel->GetNode(0, 0, k), nullptr) << "node slot " << k;
    }

    tessel->FreeTables();

    // Each slot is checked, since a loop that stopped early would leave records only at the end of
    // the table.
    for (DWORD k = 0; k < MAX_NODES; ++k) {
        EXPECT_EQ(tessel->GetNode(0, 0, k), nullptr) << "node slot " << k;
    }
    EXPECT_EQ(tessel->GetBus(0, 0), nullptr);
    EXPECT_TRUE(List().empty());
}

TEST_F(EnumerationTest, MapAnnouncingMoreThan63NodesListsTheFirst63)
{
    ScriptedBus bus;
    for (BYTE number = 0; number < 70; ++number) {
        // A node number has six bits, so entries 64 to 69 wrap to 0 to 5. The link flag uses the
        // unwrapped number and is set for the first entry only.
        bus.nodes.push_back(
            ScriptedNode{.number = static_cast<BYTE>(number % 64), .linkActive = number == 0});
    }

    ASSERT_TRUE(tessel->Open());
    const auto records = List();
    ASSERT_EQ(records.size(), 63u);
    // The last record is the 63rd announced node; the seven after it are dropped without failing
    // Open.
    EXPECT_EQ(records[62].NodeID, 62);
    EXPECT_EQ(records[62].UniqueID.Low, NODE_STATUS_LINK_INACTIVE);
}

TEST_F(EnumerationTest, SelfIdCountBeyondTheMapDataIsReadOnlyToItsEnd)
{
    ScriptedBus bus;
    bus.nodes = {ScriptedNode{.number = 0}, ScriptedNode{.number = 1, .uniqueId = 0x11}};
    // Both counts claim 65535 while the map holds two real packets, so the scan has to stop by its
    // own limits and not by the announced ones.
    bus.nodeCountField = 0xFFFF;
    bus.selfIdCountField = 0xFFFF;

    ASSERT_TRUE(tessel->Open());
    const auto records = List();
    // The 61 records after the two real ones all have number 0, like the local node, yet they are
    // not listed as local.
    ASSERT_EQ(records.size(), 63u);
    EXPECT_EQ(Describe(records[1]), Expected(1, 1, false, 0x11));
    // The zero quadlets after the real packets read as nodes whose link is not active.
    EXPECT_EQ(Describe(records[62]), Expected(0, 1, false, NODE_STATUS_LINK_INACTIVE));
}

TEST_F(EnumerationTest, OnlyTheFirstEightInterfacesBecomeAdapters)
{
    // Held by pointer, so that each bus keeps its address while the vector grows.
    std::vector<std::unique_ptr<ScriptedBus>> buses;
    for (int i = 0; i < 10; ++i) {
        buses.push_back(std::make_unique<ScriptedBus>());
        buses.back()->nodes = {ScriptedNode{.number = 0}};
    }

    ASSERT_TRUE(tessel->Open());
    EXPECT_EQ(List().size(), 8u);
    for (int i = 0; i < 10; ++i) {
        // The last two interfaces are not opened at all, so no handle of theirs is left to close,
        // and Open still succeeds.
        EXPECT_EQ(buses[i]->Driver().TotalOpenCount(), i < 8 ? 1u : 0u) << "interface " << i;
    }
}

TEST_F(EnumerationTest, DevicePathLongerThan259CharactersIsPassedOver)
{
    // The names are sized so that prefix and name together make 260 and 259 characters. With its
    // terminating null, the shorter path takes 260.
    const std::string prefix = "fake-driver:1EE622A9-0025-4619-AFCB-C422B94BE2DD/";
    ScriptedBus tooLong(GUID_BUS_INTERFACE, std::string(260 - prefix.size(), 'x'));
    ScriptedBus longest(GUID_BUS_INTERFACE, std::string(259 - prefix.size(), 'y'));
    // Catches a prefix that no longer matches the paths of the fake driver, which would shift both
    // lengths.
    ASSERT_EQ(tooLong.Driver().DevicePath().size(), 260u);
    longest.nodes = {ScriptedNode{.number = 0}};

    DevicePathList list;
    ASSERT_EQ(CTessel_Main::EnumerateAdapters(&list), ERROR_SUCCESS);
    // The long path was registered first, so the count of 1 also shows that passing it over does
    // not end the enumeration.
    ASSERT_EQ(list.Count, 1u);
    EXPECT_EQ(std::string(list.Paths[0]), longest.Driver().DevicePath());
}

TEST_F(EnumerationTest, NodeListStopsAtTheCallersCapacity)
{
    ScriptedBus first;
    ScriptedBus second;
    for (BYTE number = 0; number < 40; ++number) {
        first.nodes.push_back(ScriptedNode{.number = number, .linkActive = number == 0});
        second.nodes.push_back(ScriptedNode{.number = number, .linkActive = number == 0});
    }
    ASSERT_TRUE(tessel->Open());

    std::vector<NodeRecord> records(NODE_LIST_CAPACITY + 2);
    // A marker in the first record past the capacity; it changes if the list is written too far.
    records[NODE_LIST_CAPACITY].NodeID = 0xBEEF;
    DWORD count = 0;
    EXPECT_EQ(tessel->GetNodeList(records.data(), &count), ERROR_SUCCESS);
    EXPECT_EQ(count, NODE_LIST_CAPACITY);
    // The first adapter fills entries 0 to 39, so entry 63 is index 23 of the second one.
    EXPECT_EQ(records[63].NodeID, 23) << "the 24th node of the second adapter";
    EXPECT_EQ(records[NODE_LIST_CAPACITY].NodeID, 0xBEEF) << "nothing written past the list";

    EXPECT_EQ(List(3).size(), 3u);
    // The tables hold all 80 nodes; the shorter lists above were cut by the capacity alone.
    EXPECT_EQ(List(100).size(), 80u);
}

// An enumeration lists the registry for both interface classes (none has an interface here);
// an unsafe registry directory is still said once per enumeration, and again at the next.
TEST(NodeEnumeration, UnsafeRegistryIsSaidOncePerEnumeration)
{
    test::TempRegistry registry;
    // Mode 0770 lets the group write to the directory, which is what makes the registry refuse it.
    ASSERT_EQ(::chmod(registry.Directory().c_str(), 0770), 0);
    platform::testing::ScopedDeviceBackend sockets(platform::SocketBackend());
    const std::string line = "ieee1394 bus registry " + registry.Directory() +
                             ": is writable by group or others (mode 0770); no device "
                             "interfaces are listed\n";
    testing::internal::CaptureStderr();
    // Each round uses new tables, so the second message shows that the notice is not given just
    // once per process.
    for (int enumeration = 0; enumeration < 2; ++enumeration) {
        std::unique_ptr<CTessel_Main> tables = CTessel_Main::Create();
        ASSERT_NE(tables, nullptr);
        EXPECT_FALSE(tables->Open());
    }
    // Full equality rejects a second line for the other interface class as well as any other
    // output.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
}

}  // namespace

// The nothrow allocations of the test program: an armed one fails (FailNothrowAllocation);
// every other is served by the ordinary operator new, so that operator delete frees what it
// gave.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The order of the tests matters: the countdown drops only for the armed size and only while
    // it is not zero. With ordinal 2, the first match takes it to 1 and is served, the second
    // takes it to 0 and gets null, and later ones are served again because zero means disarmed.
    if (size == g_failingAllocationSize && g_allocationsUntilFailure != 0 &&
        --g_allocationsUntilFailure == 0) {
        return nullptr;
    }
    // The ordinary operator new throws when memory runs out; an exception leaving this noexcept
    // function would end the program, so it is turned into null.
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
