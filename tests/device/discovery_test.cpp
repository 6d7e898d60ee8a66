// Discovery against fake buses: the walk's choices, the texts read from the configuration ROM
// and the nickname record, the results and what they leave, the handles of the adapters, and
// devices whose ROM pointers and lengths lead anywhere.
#include <gtest/gtest.h>

#include <memory>

#include "bus/node_enumeration.h"
#include "device/device_layout.h"
#include "device/fw_device.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/device/fake_device.h"

namespace {

using fake::ConfigRom;
using fake::Csr;
using fake::FakeDevice;

// The bus information block of a ROM built by hand: info length 4, then the root directory.
std::vector<DWORD> RomWithRoot(const std::vector<DWORD>& entries,
                               const std::vector<DWORD>& tail = {})
{
    std::vector<DWORD> rom = {0x04040000, 0x31333934, 0,
                              0x0011B7C4, 0x00000002, static_cast<DWORD>(entries.size()) << 16};
    rom.insert(rom.end(), entries.begin(), entries.end());
    rom.insert(rom.end(), tail.begin(), tail.end());
    return rom;
}
constexpr DWORD ROOT_ENTRY_0 = 0xF0000418;  // with RomWithRoot

// A target's ROM: the maker's vendor ID, model A and, when given, the model name.
std::vector<DWORD> TargetRom(const std::string& modelName = {})
{
    ConfigRom rom;
    rom.Vendor(0x00B7C4).Model(0x130009);
    if (!modelName.empty()) {
        rom.ModelName(modelName);
    }
    return rom.Quadlets();
}
constexpr DWORD VENDOR_OK = 0x0300B7C4;
constexpr DWORD MODEL_OK = 0x17130009;

class DiscoveryTest : public testing::Test {
protected:
    DiscoveryTest() { platform::testing::SetClockHooks(&clock); }
    ~DiscoveryTest() override
    {
        CloseKeptHandle();
        g_CurrentNode = NodeRecord{};
        platform::testing::SetClockHooks(nullptr);
    }

    // Discovery as the window runs it: the handle kept from the last discovery is closed
    // first, and the target's handle is kept after DISCOVER_OK.
    LONG Run()
    {
        CloseKeptHandle();
        const LONG result = target.Discover();
        if (result == DISCOVER_OK) {
            m_kept = g_CurrentNode.Handle;
        }
        return result;
    }
    void CloseKeptHandle()
    {
        if (m_kept != nullptr) {
            CloseHandle(m_kept);
            m_kept = nullptr;
        }
    }

    // A target device with this ROM, on the first adapter unless another is named.
    FakeDevice& AddDevice(WORD number, const std::vector<DWORD>& rom, fake::FakeBus* on = nullptr)
    {
        devices.push_back(std::make_unique<FakeDevice>(number));
        devices.back()->SetConfigRom(rom);
        (on != nullptr ? *on : *bus).Attach(*devices.back());
        return *devices.back();
    }

    // Starts a case afresh: one adapter with no other node, no devices.
    void NewBus()
    {
        CloseKeptHandle();
        bus.reset();
        devices.clear();
        bus = std::make_unique<fake::FakeBus>();
    }

    // What the walk read of a node: its transactions after the enumeration's unique ID read,
    // up to the vendor settings check.
    static std::vector<std::string> WalkOps(const fake::FakeNode& node)
    {
        std::vector<std::string> all = node.OpStrings();
        auto start = std::find(all.rbegin(), all.rend(), "R FFFF.F0000410 4");
        std::vector<std::string> walk(start == all.rend() ? all.begin() : start.base(), all.end());
        auto end = std::find(walk.begin(), walk.end(), "R FFFF.E0000018 4");
        walk.erase(end, walk.end());
        return walk;
    }

    static unsigned ReadsFrom(const fake::FakeNode& node, DWORD first, DWORD end)
    {
        unsigned reads = 0;
        for (const fake::BusOp& op : node.Ops()) {
            if (op.kind == fake::BusOp::Read && op.address >= Csr(first) && op.address < Csr(end)) {
                ++reads;
            }
        }
        return reads;
    }

