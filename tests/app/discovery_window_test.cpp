// Discovery as the user sees it: the real main window offscreen against a fake bus with the
// fake target device; texts, the current version, the Update button, the messages of the
// fatal results, and Refresh.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "bus/bus_requests.h"
#include "device/device_layout.h"
#include "platform/win32/device_io.h"
#include "platform/win32/testing/fake_driver.h"
#include "platform/win32/kernel.h"
#include "tests/device/fake_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace test;
using fake::FakeDevice;

// Opens the updater's dialog on a fake bus and checks what discovery leaves on the screen, at the
// start and after Refresh. The fixture writes a usable image file and attaches a device before
// each test; the test then alters that state and hands m_runner.Run a script that acts on the open
// window. What exists only while the window is open, such as its handles, the script copies into
// locals, while texts and buttons are checked afterwards from the WindowRun. A script that calls
// EndDialog closes the window itself; with an empty one the window has to close of its own accord.
bool EnabledNow(HWND dialog, int id)
{
    for (const auto& control : platform::ui::testing::Controls(dialog)) {
        if (control.id == id) {
            return control.enabled;
        }
    }
    // A control that is not in the dialog reads as disabled too.
    return false;
}

class DiscoveryWindowTest : public ::testing::Test {
protected:
    DiscoveryWindowTest()
    {
        m_folder.WriteImage(ValidImage(5000, 1, 5));
        // The versions all differ, so a wrong source shows: 1.05 is the image file's, 2.07 the
        // "dice" entry's, and 9.09 would mean that the "boot" entry was taken.
        device.SetImages(
            {FakeDevice::Descriptor("boot", 9, 9), FakeDevice::Descriptor("dice", 2, 7)});
        bus->Attach(device);
    }

    void ExpectOnlyBox(const WindowRun& run, UINT textId)
    {
        // Guards boxes[0] below. A failed ASSERT leaves only this helper; the calling test goes
        // on.
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0].text, LoadText(textId).Str());
        EXPECT_EQ(run.boxes[0].caption, "Ostrana IEEE1394 Firmware Updater");
        EXPECT_EQ(run.boxes[0].type, MB_OK);
        EXPECT_EQ(run.result, IDCANCEL) << "the window closed itself";
    }

    WorkingFolder m_folder;
    WindowRunner m_runner;
    FakeDevice device;
    // Declared after the device, so it is destroyed before it. The pointer lets a test take the
    // bus away, even while the window is open.
    std::unique_ptr<fake::FakeBus> bus = std::make_unique<fake::FakeBus>();
};

TEST_F(DiscoveryWindowTest, FoundDeviceShowsItsTextsAndVersionAndEnablesUpdate)
{
    CFUDlg dialog;
    unsigned openDuringRun = 0;
    bool loaderBound = false;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND) {
        openDuringRun = bus->OpenHandles();
        // The null test matters: two null handles would compare equal and pass for a bound loader.
        loaderBound = dlg.m_hDevice != nullptr && dlg.m_hDevice == g_CurrentNode.Handle;
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(TextOf(run, IDC_MODEL_NAME), "Ostrana Model 1");
    EXPECT_EQ(TextOf(run, IDC_NICKNAME), "Studio A");
    EXPECT_EQ(TextOf(run, IDC_CURRENT_VERSION), "2.07");
    EXPECT_EQ(TextOf(run, IDC_FILE_VERSION), "1.05");
    EXPECT_TRUE(ControlOf(run, IDC_UPDATE)->enabled);
    EXPECT_EQ(openDuringRun, 1u) << "the target's adapter handle is kept";
    EXPECT_TRUE(loaderBound);
}

TEST_F(DiscoveryWindowTest, DeviceWithoutDiceShowsNoVersionAndKeepsUpdateEnabled)
{
    // Replaces the fixture's images, leaving no "dice" entry to take a version from. The device
    // still counts as found, so its name shows and Update stays enabled.
    device.SetImages({FakeDevice::Descriptor("boot", 9, 9)});
    CFUDlg dialog;
    WindowRun run = m_runner.Run(dialog, [](CFUDlg& dlg, HWND) { dlg.EndDialog(IDCANCEL); });
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(TextOf(run, IDC_MODEL_NAME), "Ostrana Model 1");
    EXPECT_EQ(TextOf(run, IDC_CURRENT_VERSION), "");
    EXPECT_TRUE(ControlOf(run, IDC_UPDATE)->enabled);
}

