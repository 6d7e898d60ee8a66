// A whole update as the user runs it from the Update button: the real window offscreen with
// scripted answers, the real worker thread, and the fake target device on the fake bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/device/fake_device.h"
#include "tests/support/named_objects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace test;
using fake::FakeDevice;

constexpr DWORD OP_DELETE = 1;
constexpr DWORD OP_CREATE = 2;
// Bound of a test's wait for the worker to reach a point (its wait at a prompt, its end) and for
// the window to act on the user's close.
constexpr int kWorkerBoundMs = 30000;
// How often a thread that holds the worker looks whether the window has acted.
constexpr auto kHoldPoll = std::chrono::milliseconds(1);

constexpr platform::AllocationSite kAllocationSites[] = {
    platform::AllocationSite::ThreadObject, platform::AllocationSite::ThreadState,
    platform::AllocationSite::ThreadStart, platform::AllocationSite::ThreadHandleCopy,
    platform::AllocationSite::PostedMessage};

void FailNextAllocation(platform::AllocationSite site)
{
    platform::testing::FailNextAllocations(site, 1);
}

void NoMoreAllocationFailures()
{
    for (platform::AllocationSite site : kAllocationSites) {
        platform::testing::FailNextAllocations(site, 0);
    }
}

bool EnabledNow(HWND dialog, int id)
{
    const std::vector<ui::ControlInfo> controls = ui::Controls(dialog);
    const ui::ControlInfo* control = ControlOf(controls, id);
    return control != nullptr && control->enabled;
}

// The fake device's update lock: named by its EUI-64.
constexpr const char* kDeviceLockName = "update-0011B7C400000001";

// Another updater on the same machine, as far as the device's lock goes: a handle of its own.
class OtherUpdater {
public:
    OtherUpdater()
    {
        test::UsePrivateNamedObjects();  // where the window keeps its lock too
        m_lock = CreateMutexA(nullptr, FALSE, kDeviceLockName);
        EXPECT_NE(m_lock, nullptr);
    }
    ~OtherUpdater() { CloseHandle(m_lock); }
    OtherUpdater(const OtherUpdater&) = delete;
    OtherUpdater& operator=(const OtherUpdater&) = delete;

    bool Take() { return WaitForSingleObject(m_lock, 0) == WAIT_OBJECT_0; }
    void LetGo() { ReleaseMutex(m_lock); }

private:
    HANDLE m_lock = nullptr;
};

// Whether the window holds the device now: another updater cannot take the lock.
bool WindowHoldsTheDevice()
{
    OtherUpdater other;
    const bool taken = other.Take();
    if (taken) {
        other.LetGo();
    }
    return !taken;
}

bool IsRetryPrompt(const ui::MessageBoxCall& call)
{
    return call.text == LoadText(IDS_ROM_INIT_RETRY).Str() ||
           call.text == LoadText(IDS_ROM_UPDATE_RETRY).Str();
}

// The worker's clock: its pauses take no time, and its first look for the answer to a retry
// prompt (a PROCEED_POLL_MS sleep) is noted with the loader commands sent by then.
class PromptWatch : public platform::testing::ManualClock {
public:
    explicit PromptWatch(const FakeDevice& device) : m_device(device) {}
    void SleepFor(DWORD milliseconds) override
    {
        ManualClock::SleepFor(milliseconds);
        if (milliseconds != PROCEED_POLL_MS) {
            return;
        }
        std::lock_guard lock(m_mutex);
        if (!m_commandsAtFirstLook) {
            m_commandsAtFirstLook = m_device.LoaderCommandsSeen();
            m_changed.notify_all();
        }
    }
    // Waits at most timeoutMs for the first look, or for the worker's end; the commands sent by
    // the first look, or nothing when there was none.
    std::optional<std::vector<DWORD>> WaitForFirstLook(HANDLE worker, int timeoutMs)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock lock(m_mutex);
        while (!m_commandsAtFirstLook && WaitForSingleObject(worker, 0) != WAIT_OBJECT_0 &&
               std::chrono::steady_clock::now() < deadline) {
            m_changed.wait_for(lock, kHoldPoll);  // the worker's end is not notified
        }
        return m_commandsAtFirstLook;
    }

