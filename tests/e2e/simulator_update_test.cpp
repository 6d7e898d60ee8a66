// A whole update through the driver protocol: the real window and worker against
// ieee1394-bus-sim's default bus, from the Update button to the new version after Refresh.
#include <gtest/gtest.h>

#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace test;

// Runs one whole update through the window and checks it from three sides: the texts the window
// showed, the boxes it raised and the simulator's log. The script runs inside the window's run and
// stores the texts it reads in locals, which are compared once the window has closed. Its steps
// depend on their order: the worker must end, then its posted messages must be handled, and only
// then are the status read and Refresh pressed.
TEST(SimulatorUpdateTest, UpdatesTheSimulatedDeviceAndShowsTheNewVersionAfterRefresh)
{
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    ASSERT_TRUE(sim.Start("", {"--flash-ms", "200"}));
    WorkingFolder folder;
    folder.WriteImage(ValidImage(20000, 1, 5));
    WindowRunner runner;

    CFUDlg dialog;
    std::string before;
    std::string status;
    std::string after;
    WindowRun run = runner.Run(
        dialog,
        [&](CFUDlg& dlg, HWND hwnd) {
            before = TextOfNow(hwnd, IDC_CURRENT_VERSION);
            platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
            HANDLE worker = dlg.m_hWorkerThread;
            // A failed assertion here leaves only the script, so the checks after the run are
            // still made.
            ASSERT_NE(worker, nullptr);
            // The zero timeout only polls the thread handle, so the window goes on handling events
            // while the worker runs.
            EXPECT_TRUE(platform::ui::testing::ProcessEventsUntil(
                [&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, 60000));
            // The thread's end does not mean its last posts were handled; without this wait the
            // status read next could be an older one.
            EXPECT_TRUE(platform::ui::testing::ProcessEventsUntilPostsDelivered(hwnd, 60000))
                << "the worker's last notifications were handled";
            status = TextOfNow(hwnd, IDC_STATUS);
            platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
            after = TextOfNow(hwnd, IDC_CURRENT_VERSION);
            platform::ui::testing::ClickButton(hwnd, IDCANCEL);
        },
        90000);

    EXPECT_EQ(before, "1.02");
    EXPECT_EQ(status, "The update was completed.");
    EXPECT_EQ(after, "1.05");
    // One box before the upload and one after it; a failure box would change the count or the
    // texts.
    ASSERT_EQ(run.boxes.size(), 2u);
    EXPECT_EQ(run.boxes[0].text, LoadText(IDS_UPDATE_WARNING).Str());
    EXPECT_EQ(run.boxes[1].text, LoadText(IDS_UPDATE_COMPLETED).Str());
    const std::string log = sim.Log();
    EXPECT_NE(log.find("loader DELETE_IMAGE finished status=0x0 name=dice"), std::string::npos);
    EXPECT_NE(log.find("loader CREATE_IMAGE finished status=0x0 name=dice length=19999"),
              std::string::npos);
    EXPECT_TRUE(sim.Stop());
}

}  // namespace