TEST_F(DiscoveryWindowTest, NoBusShowsTheRequirementsMessageAndCloses)
{
    // The fixture has already built a bus and attached the device, so both have to go before the
    // window opens.
    bus.reset();
    platform::testing::FakeDriversOnly noInterface;
    CFUDlg dialog;
    WindowRun run = m_runner.Run(dialog, {});
    ExpectOnlyBox(run, IDS_REQUIREMENTS);
    EXPECT_EQ(TextOf(run, IDC_FILE_VERSION), "") << "the image file is not looked at";
}

TEST_F(DiscoveryWindowTest, LockFailureShowsTheCommunicationMessageAndCloses)
{
    device.SetLockWord(VENDOR_LOCK_TAKEN);
    CFUDlg dialog;
    WindowRun run = m_runner.Run(dialog, {});
    ExpectOnlyBox(run, IDS_COMM_ERROR);
    EXPECT_EQ(TextOf(run, IDC_MODEL_NAME), "");
    EXPECT_EQ(TextOf(run, IDC_FILE_VERSION), "");
    // Also checks that the failed discovery left no adapter handle open.
    EXPECT_EQ(bus->OpenHandles(), 0u);
}

TEST_F(DiscoveryWindowTest, RefreshAfterAttachingTheDeviceFillsTheTextsAndResetsBarAndStatus)
{
    bus->Detach(device);
    CFUDlg dialog;
    // This and the position below start at values the checks would reject, so a script that never
    // ran cannot pass.
    bool updateEnabledBefore = true;
    int posBefore = 0;
    platform::ui::testing::ProgressInfo progressAfter{};
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        updateEnabledBefore = EnabledNow(hwnd, IDC_UPDATE);
        // Leaves a moved bar and an old status text for Refresh to clear. Reading the position
        // back as 40 shows that the later 0 is Refresh's doing.
        dlg.m_progress.SetRange32(0, 100);
        dlg.m_progress.SetPos(40);
        posBefore = platform::ui::testing::Progress(hwnd, IDC_PROGRESS).pos;
        dlg.m_editStatus.SetWindowText("Checksum error.");
        bus->Attach(device);
        platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
        progressAfter = platform::ui::testing::Progress(hwnd, IDC_PROGRESS);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_FALSE(updateEnabledBefore);
    EXPECT_EQ(posBefore, 40);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(TextOf(run, IDC_MODEL_NAME), "Ostrana Model 1");
    EXPECT_EQ(TextOf(run, IDC_NICKNAME), "Studio A");
    EXPECT_EQ(TextOf(run, IDC_CURRENT_VERSION), "2.07");
    EXPECT_TRUE(ControlOf(run, IDC_UPDATE)->enabled);
    EXPECT_EQ(progressAfter.pos, 0);
    EXPECT_EQ(TextOf(run, IDC_STATUS), "");
}