private:
    const FakeDevice& m_device;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::vector<DWORD>> m_commandsAtFirstLook;
};

// Installs a clock for the life of the object.
class ScopedClock {
public:
    explicit ScopedClock(platform::testing::ClockHooks& clock)
    {
        platform::testing::SetClockHooks(&clock);
    }
    ~ScopedClock() { platform::testing::SetClockHooks(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

class UpdateFlowTest : public ::testing::Test {
protected:
    // The device runs `deviceVersion` (none: no "dice" image), the file holds `fileVersion`.
    void Prepare(std::optional<std::pair<int, int>> deviceVersion, std::pair<int, int> fileVersion)
    {
        m_folder.WriteImage(ValidImage(3000, fileVersion.first, fileVersion.second));
        if (deviceVersion) {
            device.SetImages(
                {FakeDevice::Descriptor("dice", deviceVersion->first, deviceVersion->second)});
        } else {
            device.SetImages({FakeDevice::Descriptor("boot", 1, 0)});
        }
        bus.Attach(device);
    }

    // Presses Update and waits until the worker it started has ended and its last
    // notifications have been handled.
    static void PressUpdateAndWait(CFUDlg& dlg, HWND hwnd)
    {
        HANDLE previous = dlg.m_hWorkerThread;
        platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
        HANDLE worker = dlg.m_hWorkerThread;
        ASSERT_NE(worker, previous) << "Update started a worker";
        EXPECT_TRUE(platform::ui::testing::ProcessEventsUntil(
            [&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, 30000));
        EXPECT_TRUE(platform::ui::testing::ProcessEventsUntilPostsDelivered(hwnd, kWorkerBoundMs))
            << "the worker's last notifications were handled";
    }

    std::vector<std::string> BoxTexts(const WindowRun& run) const
    {
        std::vector<std::string> texts;
        for (const auto& box : run.boxes) {
            texts.push_back(box.text);
        }
        return texts;
    }

    WorkingFolder m_folder;
    WindowRunner m_runner;
    FakeDevice device;
    fake::FakeBus bus;
};

struct VersionCase {
    const char* name;
    std::optional<std::pair<int, int>> device;
    std::pair<int, int> file;
    bool asked;
};

TEST_F(UpdateFlowTest, AsksBeforeFlashingTheSameOrAnOlderVersion)
{
    const VersionCase cases[] = {
        {"same version", std::pair{1, 5}, {1, 5}, true},
        {"device newer", std::pair{2, 0}, {1, 99}, true},
        {"device older", std::pair{1, 2}, {1, 5}, false},
        {"device has no version", std::nullopt, {1, 5}, false},
        {"minor 100 is newer than minor 99", std::pair{1, 100}, {1, 99}, true},
        {"minor 99 is older than minor 100", std::pair{1, 99}, {1, 100}, false},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.device, c.file);
        // No to the question; Cancel to the warning when there is no question.
        m_runner.Answer({c.asked ? IDNO : IDCANCEL});
        CFUDlg dialog;
        WindowRun run = m_runner.Run(dialog, [](CFUDlg& dlg, HWND hwnd) {
            platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
            dlg.EndDialog(IDCANCEL);
        });
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0].text,
                  LoadText(c.asked ? IDS_ALREADY_UPDATED : IDS_UPDATE_WARNING).Str());
        EXPECT_EQ(run.boxes[0].type, static_cast<UINT>(c.asked ? MB_YESNO : MB_OKCANCEL));
        EXPECT_EQ(dialog.m_pWorker, nullptr) << "nothing started";
        EXPECT_TRUE(ControlOf(run, IDC_UPDATE)->enabled);
        EXPECT_EQ(device.LockWord(), 0u) << "the device was not touched";
        EXPECT_EQ(device.UpdateFlagBytes(), (std::array<BYTE, 2>{0, 0}));
        bus.Detach(device);
    }
}

TEST_F(UpdateFlowTest, YesToTheQuestionLeadsToTheWarning)
{
    Prepare(std::pair{1, 5}, {1, 5});
    m_runner.Answer({IDYES, IDCANCEL});
    CFUDlg dialog;
    WindowRun run = m_runner.Run(dialog, [](CFUDlg& dlg, HWND hwnd) {
        platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{LoadText(IDS_ALREADY_UPDATED).Str(),
                                                       LoadText(IDS_UPDATE_WARNING).Str()}));
    EXPECT_EQ(dialog.m_pWorker, nullptr);
}

// An Update that cannot go ahead, either because the device cannot be prepared or because no
// worker can be started, is reported as a communication failure and closes the window.
TEST_F(UpdateFlowTest, UpdateThatCannotStartReportsAndClosesWithoutAWorker)
{
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> arrange;
    } cases[] = {
        {"preparation fails",
         [](FakeDevice& d) { d.SetLockWord(1); }},  // another party holds the vendor block now
        {"worker thread cannot start",
         [](FakeDevice&) { platform::testing::FailNextThreadCreations(1); }},
        {"no memory for the thread object",
         [](FakeDevice&) { FailNextAllocation(platform::AllocationSite::ThreadObject); }},
        {"no memory for the thread's state",
         [](FakeDevice&) { FailNextAllocation(platform::AllocationSite::ThreadState); }},
        {"no memory to start the thread",
         [](FakeDevice&) { FailNextAllocation(platform::AllocationSite::ThreadStart); }},
        // The window could not wait for the worker, so the worker must not run.
        {"no memory for the window's handle to the thread",
         [](FakeDevice&) { FailNextAllocation(platform::AllocationSite::ThreadHandleCopy); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(std::pair{1, 2}, {1, 5});
        device.SetLockWord(0);
        CFUDlg dialog;
        WindowRun run = m_runner.Run(dialog, [this, &c](CFUDlg&, HWND hwnd) {
            c.arrange(device);
            platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
        });
        platform::testing::FailNextThreadCreations(0);
        NoMoreAllocationFailures();
        EXPECT_EQ(run.result, IDCANCEL) << "the window closed itself";
        EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{LoadText(IDS_UPDATE_WARNING).Str(),
                                                           LoadText(IDS_COMM_ERROR).Str()}));
        EXPECT_EQ(dialog.m_pWorker, nullptr);
        EXPECT_TRUE(ControlOf(run, IDC_UPDATE)->enabled);
        auto commands = device.LoaderCommandsSeen();
        EXPECT_TRUE(std::all_of(commands.begin(), commands.end(), [](DWORD op) { return op == 0; }))
            << "only the descriptor reads of discovery reached the loader";
    }
}

