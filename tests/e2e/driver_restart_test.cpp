// The driver restarted in the middle of an update: the simulator stops while the delete retries
// fail, and starts again on its state file while the retry prompt is open. The updater's handle
// connects again at its next request, OK at the prompt finishes the update, and Refresh shows
// the new version.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace e2e;

constexpr int kRunTimeoutMs = 30000;
constexpr std::size_t kImageSize = 2048;
constexpr const char* kDeletesFail = R"({"kind": "loader_status", "opcode": "DELETE_IMAGE"})";
// The driver goes away after this many delete attempts; the others find it gone.
constexpr int kDeletesBeforeTheStop = 2;

TEST(DriverRestartTest, UpdateFinishesOnTheRestartedDriverAfterOkAtThePrompt)
{
    test::Simulator bus;
    bus.PublishAsUpdatersBus();
    const std::string scenario = DefaultScenario().dump();
    ASSERT_TRUE(bus.Start(scenario, {"--flash-ms", "0", "--fault", kDeletesFail}));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(kImageSize, kFileMajor, kFileMinor));

    bool stopped = false;
    bool restarted = false;
    std::string statusBeforeRefresh;
    std::string versionAfterRefresh;
    auto answer = [&](const ui::MessageBoxCall& call) {
        if (call.text == Text(IDS_ROM_INIT_RETRY)) {
            // The same registry and state file; the device's deletes work again.
            restarted = bus.Start(scenario, {"--flash-ms", "0"});
            return IDOK;
        }
        return AgreeToAll(call);
    };
    test::WindowRunner runner;
    WindowOutcome outcome = RunWindow(
        runner,
        [&](CFUDlg& dialog, HWND hwnd) {
            ui::ClickButton(hwnd, IDC_UPDATE);
            EXPECT_TRUE(
                WaitForLog(bus, "loader=DELETE_IMAGE", kDeletesBeforeTheStop, kRunTimeoutMs));
            stopped = bus.Stop();
            WaitUntilSettled(dialog, runner, 3, kRunTimeoutMs);  // warning, prompt, completion
            statusBeforeRefresh = test::TextOfNow(hwnd, IDC_STATUS);
            ui::ClickButton(hwnd, IDC_REFRESH);
            versionAfterRefresh = test::TextOfNow(hwnd, IDC_CURRENT_VERSION);
        },
        answer, kRunTimeoutMs * 2);

    EXPECT_TRUE(stopped);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(outcome.BoxTexts(),
              (std::vector<std::string>{Text(IDS_UPDATE_WARNING), Text(IDS_ROM_INIT_RETRY),
                                        Text(IDS_UPDATE_COMPLETED)}));
    EXPECT_EQ(statusBeforeRefresh, Text(IDS_STATUS_COMPLETED));
    EXPECT_FALSE(outcome.closedByItself);
    EXPECT_EQ(versionAfterRefresh, "1.05");
    // The restarted driver's log: one delete and one create, then Refresh's discovery.
    EXPECT_EQ(DeviceTraffic(bus.Log()),
              "DELETE_IMAGE CREATE_IMAGE lock-taken lock-free READ_DESCRIPTORx2");
    EXPECT_EQ(ImagesAfterRestart(bus), kNewImages);
}

}  // namespace
