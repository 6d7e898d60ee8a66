// The main window offscreen: template, texts, geometry from dialog units, tab order, the
// image file check as the user sees it, Exit, closing while the controls are disabled, and
// the minimised painting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/fu_app.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/device/fake_bus.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace test;

// Opens the updater's main dialog on a bus with no target device and checks its layout, its
// messages about the image file, the ways to close it and its minimised painting; the last test
// reaches the same window through InitInstance. A test puts the image file in place before
// m_runner.Run, because the window checks it while opening, and passes a script that works on the
// live window. Results come back in the WindowRun or in locals the script fills. Expected
// positions are kept in dialog units and converted with the base units the dialog reports, so no
// pixel size is fixed here.
struct ExpectedControl {
    // Several labels and frames share IDC_STATIC, so the entries are matched by position and not
    // looked up by id.
    int id;
    const char* className;
    const char* text;
    int x, y, cx, cy;  // dialog units
};

// The dialog template as the user must see it, in template (tab) order.
const ExpectedControl kTemplate[] = {
    {IDCANCEL, "Button", "Exit", 247, 186, 50, 16},
    {IDC_STATIC, "GroupBox", "Device Information", 15, 21, 284, 62},
    {IDC_STATIC, "Static", "Model Name :", 70, 34, 44, 8},
    {IDC_STATIC, "Static", "Nickname :", 78, 50, 36, 8},
    {IDC_STATIC, "Static", "Current Firmware Version :", 27, 66, 87, 8},
    {IDC_MODEL_NAME, "Static", "", 125, 34, 155, 8},
    {IDC_NICKNAME, "Static", "", 125, 50, 155, 8},
    {IDC_CURRENT_VERSION, "Static", "", 125, 66, 155, 8},
    {IDC_STATIC, "GroupBox", "Update Information", 17, 90, 281, 33},
    {IDC_STATIC, "Static", "Firmware Version :", 54, 104, 60, 8},
    {IDC_FILE_VERSION, "Static", "1.05", 125, 105, 155, 8},
    {IDC_STATIC, "GroupBox", "Status", 18, 131, 281, 46},
    {IDC_STATUS, "Static", "", 35, 143, 130, 8},
    {IDC_PROGRESS, "Progress", "", 35, 153, 254, 14},
    {IDC_REFRESH, "Button", "Refresh", 192, 186, 50, 16},
    {IDC_UPDATE, "Button", "Update", 135, 186, 50, 16},
};

// A horizontal dialog unit is a quarter of the base unit; adding 2 rounds to the nearest pixel.
// With a base of 7, 50 units give (350 + 2) / 4 = 88, for 87.5.
int ToPixelsX(int du, int baseX) { return (du * baseX + 2) / 4; }
// A vertical unit is an eighth of the base unit, so 4 does the rounding. With a base of 13, 34
// units give (442 + 4) / 8 = 55, for 55.25.
int ToPixelsY(int du, int baseY) { return (du * baseY + 4) / 8; }

class MainWindowTest : public ::testing::Test {
protected:
    fake::FakeBus m_bus;  // the host adapter alone: a bus with no device
    WorkingFolder m_folder;
    WindowRunner m_runner;
};

TEST_F(MainWindowTest, ShowsTheTemplateWithItsTextsGeometryAndTabOrder)
{
    m_folder.WriteImage(ValidImage(5000, 1, 5));
    CFUDlg dialog;
    std::vector<int> tabOrder;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        tabOrder = platform::ui::testing::TabOrder(hwnd);
        dlg.EndDialog(IDCANCEL);
    });

    // If the script had not run, the tab order below would be empty for the wrong reason.
    ASSERT_TRUE(run.scriptRan);
    EXPECT_TRUE(run.boxes.empty());
    const auto& info = run.dialogAtEnd;
    EXPECT_EQ(info.caption, "Ostrana IEEE1394 Firmware Updater");
    EXPECT_TRUE(info.fixedSize);
    EXPECT_FALSE(info.hasMinimizeBox);
    EXPECT_FALSE(info.hasMaximizeBox);
    EXPECT_EQ(info.focusedControlId, IDCANCEL) << "Exit has the focus at start";
    EXPECT_EQ(info.fontFamily, "DejaVu Sans");
    EXPECT_EQ(info.client.right, ToPixelsX(317, info.baseUnitX));
    EXPECT_EQ(info.client.bottom, ToPixelsY(214, info.baseUnitY));

    // Must stop the test on a mismatch, as the loop uses one index for both lists.
    ASSERT_EQ(run.controlsAtEnd.size(), std::size(kTemplate));
    for (std::size_t i = 0; i < std::size(kTemplate); ++i) {
        const ExpectedControl& want = kTemplate[i];
        const auto& got = run.controlsAtEnd[i];
        SCOPED_TRACE(std::string("control ") + std::to_string(i) + " " + want.text);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.className, want.className);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.rect.left, ToPixelsX(want.x, info.baseUnitX));
        EXPECT_EQ(got.rect.top, ToPixelsY(want.y, info.baseUnitY));
        EXPECT_EQ(got.rect.Width(), ToPixelsX(want.cx, info.baseUnitX));
        EXPECT_EQ(got.rect.Height(), ToPixelsY(want.cy, info.baseUnitY));
        EXPECT_TRUE(got.visible);
        // Every text shows in full on one line of its control.
        EXPECT_LE(got.textWidth,
                  got.rect.Width() - (want.className == std::string("Button") ? 8 : 0));
        // The text may be up to two pixels taller than its control.
        EXPECT_LE(got.textHeight, got.rect.Height() + 2);
    }
    // Only the three buttons take part, in the order the template lists them; labels, frames and
    // the bar are passed over.
    EXPECT_EQ(tabOrder, (std::vector<int>{IDCANCEL, IDC_REFRESH, IDC_UPDATE}));
}