// Step 5 of the Update command: the bar is emptied (range 0..0, position 0) before the worker
// starts, whatever it showed; the worker's first notification is not handled yet.
TEST_F(UpdateFlowTest, UpdateEmptiesTheBarBeforeTheWorkerReportsAnything)
{
    Prepare(std::pair{1, 2}, {1, 5});
    CFUDlg dialog;
    platform::ui::testing::ProgressInfo before{};
    platform::ui::testing::ProgressInfo atStart{};
    WindowRun run = m_runner.Run(
        dialog,
        [&](CFUDlg& dlg, HWND hwnd) {
            dlg.m_progress.SetRange32(0, 25000);
            dlg.m_progress.SetPos(25000);  // as a completed update leaves it
            before = platform::ui::testing::Progress(hwnd, IDC_PROGRESS);
            platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
            atStart = platform::ui::testing::Progress(hwnd, IDC_PROGRESS);
            HANDLE worker = dlg.m_hWorkerThread;
            EXPECT_TRUE(platform::ui::testing::ProcessEventsUntil(
                [&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, 30000));
            EXPECT_TRUE(
                platform::ui::testing::ProcessEventsUntilPostsDelivered(hwnd, kWorkerBoundMs))
                << "the worker's last notifications were handled";
            dlg.EndDialog(IDCANCEL);
        },
        60000);
    EXPECT_EQ(before.pos, 25000);
    EXPECT_EQ(atStart.low, 0);
    EXPECT_EQ(atStart.high, 0);
    EXPECT_EQ(atStart.pos, 0);
    EXPECT_TRUE(atStart.shownEmpty);
    EXPECT_FALSE(atStart.busy);
    EXPECT_EQ(TextOf(run, IDC_STATUS), "The update was completed.");
}

// A retry prompt answered with Cancel enables Exit and the system menu's Close again, and posts
// the close; a user quicker than that close must not end the window before the worker, which
// reads the window's flags until it returns. The worker is held past the answer until the
// window asks it to stop, as the window does just before it waits for it, so that a window that
// ends without waiting always ends while its worker is still held.
TEST_F(UpdateFlowTest, ExitEscapeOrCloseRightAfterCancelAtThePromptWaitForTheWorker)
{
    struct Case {
        const char* name;
        void (*act)(HWND dialog);
    } cases[] = {
        {"Exit", [](HWND h) { platform::ui::testing::ClickButton(h, IDCANCEL); }},
        {"Escape", [](HWND h) { platform::ui::testing::PressEscape(h); }},
        {"the window manager's close",
         [](HWND h) { platform::ui::testing::RequestWindowClose(h); }},
    };
    platform::testing::ManualClock clock;  // the worker's pauses take no time
    ScopedClock installed(clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(std::pair{1, 2}, {1, 5});
        device.FailCommand(OP_DELETE, 9);
        CFUDlg dialog;
        std::thread letGo;
        std::atomic<bool> windowReturned{false};
        bool heldUntilTheWindowActed = false;  // written by letGo until it is joined
        bool exitEnabledWhenActing = false;
        int laterPrompts = 0;
        platform::ui::testing::SetMessageBoxHandler([&](const ui::MessageBoxCall& call) {
            if (!IsRetryPrompt(call)) {
                return IDOK;
            }
            if (letGo.joinable()) {
                ++laterPrompts;
                return IDCANCEL;
            }
            HANDLE worker = dialog.m_hWorkerThread;
            ::SuspendThread(worker);
            letGo = std::thread([&dialog, &windowReturned, &heldUntilTheWindowActed, worker] {
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerBoundMs);
                auto acted = [&] {
                    return dialog.m_nStop.load() == STOP_REQUESTED || windowReturned.load();
                };
                while (!acted() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(kHoldPoll);
                }
                heldUntilTheWindowActed = acted();
                ::ResumeThread(worker);
            });
            platform::ui::testing::ActAfterThisMessage(call.owner, [&, owner = call.owner] {
                exitEnabledWhenActing = EnabledNow(owner, IDCANCEL);
                c.act(owner);
            });
            return IDCANCEL;
        });
        WindowRun run = m_runner.Run(dialog, [](CFUDlg&, HWND hwnd) {
            platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
        });
        const bool workerEndedFirst =
            WaitForSingleObject(dialog.m_hWorkerThread, 0) == WAIT_OBJECT_0;
        windowReturned = true;
        if (letGo.joinable()) {  // not when no retry prompt showed, which the checks below tell
            letGo.join();
            EXPECT_TRUE(heldUntilTheWindowActed)
                << "the window neither asked its worker to stop nor ended within " << kWorkerBoundMs
                << " ms of the user's close";
        }
        EXPECT_EQ(laterPrompts, 0) << "retry prompts after Cancel";
        EXPECT_TRUE(exitEnabledWhenActing) << "the user could act";
        EXPECT_EQ(run.result, IDCANCEL);
        EXPECT_TRUE(workerEndedFirst) << "the window ended before its worker";
        EXPECT_EQ(dialog.m_bCancelled.load(), 1);
        bus.Detach(device);
    }
}

