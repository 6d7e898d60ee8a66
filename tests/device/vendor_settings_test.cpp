// The vendor settings block against the fake device: the way to the block through the table,
// the lock taken and released on every path, the check and repair of the stored vendor ID,
// and the step before an update.
#include <gtest/gtest.h>

#include "device/device_layout.h"
#include "device/fw_device.h"
#include "tests/device/device_fixture.h"

namespace {

using fake::Csr;
using Ops = std::vector<std::string>;

// Opens the steps that only discovery calls.
class TestableDevice : public CFwDevice {
public:
    using CFwDevice::CheckVendorSettings;
    using CFwDevice::FindVendorEntry;
    using CFwDevice::LocateVendorBlock;
};

// With the default layout: the table at 0xFFFF_E000_2000 with one entry, the vendor block at
// 0xFFFF_E000_2100, the settings area at 0xFFFF_E000_2200.
const Ops LOCATE_OPS = {"R FFFF.E0000018 4", "R FFFF.E0002000 4", "R FFFF.E0002004 4",
                        "R FFFF.E0002008 4", "R FFFF.E000200C 4", "R FFFF.E0002104 4",
                        "R FFFF.E0002108 4"};
// The take is two steps, a read that must find the word at zero and then a write of 1, so a test
// can make either step fail on its own.
const Ops TAKE_OPS = {"R FFFF.E0002100 4", "W FFFF.E0002100 00000001"};
const std::string RELEASE = "W FFFF.E0002100 00000000";
// The settings area at 0xE0002200 plus 0x60 gives 0xE0002260. The read takes four bytes, although
// the repair below writes only three.
const std::string READ_STORED_ID = "R FFFF.E0002260 4";
const std::string REPAIR = "W FFFF.E0002260 C4B700";
// 0xE0002200 plus 18 (0x12) gives 0xE0002212, and the write is two bytes wide.
const std::string UPDATE_FLAGS = "W FFFF.E0002212 FFFF";
// The second read of the ID checks that the repair took effect, and it comes before the release,
// so the whole repair happens under the lock.
const Ops REPAIR_OPS = {READ_STORED_ID, REPAIR, READ_STORED_ID, RELEASE};

// Joins the pieces in the order given, so an expected sequence reads as locate, take, work,
// release. The comparison with the device's log is exact: an extra, missing or reordered access
// fails the test.
Ops Concat(std::initializer_list<Ops> parts)
{
    Ops all;
    for (const Ops& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Counts attempted writes too, since the log also keeps accesses that failed.
bool AnyWrite(const fake::FakeNode& node)
{
    for (const fake::BusOp& op : node.Ops()) {
        if (op.kind == fake::BusOp::Write) {
            return true;
        }
    }
    return false;
}

class VendorSettingsTest : public fake::DeviceFixture {
protected:
    // Empties the log so that the expected sequences start at the target's own first access.
    VendorSettingsTest() { device.ClearOps(); }

    // Holds no device of its own in these tests: it talks to whichever node g_CurrentNode.NodeID
    // names, which is how some tests point it at a second device.
    TestableDevice target;
};

// --- The stored vendor ID ---------------------------------------------------------------------

TEST_F(VendorSettingsTest, CorrectStoredIdIsCheckedUnderTheLockAndLeftUntouched)
{
    // The fourth byte, 0x77, isn't part of the ID, so it must neither cause a repair nor be
    // changed.
    device.SetStoredVendorBytes({0xC4, 0xB7, 0x00, 0x77});
    EXPECT_TRUE(target.CheckVendorSettings());
    EXPECT_EQ(device.OpStrings(), Concat({LOCATE_OPS, TAKE_OPS, {READ_STORED_ID, RELEASE}}));
    EXPECT_EQ(device.StoredVendorBytes(), (std::array<BYTE, 4>{0xC4, 0xB7, 0x00, 0x77}));
    EXPECT_EQ(device.LockWord(), VENDOR_LOCK_FREE);
}

TEST_F(VendorSettingsTest, OtherStoredValuesAreLeftAlone)
{
    // The second value is a near miss: it shares 00 B7 with the faulty ID 00 B7 00 but has 01 as
    // its third byte. A repair needs all three bytes to match; other values still count as
    // success.
    const std::array<BYTE, 4> values[] = {
        {0x11, 0x22, 0x33, 0x44}, {0x00, 0xB7, 0x01, 0x00}, {0x00, 0x00, 0x00, 0x00}};
    for (const auto& stored : values) {
        device.ClearOps();
        device.SetStoredVendorBytes(stored);
        EXPECT_TRUE(target.CheckVendorSettings());
        EXPECT_EQ(device.OpStrings(), Concat({LOCATE_OPS, TAKE_OPS, {READ_STORED_ID, RELEASE}}));
        EXPECT_EQ(device.StoredVendorBytes(), stored);
    }
}

TEST_F(VendorSettingsTest, FaultyStoredIdIsRepairedWithThreeBytesWhateverTheFourthHolds)
{
    // With 0x5A as the fourth byte, 00 B7 00 5A must become C4 B7 00 5A. A four-byte repair would
    // overwrite that last byte.
    for (BYTE fourth : {BYTE{0x00}, BYTE{0x5A}, BYTE{0xFF}}) {
        device.ClearOps();
        device.SetStoredVendorBytes({0x00, 0xB7, 0x00, fourth});
        EXPECT_TRUE(target.CheckVendorSettings());
        EXPECT_EQ(device.OpStrings(), Concat({LOCATE_OPS, TAKE_OPS, REPAIR_OPS}));
        EXPECT_EQ(device.StoredVendorBytes(), (std::array<BYTE, 4>{0xC4, 0xB7, 0x00, fourth}));
        EXPECT_EQ(device.LockWord(), VENDOR_LOCK_FREE);
    }
}

TEST_F(VendorSettingsTest, RepairThatDoesNotStickReleasesTheLockAndFails)
{
    device.SetStoredVendorBytes({0x00, 0xB7, 0x00, 0x00});
    // The write is reported as successful but changes nothing, so only the second read can reveal
    // it. The sequence shows a single repair attempt and no retry.
    device.IgnoreWrites(device.SettingsAddress() + VendorSettings::VENDOR_ID);
    EXPECT_FALSE(target.CheckVendorSettings());
    EXPECT_EQ(device.OpStrings(), Concat({LOCATE_OPS, TAKE_OPS, REPAIR_OPS}));
    EXPECT_EQ(device.LockWord(), VENDOR_LOCK_FREE);
}

// --- The lock ----------------------------------------------------------------------------------

TEST_F(VendorSettingsTest, LockWordNotFreeMeansNoWriteAtAll)
{
    device.SetStoredVendorBytes({0x00, 0xB7, 0x00, 0x00});  // would be repaired
    // Only a word of zero is free. 0x100 has a zero low byte, so it would pass for free if just
    // that byte were compared.
    for (DWORD lock : {VENDOR_LOCK_TAKEN, DWORD{2}, DWORD{0xFFFFFFFF}, DWORD{0x100}}) {
        SCOPED_TRACE(lock);
        device.SetLockWord(lock);
        device.ClearOps();
        EXPECT_FALSE(target.CheckVendorSettings());
        EXPECT_FALSE(target.PrepareForUpdate());
        // The log was cleared before both calls, so this covers the check and the update step
        // together.
        EXPECT_FALSE(AnyWrite(device));
        // A lock held by someone else must keep its value; a release here would take it away from
        // its holder.
        EXPECT_EQ(device.LockWord(), lock);
    }
    EXPECT_EQ(device.StoredVendorBytes(), (std::array<BYTE, 4>{0x00, 0xB7, 0x00, 0x00}));
    EXPECT_EQ(device.UpdateFlagBytes(), (std::array<BYTE, 2>{0x00, 0x00}));
}

TEST_F(VendorSettingsTest, FailedLockReadWritesNothing)
{
    // An unreadable lock word is treated like a taken one: neither call goes on to the take.
    device.FailReads(device.LockWordAddress(), ERROR_GEN_FAILURE);
    EXPECT_FALSE(target.CheckVendorSettings());
    EXPECT_FALSE(target.PrepareForUpdate());
    EXPECT_FALSE(AnyWrite(device));
}

TEST_F(VendorSettingsTest, FailedLockWriteIsNotFollowedByARelease)
{
    device.FailWrites(device.LockWordAddress(), ERROR_GEN_FAILURE);
    EXPECT_FALSE(target.CheckVendorSettings());
    // The suffix " !31" marks an access that failed with ERROR_GEN_FAILURE, which is 31. The log
    // ends there because a lock that was not taken must not be released.
    EXPECT_EQ(device.OpStrings(),
              Concat({LOCATE_OPS, {"R FFFF.E0002100 4", "W FFFF.E0002100 00000001 !31"}}));
}

// One failure per case, placed after the lock has been taken. The expected accesses start right
// after TAKE_OPS.
struct AfterTakeFailure {
    const char* name;
    std::array<BYTE, 4> stored;
    fake::BusOp::Kind kind;
    bool atLockWord;  // else at the stored ID
    // Matching accesses let through before the failure. With 1 at the lock word the take succeeds
    // and the release fails; with 1 at the stored ID the first read succeeds and the read after
    // the repair fails.
    unsigned skip;
    Ops opsAfterTake;
};

TEST_F(VendorSettingsTest, EveryFailureAfterTheTakeReleasesTheLockAndFails)
{
    // A failed release makes the whole call fail, even when the stored ID was correct, and it is
    // tried only once.
    const std::string RELEASE_FAILED = RELEASE + " !31";
    const AfterTakeFailure cases[] = {
        {"read of the stored ID",
         {0xC4, 0xB7, 0, 0},
         fake::BusOp::Read,
         false,
         0,
         {READ_STORED_ID + " !31", RELEASE}},
        {"repair write",
         {0x00, 0xB7, 0, 0},
         fake::BusOp::Write,
         false,
         0,
         {READ_STORED_ID, REPAIR + " !31", RELEASE}},
        {"read after the repair",
         {0x00, 0xB7, 0, 0},
         fake::BusOp::Read,
         false,
         1,
         {READ_STORED_ID, REPAIR, READ_STORED_ID + " !31", RELEASE}},
        {"release after a good check",
         {0xC4, 0xB7, 0, 0},
         fake::BusOp::Write,
         true,
         1,
         {READ_STORED_ID, RELEASE_FAILED}},
    };
    for (const AfterTakeFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case keeps the failures set up for one case from reaching the
        // next.
        fake::FakeDevice failing(2);
        bus.Attach(failing);
        // Without this the target would go on talking to the fixture's device, and the new one's
        // log would stay empty.
        g_CurrentNode.NodeID = failing.Number();
        failing.SetStoredVendorBytes(c.stored);
        const fake::BusAddress at = c.atLockWord
                                        ? failing.LockWordAddress()
                                        : failing.SettingsAddress() + VendorSettings::VENDOR_ID;
        if (c.kind == fake::BusOp::Read) {
            failing.FailReads(at, ERROR_GEN_FAILURE, c.skip);
        } else {
            failing.FailWrites(at, ERROR_GEN_FAILURE, c.skip);
        }
        EXPECT_FALSE(target.CheckVendorSettings());
        EXPECT_EQ(failing.OpStrings(), Concat({LOCATE_OPS, TAKE_OPS, c.opsAfterTake}));
        // The next case attaches another device under the same number, so this one leaves the bus
        // before it goes out of scope.
        bus.Detach(failing);
    }
}

// --- The step before an update ------------------------------------------------------------------

TEST_F(VendorSettingsTest, PrepareForUpdateWritesFfFfAtPlus18UnderTheLock)
{
    EXPECT_TRUE(target.PrepareForUpdate());
    EXPECT_EQ(device.OpStrings(), Concat({LOCATE_OPS, TAKE_OPS, {UPDATE_FLAGS, RELEASE}}));
    EXPECT_EQ(device.UpdateFlagBytes(), (std::array<BYTE, 2>{0xFF, 0xFF}));
    EXPECT_EQ(device.LockWord(), VENDOR_LOCK_FREE);
}

TEST_F(VendorSettingsTest, PrepareForUpdateFailuresAfterTheTakeRelease)
{
    // The flags are the only work done under the lock here, and their failed write must still be
    // followed by the release.
    device.FailWrites(device.SettingsAddress() + VendorSettings::UPDATE_FLAGS, ERROR_GEN_FAILURE);
    EXPECT_FALSE(target.PrepareForUpdate());
    EXPECT_EQ(device.OpStrings(), Concat({LOCATE_OPS, TAKE_OPS, {UPDATE_FLAGS + " !31", RELEASE}}));

    fake::FakeDevice failing(2);
    bus.Attach(failing);
    g_CurrentNode.NodeID = failing.Number();
    // The skip of 1 lets the take through and fails the release. The result is false although the
    // flags have already been written.
    failing.FailWrites(failing.LockWordAddress(), ERROR_GEN_FAILURE, 1);
    EXPECT_FALSE(target.PrepareForUpdate()) << "the release write failed";
    EXPECT_EQ(failing.OpStrings(),
              Concat({LOCATE_OPS, TAKE_OPS, {UPDATE_FLAGS, RELEASE + " !31"}}));
}

// --- Finding the block ----------------------------------------------------------------------

TEST_F(VendorSettingsTest, SettingsAdrHiIsTheStoredLowHalfMinusOne)
{
    // Only the low 16 bits count, and the subtraction wraps: 0xABCD0005 gives 5 - 1 = 4, while 0
    // and 0x10000 both have a low half of 0 and give 0xFFFF.
    const struct {
        DWORD stored;
        WORD adrHi;
    } cases[] = {{0, 0xFFFF}, {1, 0x0000}, {0xABCD0005, 0x0004}, {0x10000, 0xFFFF}};
    for (const auto& c : cases) {
        fake::VendorLayout layout;
        layout.storedAdrHi = c.stored;
        device.SetVendorLayout(layout);
        // A starting value that no case expects, so an output left unset can't pass for a result.
        WORD adrHi = 0x1234;
        DWORD adrLo = 0;
        ASSERT_TRUE(target.LocateVendorBlock(adrHi, adrLo));
        EXPECT_EQ(adrHi, c.adrHi);
        EXPECT_EQ(adrLo, 0xE0002200u);
    }
}

TEST_F(VendorSettingsTest, SettingsInAnotherAdrHiAreReachedThere)
{
    fake::VendorLayout layout;
    layout.storedAdrHi = 1;  // AdrHi 0x0000
    device.SetVendorLayout(layout);
    device.SetStoredVendorBytes({0x00, 0xB7, 0x00, 0x00});
    device.ClearOps();
    EXPECT_TRUE(target.CheckVendorSettings());
    // Only the settings accesses move to AdrHi 0x0000. The lock word belongs to the vendor block,
    // so it is still taken and released at 0xFFFF.
    EXPECT_EQ(
        device.OpStrings(),
        Concat({LOCATE_OPS,
                TAKE_OPS,
                {"R 0000.E0002260 4", "W 0000.E0002260 C4B700", "R 0000.E0002260 4", RELEASE}}));
}

TEST_F(VendorSettingsTest, EntryOfTheMakerWithoutItsTagIsPassedOver)
{
    fake::VendorLayout layout;
    // Each entry holds an ID, a tag and a block offset, and takes 20 bytes: the IDs lie at
    // 0xE0002004, 0xE0002018 and 0xE000202C. The third entry's offset of 0x100 from the table
    // gives the block at 0xE0002100. The fourth would match as well but is never read, because the
    // first match wins.
    layout.entries = {{0x00B7C4, 0x101, 0x40},
                      {0x001122, 0x100, 0x80},
                      {0x00B7C4, 0x100, 0x100},
                      {0x00B7C4, 0x100, 0x300}};
    device.SetVendorLayout(layout);
    device.ClearOps();
    EXPECT_TRUE(target.PrepareForUpdate());
    EXPECT_EQ(device.OpStrings(),
              (Ops{"R FFFF.E0000018 4", "R FFFF.E0002000 4", "R FFFF.E0002004 4",
                   "R FFFF.E0002008 4",  // the maker's ID, tag 0x101
                   "R FFFF.E0002018 4",  // another vendor
                   // the first match: ID, tag and block offset
                   "R FFFF.E000202C 4", "R FFFF.E0002030 4", "R FFFF.E0002034 4",
                   "R FFFF.E0002104 4", "R FFFF.E0002108 4", "R FFFF.E0002100 4",
                   "W FFFF.E0002100 00000001", UPDATE_FLAGS, RELEASE}));
}

TEST_F(VendorSettingsTest, TableWithoutEntriesFailsAfterPointerAndCount)
{
    // The count is signed, so 0x80000000 is negative and must end the search like zero does, not
    // start a very long walk.
    for (LONG count : {0, -1, static_cast<LONG>(0x80000000)}) {
        SCOPED_TRACE(count);
        fake::VendorLayout layout;
        layout.count = count;
        device.SetVendorLayout(layout);
        device.ClearOps();
        EXPECT_FALSE(target.CheckVendorSettings());
        EXPECT_EQ(device.OpStrings(), (Ops{"R FFFF.E0000018 4", "R FFFF.E0002000 4"}));
    }
}

TEST_F(VendorSettingsTest, HugeEntryCountIsWalkedNoFurtherThanTheCap)
{
    fake::VendorLayout layout;
    layout.count = 0x7FFFFFFF;
    layout.entries = {{0x001122, 0x100, 0x80}};  // entries never written read as zero
    device.SetVendorLayout(layout);
    device.ClearOps();
    EXPECT_FALSE(target.CheckVendorSettings());
    // Two reads for the table pointer and the count, then one ID read for each of 256 entries. No
    // entry has the maker's ID, so no tag or offset is read.
    EXPECT_EQ(device.Ops().size(), 2u + 256u);
}

TEST_F(VendorSettingsTest, EveryTestedReadOnTheWayToTheBlockFailsTheSearch)
{
    // In order of access: the table pointer, the entry count, the first entry's ID, and the two
    // words of the vendor block that give the settings address.
    const DWORD addresses[] = {0xE0000018, 0xE0002000, 0xE0002004, 0xE0002104, 0xE0002108};
    for (DWORD address : addresses) {
        SCOPED_TRACE(address);
        fake::FakeDevice failing(2);
        bus.Attach(failing);
        g_CurrentNode.NodeID = failing.Number();
        failing.FailReads(Csr(address), ERROR_GEN_FAILURE);
        EXPECT_FALSE(target.CheckVendorSettings());
        // The log keeps the failed read itself, so it must be the last access.
        EXPECT_EQ(failing.Ops().back().address, Csr(address)) << "nothing after the failed read";
        EXPECT_FALSE(AnyWrite(failing));
        bus.Detach(failing);
    }
}

TEST_F(VendorSettingsTest, FindVendorEntryStopsAtAFailedEntryRead)
{
    fake::VendorLayout layout;
    layout.entries = {{0x001122, 0x100, 0x80}, {0x00B7C4, 0x100, 0x100}};
    device.SetVendorLayout(layout);
    device.FailReads(Csr(0xE0002018), ERROR_GEN_FAILURE);
    device.ClearOps();
    // A marker value: a failed search must leave the caller's variable as it was.
    DWORD block = 0x5555;
    // The first entry belongs to another vendor, so the search moves on to the second. That ID
    // can't be read, and the search ends without trying its tag or offset.
    EXPECT_FALSE(target.FindVendorEntry(2, 0xE0002000, block));
    EXPECT_EQ(block, 0x5555u);
    EXPECT_EQ(device.OpStrings(), (Ops{"R FFFF.E0002004 4", "R FFFF.E0002018 4 !31"}));
}

}  // namespace