    platform::testing::ManualClock clock;
    std::vector<std::unique_ptr<FakeDevice>> devices;  // outlive the buses
    std::unique_ptr<fake::FakeBus> bus = std::make_unique<fake::FakeBus>();
    CFwDevice target;

private:
    HANDLE m_kept = nullptr;
};

// --- The walk -----------------------------------------------------------------------------------

struct WalkCase {
    const char* name;
    std::vector<std::vector<DWORD>> roots;  // root entries of nodes 1, 2, ... (empty: no answer)
    LONG result;
    WORD chosen;  // node number of the target
};

TEST_F(DiscoveryTest, WalkTakesTheFirstNodeWithAnAcceptedPair)
{
    const WalkCase cases[] = {
        {"no other node", {}, DISCOVER_NOT_FOUND, 0},
        {"maker's ID and model A", {{VENDOR_OK, MODEL_OK}}, DISCOVER_OK, 1},
        {"maker's ID and model B", {{VENDOR_OK, 0x17140022}}, DISCOVER_OK, 1},
        {"faulty ID and model A", {{0x0300B700, MODEL_OK}}, DISCOVER_OK, 1},
        {"faulty ID and model B is passed over",
         {{0x0300B700, 0x17140022}, {VENDOR_OK, MODEL_OK}},
         DISCOVER_OK,
         2},
        {"faulty ID and model B alone", {{0x0300B700, 0x17140022}}, DISCOVER_NOT_FOUND, 0},
        {"model before vendor", {{0x17140022, VENDOR_OK}}, DISCOVER_OK, 1},
        {"first vendor entry counts",
         {{0x0300B700, VENDOR_OK, 0x17140022}, {VENDOR_OK, MODEL_OK}},
         DISCOVER_OK,
         2},
        {"other values passed over",
         {{0x03123456, 0x17999999, 0x0300B7C5, VENDOR_OK, MODEL_OK}},
         DISCOVER_OK,
         1},
        {"vendor only, then model only", {{VENDOR_OK}, {MODEL_OK}}, DISCOVER_NOT_FOUND, 0},
        {"other keys with accepted values", {{0x0400B7C4, 0x18130009}}, DISCOVER_NOT_FOUND, 0},
        {"first ROM read fails", {{}, {VENDOR_OK, MODEL_OK}}, DISCOVER_OK, 2},
        {"two qualifying nodes", {{VENDOR_OK, MODEL_OK}, {VENDOR_OK, 0x17140022}}, DISCOVER_OK, 1},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewBus();
        for (std::size_t i = 0; i < c.roots.size(); ++i) {
            FakeDevice& node = AddDevice(static_cast<WORD>(i + 1), RomWithRoot(c.roots[i]));
            if (c.roots[i].empty()) {
                node.SetResponding(false);
            }
        }
        EXPECT_EQ(Run(), c.result);
        if (c.result == DISCOVER_OK) {
            EXPECT_EQ(g_CurrentNode.NodeID, c.chosen);
            EXPECT_EQ(g_CurrentNode.IsLocal, 0);
            EXPECT_EQ(g_CurrentNode.BusID, LOCAL_BUS_ID);
            EXPECT_EQ(bus->OpenHandles(), 1u);
        } else {
            EXPECT_EQ(bus->OpenHandles(), 0u);
        }
    }
}

TEST_F(DiscoveryTest, DecisionFallsAtTheEntryThatCompletesThePair)
{
    FakeDevice& accepted =
        AddDevice(1, RomWithRoot({0x17140022, VENDOR_OK, 0x0300B700, 0x17130009}));
    FakeDevice& excluded = AddDevice(2, RomWithRoot({0x0300B700, 0x17140022, VENDOR_OK, MODEL_OK}));
    EXPECT_EQ(Run(), DISCOVER_OK);
    EXPECT_EQ(g_CurrentNode.NodeID, 1);
    const std::vector<std::string> fourReads = {"R FFFF.F0000400 4", "R FFFF.F0000414 4",
                                                "R FFFF.F0000418 4", "R FFFF.F000041C 4"};
    EXPECT_EQ(WalkOps(accepted), fourReads);
    EXPECT_TRUE(excluded.Ops().size() <= 3u) << "node 2 is never examined, only enumerated";

    // The excluded pair ends the node at its second entry; the entries after it are not read.
    NewBus();
    FakeDevice& only = AddDevice(1, RomWithRoot({0x0300B700, 0x17140022, VENDOR_OK, MODEL_OK}));
    EXPECT_EQ(Run(), DISCOVER_NOT_FOUND);
    EXPECT_EQ(WalkOps(only), fourReads);
}

TEST_F(DiscoveryTest, LocalNodeIsNeverExamined)
{
    // A device model at the adapter's own node number: listed as the local node.
    FakeDevice& local = AddDevice(bus->LocalNodeNumber(), TargetRom());
    EXPECT_EQ(Run(), DISCOVER_NOT_FOUND);
    EXPECT_TRUE(local.Ops().empty());
    EXPECT_EQ(target.GetModelName(), "");
    EXPECT_EQ(target.GetNickname(), "");
}

TEST_F(DiscoveryTest, FirstQualifyingNodeInAdapterOrderWins)
{
    fake::FakeBus second;
    AddDevice(1, RomWithRoot({0x03000001, MODEL_OK}));          // adapter 0: another vendor
    AddDevice(1, RomWithRoot({VENDOR_OK, MODEL_OK}), &second);  // adapter 1
    AddDevice(2, RomWithRoot({VENDOR_OK, MODEL_OK}), &second);
    EXPECT_EQ(Run(), DISCOVER_OK);
    EXPECT_EQ(g_CurrentNode.NodeID, 1);
    EXPECT_EQ(second.OpenHandles(), 1u);
    EXPECT_EQ(bus->OpenHandles(), 0u);
    EXPECT_TRUE(devices[2]->LoaderCommandsSeen().empty());
}

// --- Texts --------------------------------------------------------------------------------------

TEST_F(DiscoveryTest, FoundDeviceGivesItsModelNameAndNickname)
{
    FakeDevice& device = AddDevice(1, TargetRom("Ostrana Model 1"));
    device.SetNickname("Studio A");
    EXPECT_EQ(Run(), DISCOVER_OK);
    EXPECT_EQ(target.GetModelName(), "Ostrana Model 1");
    EXPECT_EQ(target.GetNickname(), "Studio A");
}

TEST_F(DiscoveryTest, ModelNameSkipsZeroBytesAndIsEmptyWithoutADirectoryEntry)
{
    const struct {
        const char* name;
        std::vector<DWORD> rom;
        std::string modelName;
    } cases[] = {
        {"zero bytes", TargetRom(std::string("A\0BC", 4)), "ABC"},
        {"no key-0xC7 entry", TargetRom(), ""},
        {"directory entry first",
         ConfigRom().ModelName("X-1").Model(0x140022).Vendor(0x00B7C4).Quadlets(), "X-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewBus();
        AddDevice(1, c.rom);
        EXPECT_EQ(Run(), DISCOVER_OK);
        EXPECT_EQ(target.GetModelName(), c.modelName);
    }
}

TEST_F(DiscoveryTest, ModelEntryInTheDirectorysLastPositionPairsWithNothing)
{
    // Root: vendor, model, directory one quadlet on; the directory holds two model entries,
    // and right after it sits a leaf entry that must not be read.
    const DWORD directory = ROOT_ENTRY_0 + 4 * 3;
    FakeDevice& device = AddDevice(
        1, RomWithRoot({VENDOR_OK, MODEL_OK, 0xC7000001},
                       {0x00020000, MODEL_OK, MODEL_OK, 0x81000001, 0x00020000, 0, 0x41424344}));
    EXPECT_EQ(Run(), DISCOVER_OK);
    EXPECT_EQ(target.GetModelName(), "");
    EXPECT_EQ(ReadsFrom(device, directory + 12, directory + 16), 0u);
}

TEST_F(DiscoveryTest, FailedReadsOfTheTextsStillGiveOk)
{
    const std::vector<DWORD> rom = TargetRom("ABCDEFGH");
    FakeDevice& device = AddDevice(1, rom);
    // The leaf's first text quadlet ("ABCD") and the nickname's pointer cannot be read.
    const DWORD firstText = CONFIG_ROM_START + 4 * static_cast<DWORD>(rom.size() - 2);
    device.FailReads(Csr(firstText), ERROR_GEN_FAILURE);
    device.FailReads(Csr(NICKNAME_SECTION_POINTER), ERROR_GEN_FAILURE);
    EXPECT_EQ(Run(), DISCOVER_OK);
    EXPECT_EQ(target.GetModelName(), "EFGH");
    EXPECT_EQ(target.GetNickname(), "");
}

struct NicknameCase {
    const char* name;
    std::vector<DWORD> record;
    std::string text;
    unsigned reads;  // from the record's first quadlet on
};

TEST_F(DiscoveryTest, NicknameTakesItsCountedCharactersSkippingZeroBytes)
{
    std::vector<DWORD> longRecord = {0xFF787878};
    longRecord.insert(longRecord.end(), 63, 0x78787878);
    longRecord.push_back(0x79797979);  // past the 255 characters: never read
    const NicknameCase cases[] = {
        {"length 0", {0x00414243, 0x44454647}, "", 1},
        {"length 3", {0x03414243, 0x44454647}, "ABC", 1},
        {"length 5", {0x05414243, 0x44454647, 0x48494A4B}, "ABCDE", 2},
        {"zero byte skipped", {0x05410042, 0x43444546, 0x47000000}, "ABCDE", 2},
        {"zeros only", {0x04000000, 0x00000000, 0x41414141}, "", 2},
        {"length 255", longRecord, std::string(255, 'x'), 64},
    };
    FakeDevice& device = AddDevice(1, TargetRom());
    const DWORD record = static_cast<DWORD>(device.NicknameRecordAddress());
    for (const NicknameCase& c : cases) {
        SCOPED_TRACE(c.name);
        device.SetNicknameRecord(c.record);
        device.ClearOps();
        ASSERT_EQ(Run(), DISCOVER_OK);
        EXPECT_EQ(target.GetNickname(), c.text);
        EXPECT_EQ(ReadsFrom(device, record, record + 4 * 70), c.reads);
    }
}

TEST_F(DiscoveryTest, NicknamePointerIsFollowedFromTheSectionWithBit31Ignored)
{
    FakeDevice& device = AddDevice(1, TargetRom());
    // Section at 0xFFFF_E000_3000; its pointer 0x80000020 gives the record at S + 4 + 0x20.
    device.Memory().SetQuadlet(Csr(NICKNAME_SECTION_POINTER), 0x3000);
    device.Memory().SetQuadlet(Csr(0xE0003014), 0x80000020);
    device.Memory().SetQuadlet(Csr(0xE0003024), 0x024F4B00);
    EXPECT_EQ(Run(), DISCOVER_OK);
    EXPECT_EQ(target.GetNickname(), "OK");
}

// --- Results and what they leave -------------------------------------------------------------

TEST_F(DiscoveryTest, LockFailureEmptiesTheTextsAndReadsNoneOfThem)
{
    FakeDevice& device = AddDevice(1, TargetRom("M"));
    ASSERT_EQ(Run(), DISCOVER_OK);
    ASSERT_EQ(target.GetModelName(), "M");

    device.SetLockWord(VENDOR_LOCK_TAKEN);
    device.ClearOps();
    EXPECT_EQ(Run(), DISCOVER_LOCK_FAILED);
    EXPECT_EQ(target.GetModelName(), "");
    EXPECT_EQ(target.GetNickname(), "");
    const std::vector<std::string> ops = device.OpStrings();
    EXPECT_EQ(ops.back(), "R FFFF.E0002100 4") << "nothing after the lock word was found taken";
    EXPECT_EQ(bus->OpenHandles(), 0u);
}

TEST_F(DiscoveryTest, FaultyStoredIdIsRepairedDuringDiscovery)
{
    FakeDevice& device = AddDevice(1, ConfigRom().Vendor(0x00B700).Model(0x130009).Quadlets());
    device.SetStoredVendorBytes({0x00, 0xB7, 0x00, 0x00});
    EXPECT_EQ(Run(), DISCOVER_OK);
    EXPECT_EQ(device.StoredVendorBytes(), (std::array<BYTE, 4>{0xC4, 0xB7, 0x00, 0x00}));

    device.SetStoredVendorBytes({0x00, 0xB7, 0x00, 0x00});
    device.IgnoreWrites(device.SettingsAddress() + VendorSettings::VENDOR_ID);
    EXPECT_EQ(Run(), DISCOVER_LOCK_FAILED);
    EXPECT_EQ(device.LockWord(), VENDOR_LOCK_FREE);
}

TEST_F(DiscoveryTest, NoBusLeavesTheTextsAsTheyWere)
{
    AddDevice(1, TargetRom("M"));
    ASSERT_EQ(Run(), DISCOVER_OK);

    bus->Driver().FailOpens(ERROR_ACCESS_DENIED);  // the adapter cannot be opened
    EXPECT_EQ(Run(), DISCOVER_NO_BUS);
    EXPECT_EQ(target.GetModelName(), "M");
    EXPECT_EQ(target.GetNickname(), "Studio A");

    bus.reset();
    platform::testing::FakeDriversOnly noInterface;
    EXPECT_EQ(Run(), DISCOVER_NO_BUS);
    EXPECT_EQ(target.GetModelName(), "M");
}

// --- Handles ------------------------------------------------------------------------------------

TEST_F(DiscoveryTest, OnlyTheTargetsAdapterStaysOpen)
{
    fake::FakeBus second;
    fake::FakeBus third;
    AddDevice(1, RomWithRoot({0x03000001, MODEL_OK}));
    AddDevice(1, RomWithRoot({VENDOR_OK, MODEL_OK}), &second);
    for (int refresh = 0; refresh < 3; ++refresh) {
        SCOPED_TRACE(refresh);
        EXPECT_EQ(Run(), DISCOVER_OK);
        EXPECT_EQ(bus->OpenHandles(), 0u);
        EXPECT_EQ(second.OpenHandles(), 1u);
        EXPECT_EQ(third.OpenHandles(), 0u);
        CloseKeptHandle();  // as the window's Refresh does
        EXPECT_EQ(second.OpenHandles(), 0u);
    }
}

TEST_F(DiscoveryTest, EveryAdapterIsClosedWhenNoTargetIsKept)
{
    fake::FakeBus second;
    FakeDevice& device = AddDevice(1, RomWithRoot({VENDOR_OK, MODEL_OK}), &second);
    device.SetLockWord(VENDOR_LOCK_TAKEN);
    EXPECT_EQ(Run(), DISCOVER_LOCK_FAILED);
    EXPECT_EQ(bus->OpenHandles(), 0u);
    EXPECT_EQ(second.OpenHandles(), 0u);

    second.Detach(device);
    EXPECT_EQ(Run(), DISCOVER_NOT_FOUND);
    EXPECT_EQ(bus->OpenHandles(), 0u);
    EXPECT_EQ(second.OpenHandles(), 0u);
    EXPECT_EQ(second.TotalOpens(), 2u);
}

// --- A device's pointers and lengths, whatever they say ------------------------------------------

struct RomBoundsCase {
    const char* name;
    std::vector<DWORD> rom;
    LONG result;
    std::string modelName;
};

TEST_F(DiscoveryTest, RomReadsStayInsideTheOneKibRomWhateverItsPointersSay)
{
    std::vector<DWORD> fullLeaf = RomWithRoot({VENDOR_OK, MODEL_OK, 0xC7000001},
                                              {0x00020000, MODEL_OK, 0x81000001, 0xFFFF0000});
    fullLeaf.resize(256, 0x41000000);  // "A" in every quadlet to the ROM's end
    std::vector<DWORD> hugeRoot = RomWithRoot({0x0C000000, 0x0D000000});
    hugeRoot[5] = 0xFFFF0000;
    const RomBoundsCase cases[] = {
        {"information length 255",
         {0xFF040000, 0x31333934, 0, 0, 0, 0x00020000, VENDOR_OK, MODEL_OK},
         DISCOVER_NOT_FOUND,
         ""},
        {"root directory of 65535 entries", hugeRoot, DISCOVER_NOT_FOUND, ""},
        {"directory far outside", RomWithRoot({VENDOR_OK, MODEL_OK, 0xC7FFFFFF}), DISCOVER_OK, ""},
        {"directory pointing at itself", RomWithRoot({VENDOR_OK, MODEL_OK, 0xC7000000}),
         DISCOVER_OK, ""},
        {"directory of 65535 entries",
         RomWithRoot({VENDOR_OK, MODEL_OK, 0xC7000001}, {0xFFFF0000, 0x12000000}), DISCOVER_OK, ""},
        {"leaf far outside",
         RomWithRoot({VENDOR_OK, MODEL_OK, 0xC7000001}, {0x00020000, MODEL_OK, 0x81FFFFFF}),
         DISCOVER_OK, ""},
        {"leaf pointing at its own entry",
         RomWithRoot({VENDOR_OK, MODEL_OK, 0xC7000001}, {0x00020000, MODEL_OK, 0x81000000}),
         DISCOVER_OK, ""},
        {"leaf of 65535 quadlets", fullLeaf, DISCOVER_OK, std::string(256 - 13, 'A')},
    };
    for (const RomBoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewBus();
        FakeDevice& device = AddDevice(1, c.rom);
        EXPECT_EQ(Run(), c.result);
        EXPECT_EQ(target.GetModelName(), c.modelName);
        // Discovery reads nothing of the CSR space but the ROM, so every read there is a ROM
        // read and must lie inside it, however far outside a pointer leads.
        for (const fake::BusOp& op : device.Ops()) {
            if (op.address >= Csr(0xF0000000)) {
                EXPECT_GE(op.address, Csr(0xF0000400)) << op.ToString();
                EXPECT_LT(op.address, Csr(0xF0000800)) << op.ToString();
            }
        }
        EXPECT_LE(device.Ops().size(), 3u * 256u + 100u);
    }
}

}  // namespace