TEST_F(UpdateFlowTest, CompletesThenRunsASecondUpdateWithAFreshWorker)
{
    Prepare(std::pair{1, 2}, {1, 5});
    CFUDlg dialog;
    std::string versionAfterFirst;
    std::string versionAfterRefresh;
    std::string statusAfterFirst;
    std::vector<CWinThread*> workers;
    bool openAfterSecond = false;
    WindowRun run = m_runner.Run(
        dialog,
        [&](CFUDlg& dlg, HWND hwnd) {
            PressUpdateAndWait(dlg, hwnd);
            workers.push_back(dlg.m_pWorker);
            versionAfterFirst = TextOfNow(hwnd, IDC_CURRENT_VERSION);
            statusAfterFirst = TextOfNow(hwnd, IDC_STATUS);
            PressUpdateAndWait(dlg, hwnd);
            workers.push_back(dlg.m_pWorker);
            openAfterSecond = IsWindow(hwnd) != FALSE;
            platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
            versionAfterRefresh = TextOfNow(hwnd, IDC_CURRENT_VERSION);
            dlg.EndDialog(IDCANCEL);
        },
        60000);
    const std::string warning = LoadText(IDS_UPDATE_WARNING).Str();
    const std::string done = LoadText(IDS_UPDATE_COMPLETED).Str();
    EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{warning, done, warning, done}))
        << "no question: the device still counts as 1.02 until Refresh";
    EXPECT_EQ(versionAfterFirst, "1.02") << "unchanged until Refresh";
    EXPECT_EQ(statusAfterFirst, "The update was completed.");
    EXPECT_TRUE(openAfterSecond);
    EXPECT_EQ(versionAfterRefresh, "1.05");
    ASSERT_EQ(workers.size(), 2u);
    EXPECT_NE(workers[0], nullptr);
    EXPECT_NE(workers[1], nullptr);
    auto commands = device.LoaderCommandsSeen();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), OP_CREATE), 2);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), OP_DELETE), 2);
    EXPECT_EQ(device.UpdateFlagBytes(), (std::array<BYTE, 2>{0xFF, 0xFF}));
    EXPECT_EQ(device.LockWord(), 0u) << "released after each preparation";
    EXPECT_EQ(dialog.m_nWorkerState.load(), WORKER_IDLE);
}

