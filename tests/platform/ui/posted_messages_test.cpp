// Posted messages reach the window procedure complete and in the order they were posted: from a
// worker thread posting faster than the window hands posts over (once per display frame), and
// from the window's own thread in the middle of such a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/ui/afxwin.h"
#include "platform/ui/testing/window_test_support.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "res/resource.h"
#include "tests/support/window_watchdog.h"

namespace {

namespace ui = platform::ui::testing;

constexpr UINT WM_RECORD = WM_APP + 7;
constexpr int kTimeoutMs = 20000;
// The bound of a whole dialog: past every bounded wait its show hook makes.
constexpr int kDialogBoundMs = 4 * kTimeoutMs;

// Runs the dialog modally within its bound: a hook that never ends it, or a dialog that never
// shows, fails the test instead of hanging it.
void RunBounded(CDialog& dialog)
{
    test::WindowWatchdog watchdog(kDialogBoundMs, &dialog);
    dialog.DoModal();
}

std::vector<LPARAM> Sequence(LPARAM first, LPARAM count)
{
    std::vector<LPARAM> values;
    for (LPARAM v = first; v < first + count; ++v) {
        values.push_back(v);
    }
    return values;
}

constexpr LPARAM kWindowsOwnPost = -1;
constexpr LPARAM kPostsBehindTrigger = 50;

// Records what it receives; on receiving triggerValue it posts kWindowsOwnPost itself and notes
// how many posts the worker had made by then.
class RecordingDialog : public CDialog {
public:
    RecordingDialog() : CDialog(IDD_FU_DIALOG) {}
    std::vector<LPARAM> received;
    LPARAM triggerValue = -100;
    const std::atomic<LPARAM>* workerPostsMade = nullptr;
    std::atomic<bool>* triggerSeen = nullptr;
    LPARAM workerPostsBeforeOwnPost = -1;  // as counted just before the window posted
    LPARAM workerPostsAfterOwnPost = -1;   // and just after

protected:
    LRESULT OnRecord(WPARAM /*wParam*/, LPARAM lParam)
    {
        received.push_back(lParam);
        if (lParam == triggerValue) {
            // Let the worker go on and wait for some of its posts, which now queue behind
            // this one, so that the window's own post has posts to keep its place behind.
            triggerSeen->store(true);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (workerPostsMade->load() < triggerValue + kPostsBehindTrigger &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            workerPostsBeforeOwnPost = workerPostsMade->load();
            PostMessage(WM_RECORD, 0, kWindowsOwnPost);
            workerPostsAfterOwnPost = workerPostsMade->load();
        }
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(RecordingDialog, CDialog)
    ON_MESSAGE(WM_RECORD, &RecordingDialog::OnRecord)
END_MESSAGE_MAP()

struct StreamCase {
    const char* name;
    LPARAM workerPosts;
    bool loopRunsWhilePosting;  // else the burst is queued before the window's loop looks
    LPARAM triggerValue;        // the window posts its own message on receiving this one
};

// A worker thread posts 0, 1, 2, ...; the window's thread runs its loop until all arrived.
TEST(PostedMessages, ArriveCompleteAndInOrder)
{
    const StreamCase cases[] = {
        {"one post", 1, true, -100},
        {"a stream while the loop runs", 3000, true, -100},
        {"a burst queued before the loop looks", 3000, false, -100},
        {"a stream with the window's own post in the middle", 3000, true, 0},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<LPARAM> made{0};
        std::atomic<bool> triggerSeen{false};
        RecordingDialog dialog;
        dialog.triggerSeen = &triggerSeen;
        dialog.triggerValue = c.triggerValue;
        dialog.workerPostsMade = &made;
        bool delivered = false;
        ui::EnsureApplication();
        ui::SetDialogShownHook([&](HWND hwnd) {
            std::atomic<bool> done{false};
            std::thread worker([&] {
                for (LPARAM i = 0; i < c.workerPosts; ++i) {
                    PostMessage(hwnd, WM_RECORD, 0, i);
                    made.store(i + 1);
                    if (i == c.triggerValue) {
                        // Bounded, so that a window that never sees the trigger fails the
                        // case instead of holding the join below for ever.
                        const auto deadline = std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(kTimeoutMs);
                        while (!triggerSeen.load() && std::chrono::steady_clock::now() < deadline) {
                            std::this_thread::yield();
                        }
                    }
                    if (c.loopRunsWhilePosting && i % 16 == 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
                done = true;
            });
            if (!c.loopRunsWhilePosting) {
                worker.join();
            }
            delivered = ui::ProcessEventsUntil([&] { return done.load(); }, kTimeoutMs) &&
                        ui::ProcessEventsUntilPostsDelivered(hwnd, kTimeoutMs);
            if (worker.joinable()) {
                worker.join();
            }
            dialog.EndDialog(IDCANCEL);
        });
        RunBounded(dialog);
        ui::SetDialogShownHook({});

        EXPECT_TRUE(delivered);
        std::vector<LPARAM> fromWorker;
        std::ptrdiff_t ownAt = -1;
        for (std::size_t i = 0; i < dialog.received.size(); ++i) {
            if (dialog.received[i] == kWindowsOwnPost) {
                ownAt = static_cast<std::ptrdiff_t>(i);
            } else {
                fromWorker.push_back(dialog.received[i]);
            }
        }
        EXPECT_EQ(fromWorker, Sequence(0, c.workerPosts));
        if (c.triggerValue < 0) {
            EXPECT_EQ(ownAt, -1);
            continue;
        }
        // Everything the worker had posted before the window posted arrives before the window's
        // post; everything it began to post after that arrives after it. The worker counts a
        // post once made, so the posts counted between the two moments may fall either side.
        ASSERT_GE(ownAt, 0);
        const LPARAM before = dialog.workerPostsBeforeOwnPost;
        const LPARAM after = dialog.workerPostsAfterOwnPost;
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(dialog.received.size()); ++i) {
            const LPARAM value = dialog.received[static_cast<std::size_t>(i)];
            if (value != kWindowsOwnPost && value < before) {
                EXPECT_LT(i, ownAt) << value;
            }
            if (value > after) {
                EXPECT_GT(i, ownAt) << value;
            }
        }
    }
}

TEST(PostedMessages, PostsAfterAQuietSpellStillArrive)
{
    RecordingDialog dialog;
    bool delivered = false;
    ui::EnsureApplication();
    ui::SetDialogShownHook([&](HWND hwnd) {
        PostMessage(hwnd, WM_RECORD, 0, 1);
        delivered = ui::ProcessEventsUntilPostsDelivered(hwnd, kTimeoutMs);
        ui::ProcessEvents(100);  // several frames with nothing posted end the pacing
        PostMessage(hwnd, WM_RECORD, 0, 2);
        std::thread([hwnd] { PostMessage(hwnd, WM_RECORD, 0, 3); }).join();
        delivered = delivered && ui::ProcessEventsUntilPostsDelivered(hwnd, kTimeoutMs);
        dialog.EndDialog(IDCANCEL);
    });
    RunBounded(dialog);
    ui::SetDialogShownHook({});
    EXPECT_TRUE(delivered);
    EXPECT_EQ(dialog.received, (std::vector<LPARAM>{1, 2, 3}));
}

// A post that finds no memory for itself fails, as a post to a full queue does, instead of
// throwing into the thread that posts (a worker's thread would end the process); the posts
// around it arrive.
TEST(PostedMessages, PostWithoutMemoryFailsAndTheOthersStillArrive)
{
    RecordingDialog dialog;
    BOOL posted = TRUE;
    DWORD error = 0;
    bool delivered = false;
    ui::EnsureApplication();
    ui::SetDialogShownHook([&](HWND hwnd) {
        std::thread([&] {
            PostMessage(hwnd, WM_RECORD, 0, 1);
            platform::testing::FailNextAllocations(platform::AllocationSite::PostedMessage, 1);
            posted = PostMessage(hwnd, WM_RECORD, 0, 2);
            error = GetLastError();
            PostMessage(hwnd, WM_RECORD, 0, 3);
        }).join();
        delivered = ui::ProcessEventsUntilPostsDelivered(hwnd, kTimeoutMs);
        dialog.EndDialog(IDCANCEL);
    });
    RunBounded(dialog);
    ui::SetDialogShownHook({});
    EXPECT_FALSE(posted);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(dialog.received, (std::vector<LPARAM>{1, 3}));
}

// A platform thread that posts, then waits for leave to end.
struct PostingThread {
    HWND window = nullptr;
    std::atomic<bool> posted{false};
    std::atomic<bool> mayEnd{false};
};

DWORD PostTwiceThenWait(LPVOID parameter)
{
    auto* thread = static_cast<PostingThread*>(parameter);
    PostMessage(thread->window, WM_RECORD, 0, 2);
    PostMessage(thread->window, WM_RECORD, 0, 3);
    thread->posted = true;
    while (!thread->mayEnd.load()) {
        std::this_thread::yield();
    }
    return 0;
}

// While a frame runs, a thread's posts wait for its end; once the thread has ended they arrive
// at once. The frame is made far longer than the test waits, so that nothing but the thread's
// end can hand them over.
TEST(PostedMessages, PostsOfAThreadThatEndsArriveWithoutWaitingForTheFrame)
{
    constexpr int kFrameLongerThanTheTestMs = 600000;
    constexpr int kHeldForMs = 200;
    ui::SetPostFrameMilliseconds(kFrameLongerThanTheTestMs);
    RecordingDialog dialog;
    std::vector<LPARAM> whileThreadRuns;
    bool delivered = false;
    ui::EnsureApplication();
    ui::SetDialogShownHook([&](HWND hwnd) {
        PostMessage(hwnd, WM_RECORD, 0, 1);  // finds the window idle and starts the frame
        bool started = ui::ProcessEventsUntilPostsDelivered(hwnd, kTimeoutMs);
        PostingThread posting;
        posting.window = hwnd;
        HANDLE thread = CreateThread(nullptr, 0, &PostTwiceThenWait, &posting, 0, nullptr);
        started = started && thread != nullptr &&
                  ui::ProcessEventsUntil([&] { return posting.posted.load(); }, kTimeoutMs);
        ui::ProcessEvents(kHeldForMs);
        whileThreadRuns = dialog.received;
        posting.mayEnd = true;
        if (thread != nullptr) {
            if (WaitForSingleObject(thread, kTimeoutMs) != WAIT_OBJECT_0) {
                // It would go on using `posting`, which ends here: the run cannot go on.
                ADD_FAILURE() << "the posting thread did not end within " << kTimeoutMs << " ms";
                std::abort();
            }
            CloseHandle(thread);
        }
        delivered = started && ui::ProcessEventsUntilPostsDelivered(hwnd, kTimeoutMs);
        dialog.EndDialog(IDCANCEL);
    });
    RunBounded(dialog);
    ui::SetDialogShownHook({});
    ui::SetPostFrameMilliseconds(0);
    EXPECT_EQ(whileThreadRuns, (std::vector<LPARAM>{1}));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(dialog.received, (std::vector<LPARAM>{1, 2, 3}));
}

}  // namespace
