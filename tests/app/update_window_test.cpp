// The window's reactions to the worker's notifications, driven by posting them as the worker
// does: status texts, message boxes in order, the progress bar, the flash-phase timer, the
// controls, the shared flags, and whether the window closes.
#include <gtest/gtest.h>

#include "tests/device/fake_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace test;

constexpr int kPostDeliveryTimeoutMs = 2000;  // generous: sanitizer builds run slowly

// What the user sees when a message box appears.
struct BoxMoment {
    std::string text;
    std::string status;
    bool updateEnabled;
    bool exitEnabled;
    int progress;
};

// The tests run no update worker of their own: each sets the window's fields as a worker would
// have left them and then plays the worker's part with Post. The bus and the image folder are
// members, so both are there before a test body builds its dialog.
class UpdateWindowTest : public ::testing::Test {
protected:
    UpdateWindowTest() { m_folder.WriteImage(ValidImage(5000, 1, 5)); }

    // Records the window's state each time a box shows, answering from answers in order; the
    // runner goes on recording the boxes of its run.
    void RecordBoxes(std::vector<int> answers)
    {
        m_answers = std::move(answers);
        // The handler keeps a pointer to the fixture and looks at m_answers and m_moments at each
        // box. A test may therefore call this before it builds its dialog, and the recorded
        // moments can still be read after the run.
        m_runner.AnswerWith([this](const ui::MessageBoxCall& call) {
            // These defaults remain when a control is not found, so a missing button reads as
            // disabled and a missing status as empty text.
            BoxMoment moment{call.text, "", false, false, 0};
            for (const auto& c : ui::Controls(call.owner)) {
                if (c.id == IDC_STATUS)
                    moment.status = c.text;
                if (c.id == IDC_UPDATE)
                    moment.updateEnabled = c.enabled;
                if (c.id == IDCANCEL)
                    moment.exitEnabled = c.enabled;
            }
            // The state is taken before an answer is returned, so a moment shows what the window
            // had done before it opened the box, not what it does after the reply.
            moment.progress = ui::Progress(call.owner, IDC_PROGRESS).pos;
            m_moments.push_back(moment);
            // Once the answers run out, every further box gets OK. RecordBoxes({}) therefore only
            // watches and accepts whatever comes.
            if (m_answers.empty()) {
                return IDOK;
            }
            int answer = m_answers.front();
            m_answers.erase(m_answers.begin());
            return answer;
        });
    }