// The prompt is answered only once the worker has been seen waiting for the answer, and no
// command reaches the device between the failure and the answer. OK runs the create again, the
// delete being done: the update completes with the new image.
TEST_F(UpdateFlowTest, RetryPromptHoldsTheWorkerUntilTheAnswer)
{
    Prepare(std::pair{1, 2}, {1, 5});
    device.FailCommand(OP_CREATE, 9, FLASH_ATTEMPTS);
    PromptWatch clock(device);
    ScopedClock installed(clock);
    std::optional<std::vector<DWORD>> commandsAtTheLook;
    std::vector<DWORD> commandsWhenAsked;
    std::size_t commandsAfterWaiting = 0;
    m_runner.AnswerWith([&](const ui::MessageBoxCall& call) {
        if (call.text == LoadText(IDS_ROM_UPDATE_RETRY).Str()) {
            commandsWhenAsked = device.LoaderCommandsSeen();
            platform::ui::testing::ProcessEvents(400);  // the worker stays held meanwhile
            commandsAfterWaiting = device.LoaderCommandsSeen().size();
        }
        return IDOK;
    });
    CFUDlg dialog;
    WindowRun run = m_runner.Run(
        dialog,
        [&](CFUDlg& dlg, HWND hwnd) {
            platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
            HANDLE worker = dlg.m_hWorkerThread;
            ASSERT_NE(worker, nullptr) << "Update started a worker";
            // The window handles none of the worker's posts until the worker has looked for
            // the answer, so the prompt cannot hold the worker before it reaches its wait.
            commandsAtTheLook = clock.WaitForFirstLook(worker, kWorkerBoundMs);
            EXPECT_TRUE(platform::ui::testing::ProcessEventsUntil(
                [&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, kWorkerBoundMs))
                << "the worker ended";
            EXPECT_TRUE(
                platform::ui::testing::ProcessEventsUntilPostsDelivered(hwnd, kWorkerBoundMs))
                << "the worker's last notifications were handled";
            dlg.EndDialog(IDCANCEL);
        },
        60000);
    ASSERT_TRUE(commandsAtTheLook) << "the worker never looked for the answer to its prompt";
    const auto& atTheLook = *commandsAtTheLook;
    EXPECT_EQ(std::count(atTheLook.begin(), atTheLook.end(), OP_DELETE), 1);
    EXPECT_EQ(std::count(atTheLook.begin(), atTheLook.end(), OP_CREATE), FLASH_ATTEMPTS);
    EXPECT_EQ(atTheLook.back(), OP_CREATE) << "the worker waits right after the last create";
    EXPECT_EQ(commandsWhenAsked, atTheLook) << "nothing was sent between the look and the prompt";
    EXPECT_EQ(commandsAfterWaiting, commandsWhenAsked.size());
    auto commands = device.LoaderCommandsSeen();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), OP_CREATE), 6);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), OP_DELETE), 1)
        << "the delete, done once, is not run again";
    EXPECT_EQ(device.CreatedImages().size(), 1u);
    ASSERT_EQ(device.Images().size(), 1u) << "exactly the new image";
    EXPECT_EQ(device.Images()[0].Minor(), 5);
    EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{LoadText(IDS_UPDATE_WARNING).Str(),
                                                       LoadText(IDS_ROM_UPDATE_RETRY).Str(),
                                                       LoadText(IDS_UPDATE_COMPLETED).Str()}));
}