TEST_F(MainWindowTest, OpensWithoutDeviceWithEmptyDeviceTextsAndUpdateDisabled)
{
    // A minor version of two digits shows as it is, "2.13", where 5 is padded to "1.05" in the
    // test above. It appears although there is no device, so the file check does not depend on
    // finding one.
    m_folder.WriteImage(ValidImage(5000, 2, 13));
    CFUDlg dialog;
    platform::ui::testing::ProgressInfo progress{};
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        progress = platform::ui::testing::Progress(hwnd, IDC_PROGRESS);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_TRUE(run.boxes.empty()) << "no device is not an error the user is told about";
    EXPECT_EQ(TextOf(run, IDC_MODEL_NAME), "");
    EXPECT_EQ(TextOf(run, IDC_NICKNAME), "");
    EXPECT_EQ(TextOf(run, IDC_CURRENT_VERSION), "");
    EXPECT_EQ(TextOf(run, IDC_FILE_VERSION), "2.13");
    EXPECT_FALSE(ControlOf(run, IDC_UPDATE)->enabled);
    EXPECT_TRUE(ControlOf(run, IDC_REFRESH)->enabled);
    EXPECT_TRUE(ControlOf(run, IDCANCEL)->enabled);
    EXPECT_FALSE(progress.busy);
    EXPECT_FALSE(progress.textVisible);
}

// One unusable image file and what must be seen of it. `prepare` starts with no image file in the
// folder. `versionShown` is empty when the file is refused before its version is shown.
struct BadFileCase {
    const char* name;
    std::function<void(const WorkingFolder&)> prepare;
    UINT message;
    const char* versionShown;
    const char* reason;  // on standard error, after the file's path
};

// The file's absolute path, as the line names it, and the line the window writes.
std::string ImagePath(const WorkingFolder& folder)
{
    return (folder.Path() / "IEEE1394_Firmware.bin").string();
}