TEST_F(DiscoveryWindowTest, RefreshWithTheDeviceGoneClosesEachHandleOnce)
{
    CFUDlg dialog;
    HANDLE keptAtStart = nullptr;
    // Starts as something other than null, so the null expected below can only come from the
    // dialog.
    HANDLE keptAfterFirst = INVALID_HANDLE_VALUE;
    unsigned openWithSpare = 0;
    bool spareWorks = false;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        keptAtStart = dlg.m_hDevice;
        bus->Detach(device);
        // This Refresh finds no device; it must close the kept handle and set m_hDevice to null.
        platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
        keptAfterFirst = dlg.m_hDevice;
        // A handle of the test's own: a second close of a stale handle must not reach it.
        HANDLE spare = OpenAdapter(bus->Driver().DevicePath().c_str());
        platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
        // One is the spare alone: 0 would mean the second Refresh closed it, 2 that the dialog
        // still holds a handle.
        openWithSpare = bus->OpenHandles();
        BYTE nodeId[LOCAL_NODE_ID_SIZE] = {};
        DWORD returned = 0;
        // The count does not tell which handle is open, so a request is sent through the spare
        // itself.
        spareWorks = DeviceIoControl(spare, IOCTL_BUS_GET_LOCAL_NODE_ID, nodeId, sizeof nodeId,
                                     nodeId, sizeof nodeId, &returned, nullptr) != FALSE;
        CloseHandle(spare);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_NE(keptAtStart, nullptr);
    EXPECT_EQ(keptAfterFirst, nullptr);
    EXPECT_EQ(openWithSpare, 1u);
    EXPECT_TRUE(spareWorks);
    EXPECT_EQ(bus->OpenHandles(), 0u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(TextOf(run, IDC_MODEL_NAME), "");
    EXPECT_EQ(TextOf(run, IDC_CURRENT_VERSION), "");
    EXPECT_FALSE(ControlOf(run, IDC_UPDATE)->enabled);
}

TEST_F(DiscoveryWindowTest, RefreshDoesNotReadTheImageFileAgain)
{
    CFUDlg dialog;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        // Had Refresh read the file again, the version would not stay at 1.05 and a message box
        // would appear.
        m_folder.WriteImage(std::vector<BYTE>(300, 0x33));  // no marker: unusable now
        platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(TextOf(run, IDC_FILE_VERSION), "1.05");
    EXPECT_EQ(TextOf(run, IDC_CURRENT_VERSION), "2.07");
}

// Refresh whose discovery fails: its message, and the window closes.
TEST_F(DiscoveryWindowTest, RefreshThatFailsShowsItsMessageAndCloses)
{
    platform::testing::FakeDriversOnly noOtherInterface;  // once the bus has gone, nothing lists
    struct Case {
        const char* name;
        std::function<void()> spoil;
        UINT message;
    } cases[] = {
        {"the lock is taken", [this] { device.SetLockWord(VENDOR_LOCK_TAKEN); }, IDS_COMM_ERROR},
        {"the bus has gone", [this] { bus.reset(); }, IDS_REQUIREMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus = std::make_unique<fake::FakeBus>();
        // The first case leaves the lock taken. Without this the second window would fail at its
        // start, before the script could take the bus away.
        device.SetLockWord(VENDOR_LOCK_FREE);
        bus->Attach(device);
        CFUDlg dialog;
        WindowRun run = m_runner.Run(dialog, [&](CFUDlg&, HWND hwnd) {
            // Runs only once the window is up, so the first discovery has succeeded and the
            // failure belongs to Refresh. The script never ends the dialog; the window must do so.
            c.spoil();
            platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
        });
        ExpectOnlyBox(run, c.message);
        // The second case has destroyed the bus, so there is nothing to count on.
        if (bus) {
            EXPECT_EQ(bus->OpenHandles(), 0u);
        }
    }
}

// The image file is checked after discovery: its message shows over the device's texts.
TEST_F(DiscoveryWindowTest, BadImageFileMessageShowsOverTheDeviceTexts)
{
    m_folder.WriteImage(std::vector<BYTE>(300, 0x33));  // no marker
    CFUDlg dialog;
    WindowRun run = m_runner.Run(dialog, {});
    ExpectOnlyBox(run, IDS_FILE_INVALID);
    // The controls as they stood behind the box: device texts found here were filled in before the
    // file was refused.
    const auto& behind = run.boxes[0].controlsBehind;
    EXPECT_EQ(TextOf(behind, IDC_MODEL_NAME), "Ostrana Model 1");
    EXPECT_EQ(TextOf(behind, IDC_NICKNAME), "Studio A");
    EXPECT_EQ(TextOf(behind, IDC_CURRENT_VERSION), "2.07");
    EXPECT_EQ(TextOf(behind, IDC_FILE_VERSION), "");
}

}  // namespace