    // Gives the window a worker thread that has nothing to do, as after a worker has posted
    // its last notification.
    static void AttachEndedWorker(CFUDlg& dlg)
    {
        // An MFC thread object deletes itself by default when its thread ends. Starting the thread
        // suspended keeps the object alive until its handle has been copied; a thread that was
        // already running could end first, and m_hThread would be read from freed memory.
        dlg.m_pWorker = AfxBeginThread([](LPVOID) -> UINT { return 0; }, nullptr,
                                       THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
        // The copy is a handle of its own, so it can still be waited on after the thread object
        // has closed the original.
        dlg.m_hWorkerThread = DuplicateThreadHandle(dlg.m_pWorker->m_hThread);
        ::ResumeThread(dlg.m_hWorkerThread);
    }

    // The notification code travels in lParam and an optional number, such as the upload position,
    // in wParam. The code comes first here because most notifications carry nothing else.
    static void Post(HWND hwnd, UINT message, LPARAM code, WPARAM wParam = 0)
    {
        // Posting puts the message through the window's queue, the way it arrives from another
        // thread. SendMessage would run the handler at once, ahead of anything already queued.
        PostMessage(hwnd, message, wParam, code);
        EXPECT_TRUE(ui::ProcessEventsUntilPostsDelivered(hwnd, kPostDeliveryTimeoutMs));
        // A last short round of events lets anything the handler itself set going take effect
        // before the test looks at the window.
        ui::ProcessEvents(5);
    }

    fake::FakeBus m_bus;  // the host adapter alone: a bus with no device
    WorkingFolder m_folder;
    WindowRunner m_runner;
    std::vector<int> m_answers;
    std::vector<BoxMoment> m_moments;
};

TEST_F(UpdateWindowTest, UploadProgressRunsFromZeroToTheUploadLength)
{
    CFUDlg dialog;
    std::vector<ui::ProgressInfo> seen;
    std::string status;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        dlg.EnableControls(false);
        // No image is loaded in this test, so the length is set by hand. UPLOAD_STARTED makes it
        // the top of the bar's range, and each later position can then be shown without scaling:
        // 512 of 999 is position 512.
        dlg.m_nUploadLength = 999;
        Post(hwnd, WM_FU_UPLOAD, UPLOAD_STARTED);
        seen.push_back(ui::Progress(hwnd, IDC_PROGRESS));
        status = TextOfNow(hwnd, IDC_STATUS);
        Post(hwnd, WM_FU_UPLOAD, UPLOAD_PROGRESS, 512);
        seen.push_back(ui::Progress(hwnd, IDC_PROGRESS));
        Post(hwnd, WM_FU_UPLOAD, UPLOAD_PROGRESS, 999);
        seen.push_back(ui::Progress(hwnd, IDC_PROGRESS));
        dlg.EnableControls(true);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(status, "Uploading firmware to device.");
    // A fatal check, since the lines below index the vector.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].low, 0);
    EXPECT_EQ(seen[0].high, 999);
    EXPECT_EQ(seen[0].pos, 0);
    EXPECT_EQ(seen[1].pos, 512);
    EXPECT_EQ(seen[2].pos, 999);
    EXPECT_TRUE(run.boxes.empty());
}

// One way for the upload to fail, with what the user must see for it. Two rows share a message
// text and differ only in the status line, so both are compared.
struct FailureRow {
    LPARAM code;
    const char* status;
    UINT message;
    // Whether Update and Exit are already usable while the box is open. This holds for
    // UPLOAD_FAILED alone; the other two codes give the controls back after the box is answered.
    bool enabledDuringMessage;
};

TEST_F(UpdateWindowTest, UploadFailuresShowTheirTextsThenCloseTheWindow)
{
    const FailureRow rows[] = {
        {UPLOAD_FAILED, "Error uploading to device.", IDS_UPLOAD_ERROR, true},
        {UPLOAD_COMM_ERROR, "Error communicating with device", IDS_COMM_ERROR, false},
        {UPLOAD_SUM_ERROR, "Checksum error.", IDS_UPLOAD_ERROR, false},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.status);
        // All rows share one fixture, so the moments of the row before must go or the check for
        // exactly one box would fail from the second row on.
        m_moments.clear();
        RecordBoxes({});
        CFUDlg dialog;
        int progressAfter = -1;
        WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
            // Disabling the controls first gives the later checks their meaning: a button found
            // enabled must have been enabled by the failure handling.
            dlg.EnableControls(false);
            AttachEndedWorker(dlg);
            // The length must lie above the 2048 posted below, because a progress bar limits its
            // position to its range. With 2048 inside 0 to 4999, a bar that stopped there differs
            // from an empty one and from a full one.
            dlg.m_nUploadLength = 4999;
            dlg.m_nWorkerState = WORKER_RUNNING;
            Post(hwnd, WM_FU_UPLOAD, UPLOAD_STARTED);
            Post(hwnd, WM_FU_UPLOAD, UPLOAD_PROGRESS, 2048);
            Post(hwnd, WM_FU_UPLOAD, row.code);
            progressAfter = ui::Progress(hwnd, IDC_PROGRESS).pos;  // ended, not yet destroyed
        });
        // The script never ends the dialog, so this result can only come from the window's own
        // closing.
        EXPECT_EQ(run.result, IDCANCEL) << "the window closed itself";
        ASSERT_EQ(m_moments.size(), 1u);
        EXPECT_EQ(m_moments[0].text, LoadText(row.message).Str());
        EXPECT_EQ(m_moments[0].status, row.status);
        EXPECT_EQ(m_moments[0].updateEnabled, row.enabledDuringMessage);
        EXPECT_EQ(m_moments[0].exitEnabled, row.enabledDuringMessage);
        EXPECT_EQ(m_moments[0].progress, 2048) << "the bar shows where the upload stopped";
        EXPECT_EQ(progressAfter, 0) << "and is emptied once the message is answered";
        // The state was set to WORKER_RUNNING before the failure was posted, so the change is the
        // window's doing.
        EXPECT_EQ(dialog.m_nWorkerState.load(), WORKER_FAILED);
        EXPECT_TRUE(ControlOf(run, IDCANCEL)->enabled) << "enabled again by the time it closes";
    }
}