// --- One updater per device ---------------------------------------------------------------

// While another updater holds the device, Update says so and sends nothing; the window stays as
// it was, and Update works once the other has let go.
TEST_F(UpdateFlowTest, UpdateWhileAnotherUpdaterHoldsTheDeviceSaysSoAndSendsNothing)
{
    Prepare(std::pair{1, 2}, {1, 5});
    OtherUpdater other;
    std::vector<std::string> opsWhileHeld;
    bool updateEnabledAfter = false;
    bool exitEnabledAfter = false;
    std::string statusAfter;
    CFUDlg dialog;
    WindowRun run = m_runner.Run(
        dialog,
        [&](CFUDlg& dlg, HWND hwnd) {
            ASSERT_TRUE(other.Take());
            device.ClearOps();
            platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
            opsWhileHeld = device.OpStrings();
            updateEnabledAfter = EnabledNow(hwnd, IDC_UPDATE);
            exitEnabledAfter = EnabledNow(hwnd, IDCANCEL);
            statusAfter = TextOfNow(hwnd, IDC_STATUS);
            EXPECT_EQ(dlg.m_pWorker, nullptr);
            other.LetGo();
            PressUpdateAndWait(dlg, hwnd);
            dlg.EndDialog(IDCANCEL);
        },
        60000);
    EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{LoadText(IDS_DEVICE_IN_USE).Str(),
                                                       LoadText(IDS_UPDATE_WARNING).Str(),
                                                       LoadText(IDS_UPDATE_COMPLETED).Str()}));
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes[0].type, static_cast<UINT>(MB_OK));
    EXPECT_TRUE(opsWhileHeld.empty()) << "nothing was sent";
    EXPECT_TRUE(updateEnabledAfter);
    EXPECT_TRUE(exitEnabledAfter);
    EXPECT_EQ(statusAfter, "");
    EXPECT_EQ(device.CreatedImages().size(), 1u) << "the update that followed";
    EXPECT_FALSE(WindowHoldsTheDevice());
}

