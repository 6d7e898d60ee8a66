// Resource hygiene over a long session against the simulator: 100 Refreshes and 20 whole
// updates in one window leave no file descriptor and no thread behind. Memory is printed, and
// held only to a generous bound on its growth after a warm-up. The warm-up matters: the first
// update brings up two of Qt's pooled threads (each with its event descriptor), which stay and
// are reused.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/backend_dimension.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace e2e;

constexpr int kRefreshes = 100;
constexpr int kUpdates = 20;
constexpr int kWarmUps = 2;
constexpr int kStepTimeoutMs = 30000;
constexpr std::size_t kImageSize = 8192;
// Far above what a leak-free run shows (a few KiB per iteration of allocator noise); a leaked
// request buffer, image buffer or thread stack per iteration would pass it within a few
// iterations.
constexpr long kMaxGrowthPerIterationKiB = 64;
// Sanitizers hold freed memory back and keep histories that grow with every access, so memory
// tells nothing under them (ThreadSanitizer shows some 470 KiB per update).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTellsLeaks = false;
#else
constexpr bool kMemoryTellsLeaks = true;
#endif

void Report(const char* what, int iterations, const Resources& start, const Resources& end)
{
    std::printf(
        "%s: after warm-up fds %d -> %d, threads %d -> %d, RSS %ld KiB -> %ld KiB "
        "(%+.1f KiB per iteration over %d)\n",
        what, start.fds, end.fds, start.threads, end.threads, start.rssKiB, end.rssKiB,
        static_cast<double>(end.rssKiB - start.rssKiB) / iterations, iterations);
}

void ExpectNoGrowth(const Resources& start, const Resources& end, int iterations)
{
    EXPECT_EQ(end.fds, start.fds);
    EXPECT_EQ(end.threads, start.threads);
    if (kMemoryTellsLeaks) {
        EXPECT_LE(end.rssKiB - start.rssKiB, kMaxGrowthPerIterationKiB * iterations);
    }
}

class ResourceHygieneTest : public ::testing::TestWithParam<test::UpdaterBackend> {
protected:
    void SetUp() override
    {
        // Every loader command finishes at its first poll, so an update takes well under a
        // second.
        m_bus.PublishAsUpdatersBus(GetParam());
        ASSERT_TRUE(
            m_bus.Start(DefaultScenario().dump(), {"--flash-ms", "0", "--command-ms", "0"}));
        m_folder.WriteImage(test::ValidImage(kImageSize, kFileMajor, kFileMinor));
    }

    test::Simulator m_bus;
    test::WorkingFolder m_folder;
    test::WindowRunner m_runner;
};

TEST_P(ResourceHygieneTest, RefreshesLeaveNoDescriptorOrThreadBehind)
{
    Resources start{};
    Resources end{};
    std::string model;
    WindowOutcome outcome = RunWindow(
        m_runner,
        [&](CFUDlg&, HWND hwnd) {
            for (int i = 0; i < kWarmUps; ++i) {
                ui::ClickButton(hwnd, IDC_REFRESH);
            }
            start = CurrentResources();
            for (int i = 0; i < kRefreshes; ++i) {
                ui::ClickButton(hwnd, IDC_REFRESH);
            }
            end = CurrentResources();
            model = test::TextOfNow(hwnd, IDC_MODEL_NAME);
        },
        AgreeToAll, kStepTimeoutMs * 4);

    EXPECT_TRUE(outcome.boxes.empty());
    EXPECT_EQ(model, "Tessel 810 Audio Interface");
    Report("100 Refreshes", kRefreshes, start, end);
    ExpectNoGrowth(start, end, kRefreshes);
}

TEST_P(ResourceHygieneTest, UpdatesLeaveNoDescriptorOrThreadBehind)
{
    Resources start{};
    Resources end{};
    int completed = 0;
    WindowOutcome outcome = RunWindow(
        m_runner,
        [&](CFUDlg& dialog, HWND hwnd) {
            auto update = [&] {
                const std::size_t boxes = m_runner.BoxCount() + 2;  // the warning, the completion
                ui::ClickButton(hwnd, IDC_UPDATE);
                WaitUntilSettled(dialog, m_runner, boxes, kStepTimeoutMs);
                if (test::TextOfNow(hwnd, IDC_STATUS) == Text(IDS_STATUS_COMPLETED)) {
                    ++completed;
                }
            };
            for (int i = 0; i < kWarmUps; ++i) {
                update();
            }
            start = CurrentResources();
            for (int i = 0; i < kUpdates; ++i) {
                update();
            }
            end = CurrentResources();
        },
        AgreeToAll, kStepTimeoutMs * (kUpdates + kWarmUps));

    EXPECT_EQ(completed, kUpdates + kWarmUps);
    EXPECT_EQ(outcome.boxes.size(), 2u * (kUpdates + kWarmUps));
    EXPECT_EQ(test::RequestCount(m_bus.Log(), "loader=CREATE_IMAGE"), kUpdates + kWarmUps);
    Report("20 updates", kUpdates, start, end);
    ExpectNoGrowth(start, end, kUpdates);
}

// Through the kernel backend every device file the updater opens holds a descriptor of its own
// (simulated_cards.h), so a node file left open shows as one more.
INSTANTIATE_TEST_SUITE_P(EachBackend, ResourceHygieneTest, ::testing::ValuesIn(kBackends),
                         [](const auto& testParam) {
                             return "Session" + BackendSuffix(testParam.param);
                         });

}  // namespace