// Each tick adds 500 to a range of 25000, so tick n stands at 500 * n until 20000 is reached at
// tick 40. Only PHASE_DONE moves the bar on to 25000, so a slow phase never looks finished early.
TEST_F(UpdateWindowTest, FlashPhaseTimerStepsTheBarUpToItsCeiling)
{
    CFUDlg dialog;
    std::vector<int> positions;
    int period = 0;
    bool precise = false;
    int periodAfterDone = 0;
    std::string status;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        dlg.EnableControls(false);
        // Leaves the bar as some earlier use might, at 700 of 1000. The first recorded position of
        // 0 then proves that the start of the phase resets it.
        dlg.m_progress.SendMessage(PBM_SETRANGE32, 0, 1000);
        dlg.m_progress.SendMessage(PBM_SETPOS, 700);
        Post(hwnd, WM_FU_ROM_INIT, PHASE_STARTED);
        status = TextOfNow(hwnd, IDC_STATUS);
        period = ui::TimerInterval(hwnd, TIMER_PROGRESS);
        precise = ui::TimerIsPrecise(hwnd, TIMER_PROGRESS);
        // Taken before any tick, so that an index into positions equals the number of ticks
        // delivered.
        positions.push_back(ui::Progress(hwnd, IDC_PROGRESS).pos);
        // Five ticks beyond the fortieth show the ceiling holding. Waiting for 45 real ticks of
        // 500 ms would take over 22 seconds.
        for (int tick = 0; tick < 45; ++tick) {  // ticks delivered as the timer delivers them
            SendMessage(hwnd, WM_TIMER, TIMER_PROGRESS, 0);
            positions.push_back(ui::Progress(hwnd, IDC_PROGRESS).pos);
        }
        Post(hwnd, WM_FU_ROM_INIT, PHASE_DONE);
        periodAfterDone = ui::TimerInterval(hwnd, TIMER_PROGRESS);
        positions.push_back(ui::Progress(hwnd, IDC_PROGRESS).pos);
        dlg.EnableControls(true);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(status, "Initializing program ROM.");
    EXPECT_EQ(period, 500);
    EXPECT_TRUE(precise);
    EXPECT_EQ(positions.front(), 0);
    EXPECT_EQ(positions[1], 500);
    EXPECT_EQ(positions[40], 20000) << "40 ticks reach 80 %";
    EXPECT_EQ(positions[45], 20000) << "and it holds there";
    EXPECT_EQ(periodAfterDone, -1) << "the timer stops when the phase is done";
    EXPECT_EQ(positions.back(), 25000);
}

// Starting the second phase leaves the bar at the 25000 the first one ended with. The first tick
// then puts it at 500, so the position comes from a count begun afresh and is not added to what
// the bar shows.
TEST_F(UpdateWindowTest, RomUpdateKeepsThePositionUntilTheFirstTick)
{
    CFUDlg dialog;
    int before = -1;
    int afterTick = -1;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        dlg.EnableControls(false);
        Post(hwnd, WM_FU_ROM_INIT, PHASE_STARTED);
        Post(hwnd, WM_FU_ROM_INIT, PHASE_DONE);
        Post(hwnd, WM_FU_ROM_UPDATE, PHASE_STARTED);
        before = ui::Progress(hwnd, IDC_PROGRESS).pos;
        SendMessage(hwnd, WM_TIMER, TIMER_PROGRESS, 0);
        afterTick = ui::Progress(hwnd, IDC_PROGRESS).pos;
        dlg.EnableControls(true);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(before, 25000);
    EXPECT_EQ(afterTick, 500);
}

TEST_F(UpdateWindowTest, CompletionFillsTheBarReportsAndStaysOpen)
{
    RecordBoxes({});
    CFUDlg dialog;
    bool openAfter = false;
    int periodAfter = 0;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        dlg.EnableControls(false);
        dlg.m_nWorkerState = WORKER_RUNNING;
        Post(hwnd, WM_FU_ROM_UPDATE, PHASE_STARTED);
        Post(hwnd, WM_FU_ROM_UPDATE, PHASE_DONE);
        // Gives a close request time to be carried out, if completion had made one, before the
        // window is checked.
        ui::ProcessEvents(20);
        openAfter = IsWindow(hwnd) != FALSE;
        periodAfter = ui::TimerInterval(hwnd, TIMER_PROGRESS);
        // Here the script ends the dialog, so the IDCANCEL result says nothing about completion;
        // openAfter is what shows that the window stayed. The controls need no enabling first,
        // since completion has already done it.
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_TRUE(openAfter);
    EXPECT_EQ(run.result, IDCANCEL);
    ASSERT_EQ(m_moments.size(), 1u);
    EXPECT_EQ(m_moments[0].text, LoadText(IDS_UPDATE_COMPLETED).Str());
    EXPECT_EQ(m_moments[0].status, "The update was completed.");
    EXPECT_EQ(m_moments[0].progress, 25000);
    EXPECT_TRUE(m_moments[0].updateEnabled);
    EXPECT_EQ(dialog.m_nWorkerState.load(), WORKER_IDLE);
    EXPECT_EQ(periodAfter, -1);
}

