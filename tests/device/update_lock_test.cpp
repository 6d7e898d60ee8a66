// The lock an updater holds on its device: named by the device's unique ID (read again where the
// listing could not read it), one holder at a time, and discovery that writes nothing to a device
// another updater holds.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/device_layout.h"
#include "device/fw_device.h"
#include "device/update_lock.h"
#include "tests/device/device_fixture.h"
#include "tests/support/named_objects.h"

namespace {

namespace fs = std::filesystem;
using fake::Csr;

constexpr ULONGLONG kDeviceId = 0x0011B7C400000001ull;  // the fake device's EUI-64
constexpr const char* kLockName = "update-0011B7C400000001";

class UpdateLockTest : public fake::DeviceFixture {
protected:
    // Another updater's hold on the device's lock: a handle of its own that owns it.
    HANDLE HoldElsewhere()
    {
        HANDLE other = CreateMutexA(nullptr, FALSE, kLockName);
        EXPECT_NE(other, nullptr);
        EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
        return other;
    }
    bool FreeForOthers()
    {
        HANDLE other = CreateMutexA(nullptr, FALSE, kLockName);
        const bool free = other != nullptr && WaitForSingleObject(other, 0) == WAIT_OBJECT_0;
        CloseHandle(other);
        return free;
    }

    test::ScopedNamedObjects folder;
};

TEST_F(UpdateLockTest, TheListedUniqueIdNamesTheLockAndNothingIsSent)
{
    g_CurrentNode.UniqueID = UniqueId64::FromValue(kDeviceId);
    CUpdateLock lock;
    EXPECT_EQ(lock.Take(), UPDATE_LOCK_TAKEN);
    EXPECT_TRUE(lock.Held());
    EXPECT_TRUE(fs::is_regular_file(fs::path(folder.Folder()) / kLockName));
    EXPECT_TRUE(device.Ops().empty());
    EXPECT_FALSE(FreeForOthers());
    lock.Release();
    EXPECT_FALSE(lock.Held());
    EXPECT_TRUE(FreeForOthers());
}

// Where the listing put a status in the ID's place, the ID is read from the device itself.
TEST_F(UpdateLockTest, AnIdTheListingCouldNotReadIsReadAgain)
{
    g_CurrentNode.UniqueID = UniqueId64::FromStatus(ERROR_SEM_TIMEOUT);
    CUpdateLock lock;
    EXPECT_EQ(lock.Take(), UPDATE_LOCK_TAKEN);
    EXPECT_EQ(device.OpStrings(),
              (std::vector<std::string>{"R FFFF.F000040C 4", "R FFFF.F0000410 4"}));
    EXPECT_FALSE(FreeForOthers()) << "the lock of the device's own ID";

    lock.Release();
    device.FailReads(Csr(0xF000040C), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(lock.Take(), UPDATE_LOCK_NO_DEVICE_ID);
    EXPECT_FALSE(lock.Held());
}

TEST_F(UpdateLockTest, AnotherHoldersLockIsNotTaken)
{
    g_CurrentNode.UniqueID = UniqueId64::FromValue(kDeviceId);
    HANDLE other = HoldElsewhere();
    CUpdateLock lock;
    EXPECT_EQ(lock.Take(), UPDATE_LOCK_IN_USE);
    EXPECT_FALSE(lock.Held());
    CloseHandle(other);  // the other updater ends
    EXPECT_EQ(lock.Take(), UPDATE_LOCK_TAKEN);
}

// Discovery with a lock writes to the device only under it: while another updater holds the
// device, it reads the configuration ROM and nothing else.
TEST_F(UpdateLockTest, DiscoveryLeavesADeviceAnotherUpdaterHoldsUntouched)
{
    CFwDevice target;
    CUpdateLock lock;
    HANDLE other = HoldElsewhere();
    device.ClearOps();
    EXPECT_EQ(target.Discover(&lock), DISCOVER_IN_USE);
    EXPECT_FALSE(lock.Held());
    for (const fake::BusOp& op : device.Ops()) {
        EXPECT_EQ(op.kind, fake::BusOp::Read) << op.ToString();
        EXPECT_GE(op.address, Csr(0xF0000400)) << op.ToString() << ": only the ROM is read";
    }
    EXPECT_EQ(device.LockWord(), VENDOR_LOCK_FREE);

    CloseHandle(other);
    device.ClearOps();
    EXPECT_EQ(target.Discover(&lock), DISCOVER_OK);
    EXPECT_TRUE(lock.Held()) << "left held for the caller's look-up of \"dice\"";
    EXPECT_FALSE(FreeForOthers());
    bool wroteTheVendorLock = false;
    for (const fake::BusOp& op : device.Ops()) {
        wroteTheVendorLock = wroteTheVendorLock || op.kind == fake::BusOp::Write;
    }
    EXPECT_TRUE(wroteTheVendorLock);
    CloseHandle(g_CurrentNode.Handle);
}

}  // namespace
