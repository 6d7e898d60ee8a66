// Device loss: the simulator is killed (SIGKILL) once it has served the N-th request of an
// update, one N per run, for every request from the pre-update step to the create. Every run
// must end with a failure message and a window that closed by itself, never with the completion
// message or a hang; the device's images after a restart on its state file are printed for the
// record. Through the kernel backend the lost simulator is a card gone from under its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <tuple>

#include "tests/e2e/backend_dimension.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace e2e;

constexpr int kRunTimeoutMs = 30000;
// Eight blocks; every request held back a few milliseconds by the simulated bus, so that the
// harness sees each request in the log before the next one is served and the kill lands on its
// request. Every loader command takes no time and is seen busy by exactly one poll whatever the
// timing, so an update always takes the same requests; delete and create take 300 ms, within
// the tool's 1 s pause between polls.
constexpr std::size_t kImageSize = 4096;
constexpr int kAnswerMs = 3;
constexpr int kBusyPolls = 1;
constexpr const char* kFlashMs = "300";
// Requests of a whole update from the Update button on, as the reference run below counts them:
// the pre-update step 14 (10 to locate the vendor block, lock, settings, release), eight blocks
// of 6 (parameters, busy check, start, two polls, status), the sum 7, delete and create 6 each
// (one poll while busy, one after the 1 s pause). The kill points are every request but the
// create's last two, after which nothing is left that could fail.
constexpr int kUpdateRequests = 81;
constexpr int kLastKillPoint = kUpdateRequests - 2;
// One more point in time: while the tool pauses 1 s before its next poll of the create, once
// the device has finished it, so that the device holds the new image the tool never saw. The
// kill follows the simulator's note of the finish (300 ms after the create began), which
// leaves some 700 ms before the tool's next poll.
constexpr const char* kCreateFinished = "loader CREATE_IMAGE finished";

struct KillPoint {
    int request;           // counted from the first request after the Update button
    const char* thenLine;  // and then the first line that carries this text; null: none
};

void PrintTo(const KillPoint& point, std::ostream* out)
{
    *out << "request " << point.request;
    if (point.thenLine != nullptr) {
        *out << " then \"" << point.thenLine << "\"";
    }
}

std::vector<KillPoint> KillPoints()
{
    std::vector<KillPoint> points;
    for (int request = 1; request <= kLastKillPoint; ++request) {
        points.push_back({request, nullptr});
    }
    points.push_back({kLastKillPoint, kCreateFinished});
    return points;
}

nlohmann::json SlowBusScenario()
{
    nlohmann::json scenario = DefaultScenario();
    scenario["timings"]["busy_polls"] = kBusyPolls;
    scenario["timings"]["command_ms"] = 0;
    scenario["timings"]["answer_ms"] = kAnswerMs;
    return scenario;
}

// The user answers Cancel to a retry prompt (OK would retry for as long as the device is gone)
// and OK to everything else.
int CancelRetries(const ui::MessageBoxCall& call)
{
    if (call.text == Text(IDS_ROM_INIT_RETRY) || call.text == Text(IDS_ROM_UPDATE_RETRY)) {
        return IDCANCEL;
    }
    return AgreeToAll(call);
}

// The last loader command the device saw before it was lost.
std::string LastCommand(const std::string& traffic)
{
    std::size_t at = traffic.rfind(' ');
    return at == std::string::npos ? traffic : traffic.substr(at + 1);
}

class DeviceLossReferenceTest : public ::testing::TestWithParam<test::UpdaterBackend> {};

TEST_P(DeviceLossReferenceTest, AWholeUpdateTakesTheNumberOfRequestsTheKillPointsAssume)
{
    test::Simulator bus;
    bus.PublishAsUpdatersBus(GetParam());
    ASSERT_TRUE(bus.Start(SlowBusScenario().dump(), {"--flash-ms", kFlashMs}));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(kImageSize, kFileMajor, kFileMinor));
    test::WindowRunner runner;
    int before = 0;
    WindowOutcome outcome = RunWindow(
        runner,
        [&](CFUDlg& dialog, HWND hwnd) {
            before = test::RequestCount(bus.Log());
            ui::ClickButton(hwnd, IDC_UPDATE);
            WaitUntilSettled(dialog, runner, 2, kRunTimeoutMs);
        },
        CancelRetries, kRunTimeoutMs);
    EXPECT_EQ(outcome.status, Text(IDS_STATUS_COMPLETED));
    EXPECT_EQ(test::RequestCount(bus.Log()) - before, kUpdateRequests);
}