TEST_F(UpdateWindowTest, RetryAnsweredWithOkLetsTheWorkerProceedWithTheBarAtZero)
{
    RecordBoxes({IDOK});
    CFUDlg dialog;
    int period = 0;
    int pos = -1;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        dlg.EnableControls(false);
        Post(hwnd, WM_FU_ROM_UPDATE, PHASE_STARTED);
        // One tick moves the bar off zero, so the 0 read after the prompt shows a real reset.
        SendMessage(hwnd, WM_TIMER, TIMER_PROGRESS, 0);
        dlg.m_bProceed = 0;  // as the worker clears it before it posts the failure
        Post(hwnd, WM_FU_ROM_UPDATE, PHASE_FAILED);
        period = ui::TimerInterval(hwnd, TIMER_PROGRESS);
        pos = ui::Progress(hwnd, IDC_PROGRESS).pos;
        dlg.EnableControls(true);
        dlg.EndDialog(IDCANCEL);
    });
    ASSERT_EQ(m_moments.size(), 1u);
    EXPECT_EQ(m_moments[0].text, LoadText(IDS_ROM_UPDATE_RETRY).Str());
    ASSERT_EQ(run.boxes.size(), 1u) << "the prompt alone: nothing follows OK";
    EXPECT_EQ(run.boxes[0].type, static_cast<UINT>(MB_OKCANCEL));
    // The two flags together carry the answer: OK sets m_bProceed and leaves m_bCancelled at 0,
    // while Cancel, in the next test, does the reverse.
    EXPECT_EQ(dialog.m_bProceed.load(), 1);
    EXPECT_EQ(dialog.m_bCancelled.load(), 0);
    EXPECT_EQ(period, -1) << "no timer until the worker announces the next phase";
    EXPECT_EQ(pos, 0);
}

// Only Cancel is answered and the script ends nothing, so the window itself must mark the worker
// as failed, enable the controls and close.
TEST_F(UpdateWindowTest, RetryAnsweredWithCancelClosesTheWindow)
{
    RecordBoxes({IDCANCEL});
    CFUDlg dialog;
    WindowRun run = m_runner.Run(dialog, [&](CFUDlg& dlg, HWND hwnd) {
        dlg.EnableControls(false);
        dlg.m_bProceed = 0;
        Post(hwnd, WM_FU_ROM_INIT, PHASE_FAILED);
    });
    EXPECT_EQ(run.result, IDCANCEL);
    ASSERT_EQ(m_moments.size(), 1u);
    EXPECT_EQ(m_moments[0].text, LoadText(IDS_ROM_INIT_RETRY).Str());
    EXPECT_EQ(dialog.m_bCancelled.load(), 1);
    EXPECT_EQ(dialog.m_bProceed.load(), 0);
    EXPECT_EQ(dialog.m_nWorkerState.load(), WORKER_FAILED);
    EXPECT_TRUE(ControlOf(run, IDC_UPDATE)->enabled);
}

TEST_F(UpdateWindowTest, CloseRequestDuringThePromptIsTakenAsCancel)
{
    CFUDlg dialog;
    int boxes = 0;
    // The test counts boxes in its own handler, because its answer depends on a message sent to
    // the box's owner and not on a list of replies.
    platform::ui::testing::SetMessageBoxHandler([&](const ui::MessageBoxCall& call) {
        ++boxes;
        PostMessage(call.owner, WM_CLOSE, 0, 0);  // arrives while the prompt is open
        // Leaves the prompt unanswered, so that nothing but the posted WM_CLOSE can end it.
        return ui::KEEP_OPEN;
    });
    WindowRun run = m_runner.Run(
        dialog,
        [&](CFUDlg& dlg, HWND hwnd) {
            dlg.EnableControls(false);
            dlg.m_bProceed = 0;
            Post(hwnd, WM_FU_ROM_UPDATE, PHASE_FAILED);
        },
        5000);
    EXPECT_EQ(run.result, IDCANCEL);
    // The close request must settle the open prompt and not raise a second one.
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(dialog.m_bCancelled.load(), 1);
    EXPECT_EQ(dialog.m_nWorkerState.load(), WORKER_FAILED);
}

}  // namespace