TEST_F(MainWindowTest, BadImageFileShowsItsMessageSaysWhyAndClosesTheWindow)
{
    // Makes a `prepare` step that puts a symbolic link where the image belongs. The inner lambda
    // copies `target`, because it runs long after this call has returned.
    const auto replaceBy = [](const char* target) {
        return [target](const WorkingFolder& f) {
            ASSERT_EQ(::symlink(target, ImagePath(f).c_str()), 0) << target;
        };
    };
    const BadFileCase cases[] = {
        {"missing", [](const WorkingFolder&) {}, IDS_FILE_OPEN_ERROR, "",
         "cannot be opened: there is no such file"},
        {"a directory",
         [](const WorkingFolder& f) { std::filesystem::create_directory(ImagePath(f)); },
         IDS_FILE_OPEN_ERROR, "", "cannot be opened: it is a directory, not a file"},
        {"a FIFO",
         [](const WorkingFolder& f) { ASSERT_EQ(::mkfifo(ImagePath(f).c_str(), 0600), 0); },
         IDS_FILE_OPEN_ERROR, "",
         "cannot be opened: it is a FIFO (named pipe), not a regular file"},
        {"a link to /dev/zero", replaceBy("/dev/zero"), IDS_FILE_OPEN_ERROR, "",
         "cannot be opened: it is a device file, not a regular file"},
        {"empty", [](const WorkingFolder& f) { f.WriteImage({}); }, IDS_FILE_INVALID, "",
         "not a valid image: it is empty"},
        {"over the cap",
         [](const WorkingFolder& f) { f.WriteImage(ValidImage(IMAGE_MAX_FILE_SIZE + 1, 1, 5)); },
         IDS_FILE_INVALID, "",
         "not a valid image: it has 1000001 bytes, more than the 1000000 an image may have"},
        {"no marker", [](const WorkingFolder& f) { f.WriteImage(std::vector<BYTE>(300, 0x33)); },
         IDS_FILE_INVALID, "",
         "not a valid image: it holds no image marker 56448A3A-77AB-4631-A34D-5CD917EE4B24"},
        {"marker too near the end",
         [](const WorkingFolder& f) {
             // The marker's text has 36 characters, so the file has 66 bytes in all, one fewer
             // than the 67 the header needs.
             auto bytes = ValidImage(36 + 30, 1, 5);  // marker at 0 and 30 bytes after it
             f.WriteImage(bytes);
         },
         IDS_FILE_INVALID, "",
         "not a valid image: its header is cut short: fewer than 67 bytes from the marker to the "
         "end of the file"},
        {"byte sum 0xFE",
         [](const WorkingFolder& f) {
             // A valid image sums to 0xFF in its low byte, so taking one from the last byte gives
             // 0xFE. Should that byte be 0, it wraps to 0xFF and the sum is still one less. The
             // header stays whole, which is why 3.04 is shown.
             auto bytes = ValidImage(5000, 3, 4);
             bytes.back() = static_cast<BYTE>(bytes.back() - 1);
             f.WriteImage(bytes);
         },
         IDS_FILE_INVALID, "3.04", "not a valid image: its byte sum is 0xFE, not 0xFF"},
    };
    const char* binaries = std::getenv("FU_BIN_DIR");
    ASSERT_NE(binaries, nullptr) << "CTest sets FU_BIN_DIR";
    // The fixture's bus holds the adapter alone: the window says so before it checks the file.
    const std::string noDevice =
        "ieee1394-fw-updater: no target device among the 1 node examined on 1 adapter: 1 "
        "adapter's own node (the target carries vendor ID 0x00B7C4 or 0x00B700 and model ID "
        "0x130009 or 0x140022)\n";
    std::string said;
    // Gathers what the window writes, piece by piece, so that the whole output of a case can be
    // compared.
    platform::testing::SetDebugOutputHook([&](const std::string& text) { said += text; });
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away what the case before left, be it a file, an empty directory, a FIFO or a
        // link; of a link only the link itself goes. When nothing is there, remove just returns
        // false.
        std::filesystem::remove(ImagePath(m_folder));
        c.prepare(m_folder);
        said.clear();
        // Taken after `prepare` and before the window opens, so any difference later is the
        // window's doing.
        auto before = m_folder.Listing();
        CFUDlg dialog;
        // The script is empty, so the run ends only because the window closes after its message.
        WindowRun run = m_runner.Run(dialog, {});
        EXPECT_EQ(run.result, IDCANCEL) << "the window closed itself";
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0].text, LoadText(c.message).Str());
        EXPECT_EQ(run.boxes[0].caption, "Ostrana IEEE1394 Firmware Updater");
        EXPECT_EQ(run.boxes[0].type, MB_OK);
        EXPECT_EQ(TextOf(run, IDC_FILE_VERSION), c.versionShown);
        EXPECT_EQ(m_folder.Listing(), before) << "nothing is written on the PC";
        const std::string line = ImagePath(m_folder) + ": " + c.reason;
        // Compared whole: the line about the missing device must come first, the reason second,
        // and nothing else may be written.
        EXPECT_EQ(said, noDevice + "ieee1394-fw-updater: " + line + "\n");
        // The image tool's check says the same of the same file.
        const Finished check =
            RunToEnd({std::string(binaries) + "/ieee1394-fw-image", "check", ImagePath(m_folder)});
        EXPECT_EQ(check.exitCode, 1);
        // Only asks that the line occurs; the tool may print more around it.
        EXPECT_NE(check.out.find(line + "\n"), std::string::npos) << check.out;
    }
    // The hook refers to `said`, which ends with this test, so it must not stay installed.
    platform::testing::SetDebugOutputHook(nullptr);
}

TEST_F(MainWindowTest, ExitEndsTheDialogThroughCancel)
{
    m_folder.WriteImage(ValidImage(1000, 1, 5));
    CFUDlg dialog;
    // The script only clicks and never calls EndDialog, so IDCANCEL has to come from the button's
    // own handling.
    WindowRun run = m_runner.Run(
        dialog, [](CFUDlg&, HWND hwnd) { platform::ui::testing::ClickButton(hwnd, IDCANCEL); });
    EXPECT_EQ(run.result, IDCANCEL);
    EXPECT_TRUE(run.boxes.empty());
}