INSTANTIATE_TEST_SUITE_P(EachBackend, DeviceLossReferenceTest, ::testing::ValuesIn(kBackends),
                         [](const auto& testParam) {
                             return "Update" + BackendSuffix(testParam.param);
                         });

class DeviceLossTest
    : public ::testing::TestWithParam<std::tuple<test::UpdaterBackend, KillPoint>> {};

TEST_P(DeviceLossTest, EndsInAFailureMessageAndAClosedWindow)
{
    const auto [backend, point] = GetParam();
    test::Simulator bus;
    bus.PublishAsUpdatersBus(backend);
    ASSERT_TRUE(bus.Start(SlowBusScenario().dump(), {"--flash-ms", kFlashMs}));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(kImageSize, kFileMajor, kFileMinor));

    test::WindowRunner runner;
    std::unique_ptr<KillAtRequest> killer;
    int before = 0;
    std::chrono::steady_clock::time_point clicked;
    WindowOutcome outcome = RunWindow(
        runner,
        [&](CFUDlg&, HWND hwnd) {
            before = test::RequestCount(bus.Log());
            killer =
                std::make_unique<KillAtRequest>(bus.LogPath(), bus.Pid(), before + point.request,
                                                point.thenLine ? point.thenLine : "");
            clicked = std::chrono::steady_clock::now();
            ui::ClickButton(hwnd, IDC_UPDATE);
            ui::ProcessEventsUntil([&] { return runner.Ended(); }, kRunTimeoutMs);
        },
        CancelRetries, kRunTimeoutMs + kRunTimeoutMs);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(killer->Killed());
    killer.reset();

    const std::vector<std::string> failures{Text(IDS_COMM_ERROR), Text(IDS_UPLOAD_ERROR),
                                            Text(IDS_ROM_INIT_RETRY), Text(IDS_ROM_UPDATE_RETRY)};
    ASSERT_FALSE(outcome.boxes.empty());
    EXPECT_NE(std::find(failures.begin(), failures.end(), outcome.boxes.back().text),
              failures.end())
        << "last message: " << outcome.boxes.back().text;
    for (const auto& box : outcome.boxes) {
        EXPECT_NE(box.text, Text(IDS_UPDATE_COMPLETED));
    }
    EXPECT_TRUE(outcome.closedByItself);
    EXPECT_NE(outcome.status, Text(IDS_STATUS_COMPLETED));

    const std::string log = bus.Log();
    const std::string images = ImagesAfterRestart(bus);
    const std::vector<std::string> states{kOldImages, kNoDice, kNewImages};
    EXPECT_NE(std::find(states.begin(), states.end(), images), states.end()) << images;
    if (point.thenLine == kCreateFinished) {
        EXPECT_EQ(images, kNewImages) << "the device finished the create before it was lost";
    }
    // For the record (not asserted): where the kill landed, how long the window took from the
    // Update button to its end, and what the device holds.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - clicked);
    std::printf(
        "device loss: kill at update request %d%s%s, landed after %d (last %s); "
        "window closed after %lld ms, status \"%s\", last message \"%.40s\"; "
        "device: %s\n",
        point.request, point.thenLine ? " then " : "", point.thenLine ? point.thenLine : "",
        test::RequestCount(log) - before, LastCommand(DeviceTraffic(log)).c_str(),
        static_cast<long long>(took.count()), outcome.status.c_str(),
        outcome.boxes.back().text.c_str(), images.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryRequestOfAnUpdate, DeviceLossTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends),
                                            ::testing::ValuesIn(KillPoints())),
                         [](const auto& testParam) {
                             const KillPoint& point = std::get<1>(testParam.param);
                             return "Request" + std::to_string(point.request) +
                                    (point.thenLine ? "ThenCreateFinished" : "") +
                                    BackendSuffix(std::get<0>(testParam.param));
                         });

}  // namespace