// A window that opens, or refreshes, while another updater holds the device reads only its
// configuration ROM, says so and closes: it never disturbs the other's update.
TEST_F(UpdateFlowTest, AWindowThatFindsTheDeviceHeldElsewhereSaysSoAndCloses)
{
    for (const bool refresh : {false, true}) {
        SCOPED_TRACE(refresh ? "at Refresh" : "at the start");
        Prepare(std::pair{1, 2}, {1, 5});
        OtherUpdater other;
        if (!refresh) {
            ASSERT_TRUE(other.Take());
            device.ClearOps();
        }
        CFUDlg dialog;
        WindowRun run = m_runner.Run(dialog, [&](CFUDlg&, HWND hwnd) {
            if (refresh) {
                ASSERT_TRUE(other.Take());
                device.ClearOps();
                platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
            }
        });
        EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{LoadText(IDS_DEVICE_IN_USE).Str()}));
        EXPECT_TRUE(run.closedByItself);
        for (const fake::BusOp& op : device.Ops()) {
            EXPECT_EQ(op.kind, fake::BusOp::Read) << op.ToString();
            EXPECT_GE(op.address, fake::Csr(0xF0000400)) << op.ToString() << ": not the ROM";
        }
        EXPECT_EQ(device.LockWord(), 0u);
        bus.Detach(device);
    }
}

// The window holds the device from Update until its worker has ended, however the update ends,
// and lets go before it tells the user how it ended.
TEST_F(UpdateFlowTest, TheDeviceIsHeldFromUpdateUntilTheWorkerHasEnded)
{
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> fault;
        std::vector<UINT> boxes;
        std::vector<bool> heldAtBoxes;
    } cases[] = {
        {"completed", nullptr, {IDS_UPDATE_WARNING, IDS_UPDATE_COMPLETED}, {true, false}},
        {"declined at the warning", nullptr, {IDS_UPDATE_WARNING}, {true}},
        {"the upload fails",
         [](FakeDevice& d) { d.FailCommand(3, 9, 1); },
         {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
         {true, false}},
        {"Cancel at a retry prompt",
         [](FakeDevice& d) { d.FailCommand(OP_CREATE, 9); },
         {IDS_UPDATE_WARNING, IDS_ROM_UPDATE_RETRY},
         {true, true}},
    };
    platform::testing::ManualClock clock;  // the worker's pauses take no time
    platform::testing::SetClockHooks(&clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(std::pair{1, 2}, {1, 5});
        if (c.fault) {
            c.fault(device);
        }
        std::vector<bool> held;
        const bool decline = c.boxes.size() == 1;
        m_runner.AnswerWith([&](const ui::MessageBoxCall& call) {
            held.push_back(WindowHoldsTheDevice());
            return decline || IsRetryPrompt(call) ? IDCANCEL : IDOK;
        });
        CFUDlg dialog;
        WindowRun run = m_runner.Run(
            dialog,
            [&](CFUDlg& dlg, HWND hwnd) {
                platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
                HANDLE worker = dlg.m_hWorkerThread;
                if (worker != nullptr) {
                    EXPECT_TRUE(platform::ui::testing::ProcessEventsUntil(
                        [&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, 30000));
                }
                platform::ui::testing::ProcessEvents(100);
            },
            60000, AfterScript::ClickExit);
        std::vector<std::string> texts;
        for (UINT id : c.boxes) {
            texts.push_back(LoadText(id).Str());
        }
        EXPECT_EQ(BoxTexts(run), texts);
        EXPECT_EQ(held, c.heldAtBoxes);
        EXPECT_FALSE(WindowHoldsTheDevice()) << "let go by the end";
        bus.Detach(device);
    }
    platform::testing::SetClockHooks(nullptr);
}

}  // namespace