TEST_F(MainWindowTest, RefusesCloseRequestsWhileTheControlsAreDisabled)
{
    m_folder.WriteImage(ValidImage(1000, 1, 5));
    CFUDlg dialog;
    bool openAfterRequests = false;
    // Starts as true, the opposite of what is expected, so the check cannot pass unless the script
    // ran.
    bool closeEnabledWhileDisabled = true;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        dlg.EnableControls(false);
        closeEnabledWhileDisabled = platform::ui::testing::Dialog(hwnd).systemCloseEnabled;
        // Three ways to close are tried in turn: the window manager's request, Escape and the Exit
        // button. Each has to be refused.
        platform::ui::testing::RequestWindowClose(hwnd);
        platform::ui::testing::PressEscape(hwnd);
        platform::ui::testing::ClickButton(hwnd, IDCANCEL);
        // Gives queued requests time to be handled; otherwise the window might be open merely
        // because they were still waiting.
        platform::ui::testing::ProcessEvents(50);
        openAfterRequests =
            IsWindow(hwnd) != FALSE && platform::ui::testing::Dialog(hwnd).caption != "";
        // The same request that was refused must now work, which shows that only the disabled
        // controls held it back. It is also what ends this run.
        dlg.EnableControls(true);
        platform::ui::testing::RequestWindowClose(hwnd);
    });
    EXPECT_FALSE(closeEnabledWhileDisabled);
    EXPECT_TRUE(openAfterRequests);
    EXPECT_EQ(run.result, IDCANCEL) << "once enabled again, the window manager's close works";
    EXPECT_TRUE(ControlOf(run, IDC_REFRESH)->enabled);
}

TEST_F(MainWindowTest, EscapeClosesAnIdleWindow)
{
    m_folder.WriteImage(ValidImage(1000, 1, 5));
    CFUDlg dialog;
    // Nothing here disables the controls, so Escape takes effect, unlike in the test above.
    WindowRun run =
        m_runner.Run(dialog, [](CFUDlg&, HWND hwnd) { platform::ui::testing::PressEscape(hwnd); });
    EXPECT_EQ(run.result, IDCANCEL);
}

TEST_F(MainWindowTest, MinimisedWindowDrawsItsIconCentred)
{
    m_folder.WriteImage(ValidImage(1000, 1, 5));
    CFUDlg dialog;
    unsigned centre = 0;
    unsigned corner = 0;
    unsigned background = 0;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        RECT client = platform::ui::testing::Dialog(hwnd).client;
        // Left edge of a 32-pixel icon in the middle of the client area; the 1 rounds an odd
        // remainder up. A width of 555 gives 524 / 2 = 262.
        int x = (client.Width() - 32 + 1) / 2;
        int y = (client.Height() - 32 + 1) / 2;
        centre = platform::ui::testing::PixelAt(hwnd, true, x + 16, y + 8);  // the arrow
        corner = platform::ui::testing::PixelAt(hwnd, true, x + 3, y + 28);  // the blue square
        // Close to the window's corner and so clear of the centred icon; the two other samples
        // must differ from it.
        background = platform::ui::testing::PixelAt(hwnd, true, 2, 2);
        // Pictures are saved only when this variable is set; the checks do not depend on them.
        if (const char* dir = std::getenv("FU_SCREENSHOT_DIR")) {
            platform::ui::testing::SaveScreenshot(hwnd, std::string(dir) + "/main-window.png");
            platform::ui::testing::SaveScreenshot(
                hwnd, std::string(dir) + "/main-window-minimised.png", true);
        }
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_NE(centre, background);
    EXPECT_NE(corner, background);
    // The sample holds red in bits 16 to 23 and blue in the lowest eight, hence the shift and the
    // masks.
    EXPECT_GT((centre >> 16) & 0xFF, 0xC0u) << "orange arrow, red channel high";
    EXPECT_GT(corner & 0xFF, (corner >> 16) & 0xFF) << "blue square, blue over red";
}

TEST(Application, InitInstanceRunsTheWindowAndReturnsFalse)
{
    fake::FakeBus bus;
    WorkingFolder folder;
    folder.WriteImage(ValidImage(1000, 1, 5));
    WindowRunner runner;
    bool shown = false;
    // InitInstance creates and runs the dialog itself, so there is no Run call to take a script.
    // The hook has to be set before it, as the call returns only when the dialog has ended, and
    // the click here is what ends it.
    platform::ui::testing::SetDialogShownHook([&](HWND hwnd) {
        shown = true;
        platform::ui::testing::ClickButton(hwnd, IDCANCEL);
    });
    WindowWatchdog watchdog;  // the application's window is none of Run's
    // In MFC, FALSE from InitInstance ends the program without entering the message loop, which
    // suits a program whose only window has already closed.
    EXPECT_EQ(theApp.InitInstance(), FALSE);
    EXPECT_TRUE(shown);
    EXPECT_STREQ(theApp.m_pszRegistryKey, "Local AppWizard-Generated Applications");
    // The dialog is over by now, so the application must not keep a pointer to it.
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
}

}  // namespace
