// Bus resets that renumber the nodes, through the window and the kernel backend, with a fake
// kernel as late as the real one (its files' events late, departed files lingering, a reset's
// window refusing requests) in front of the simulator. A second unit of the maker, one the
// updater must pass over, plugs in ahead of the device, so that the device's node number goes to
// it: just before discovery, just before Refresh, and during an upload. The right device is
// shown, an interrupted update ends in its failure box and the next start finds the device, and
// no write ever reaches the other unit (every write to it is a fault the log names).
//
// Through the kernel backend only: the socket backend has no files and no events to be late.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/sim/sim_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace e2e;

constexpr int kRunTimeoutMs = 60000;
constexpr std::size_t kImageSize = 2048;
constexpr const char* kModelName = "Tessel 810 Audio Interface";
constexpr const char* kNickname = "Studio Rack A";
// The other unit: the maker's model that the updater passes over, plugged in at its place in
// the node list (ahead of the device) when the adapter's `joins_at`-th request arrives.
constexpr int kOtherUnitPosition = 1;
// The requests the adapter has served before the test makes it join: more than the fake
// kernel's reads at plug-in and a discovery or two, so that the test's own requests fill up to
// it from wherever the updater left the count.
constexpr int kPaddedTo = 1500;
// From the Update button to the third request of the upload's second block: the pre-update
// step (14) and a block (5 with loader commands that end at their first poll).
constexpr int kIntoTheUpload = 14 + 5 + 3;
constexpr std::uint64_t kRomAddress = 0xFFFF'F000'0400;
constexpr int kMaxPadRounds = 10;

// The kernel's delays on a busy machine: the OHCI driver's self-ID handling and the workqueue
// that queues the local node's event take long enough that the window's discovery meets them.
platform::testing::FakeKernelOptions AsLateAsABusyKernel()
{
    platform::testing::FakeKernelOptions options = platform::testing::FakeKernelAsLateAsLinux();
    options.resetWindowMs = 200;
    options.localEventLagMs = 300;
    return options;
}

nlohmann::json TwoUnitsScenario(int otherUnitJoinsAt)
{
    nlohmann::json scenario = DefaultScenario();
    scenario["timings"]["command_ms"] = 0;
    const nlohmann::json otherUnit = {{"kind", "device"},
                                      {"vendor_id", "0x00B700"},
                                      {"model_id", "0x140022"},
                                      {"eui64", "0x00B7000200000B0B"},
                                      {"model_name", "Tessel 820 Audio Interface"},
                                      {"nickname", "Rack B"},
                                      {"joins_at", otherUnitJoinsAt}};
    auto& nodes = scenario["adapters"][0]["nodes"];
    nodes.insert(nodes.begin() + kOtherUnitPosition, otherUnit);
    return scenario;
}

std::vector<std::string> Options()
{
    const std::string everyWriteToTheOtherUnit =
        R"({"kind": "write_error", "node": )" + std::to_string(kOtherUnitPosition) +
        R"(, "address": ["0x0", "0xFFFFFFFFFFFF"], "status": 19})";
    return {"--flash-ms", "0", "--fault", everyWriteToTheOtherUnit};
}

// Sends requests of the test's own (reads of another maker's ROM) until the adapter has served
// `count` in all.
void PadRequestsTo(const test::Simulator& sim, int count)
{
    simtest::Client client(sim.SocketPath());
    ASSERT_TRUE(client.Connected());
    for (int round = 0; round < kMaxPadRounds; ++round) {
        const int served = test::RequestCount(sim.Log());
        ASSERT_LE(served, count)
            << "the updater and the fake kernel took more requests than padded";
        if (served == count) {
            return;
        }
        for (int i = served; i < count; ++i) {
            client.ReadQuadlet(0, kRomAddress);
        }
    }
    FAIL() << "the log never counted " << count << " requests";
}

// The other unit plugs in now, and the card tells the kernel of the bus reset at once.
void OtherUnitPlugsIn(test::Simulator& sim)
{
    PadRequestsTo(sim, kPaddedTo + 1);
    ASSERT_NE(sim.Log().find(" joined as node "), std::string::npos)
        << "the other unit joins at the last padded request";
    sim.Cards()->BusReset();
}

void ExpectTheDeviceShown(const WindowOutcome& outcome)
{
    EXPECT_EQ(outcome.modelName, kModelName);
    EXPECT_EQ(outcome.nickname, kNickname);
}

void ExpectNoWriteReachedTheOtherUnit(const test::Simulator& sim)
{
    const std::string traffic = DeviceTraffic(sim.Log());
    EXPECT_EQ(traffic.find("fault:"), std::string::npos) << "device traffic: " << traffic;
}

struct Started {
    test::Simulator sim;
    test::WorkingFolder folder;
};

void Start(Started& started, int otherUnitJoinsAt)
{
    started.sim.PublishAsUpdatersBus(test::UpdaterBackend::Kernel, AsLateAsABusyKernel());
    ASSERT_TRUE(started.sim.Start(TwoUnitsScenario(otherUnitJoinsAt).dump(), Options()));
    started.folder.WriteImage(test::ValidImage(kImageSize, kFileMajor, kFileMinor));
}

TEST(BusResetTest, ARenumberingJustBeforeDiscoveryShowsTheDeviceThroughKernel)
{
    Started started;
    Start(started, kPaddedTo + 1);
    OtherUnitPlugsIn(started.sim);
    test::WindowRunner runner;
    std::string shownAfterRefresh;
    const WindowOutcome outcome = RunWindow(
        runner,
        [&](CFUDlg&, HWND hwnd) {
            ui::ClickButton(hwnd, IDC_REFRESH);
            shownAfterRefresh = test::TextOfNow(hwnd, IDC_NICKNAME);
        },
        AgreeToAll, kRunTimeoutMs);
    EXPECT_TRUE(outcome.boxes.empty()) << outcome.boxes.front().text;
    ExpectTheDeviceShown(outcome);
    EXPECT_EQ(shownAfterRefresh, kNickname);
    ExpectNoWriteReachedTheOtherUnit(started.sim);
}

TEST(BusResetTest, ARenumberingJustBeforeRefreshShowsAndUpdatesTheDeviceThroughKernel)
{
    Started started;
    Start(started, kPaddedTo + 1);
    test::WindowRunner runner;
    std::string shownBefore;
    const WindowOutcome outcome = RunWindow(
        runner,
        [&](CFUDlg& dialog, HWND hwnd) {
            shownBefore = test::TextOfNow(hwnd, IDC_NICKNAME);
            OtherUnitPlugsIn(started.sim);
            ui::ClickButton(hwnd, IDC_REFRESH);
            ui::ClickButton(hwnd, IDC_UPDATE);
            WaitUntilSettled(dialog, runner, 2, kRunTimeoutMs);
        },
        AgreeToAll, kRunTimeoutMs);
    EXPECT_EQ(shownBefore, kNickname);
    EXPECT_EQ(outcome.BoxTexts(),
              (std::vector<std::string>{Text(IDS_UPDATE_WARNING), Text(IDS_UPDATE_COMPLETED)}));
    ExpectTheDeviceShown(outcome);
    ExpectNoWriteReachedTheOtherUnit(started.sim);
    EXPECT_EQ(ImagesAfterRestart(started.sim), kNewImages);
}

TEST(BusResetTest,
     ARenumberingDuringTheUploadEndsInItsFailureBoxAndTheNextStartFindsTheDeviceThroughKernel)
{
    Started started;
    Start(started, kPaddedTo + kIntoTheUpload);
    test::WindowRunner runner;
    const WindowOutcome interrupted = RunWindow(
        runner,
        [&](CFUDlg& dialog, HWND hwnd) {
            PadRequestsTo(started.sim, kPaddedTo);
            ui::ClickButton(hwnd, IDC_UPDATE);
            WaitUntilSettled(dialog, runner, 2, kRunTimeoutMs);
        },
        AgreeToAll, kRunTimeoutMs);
    EXPECT_EQ(interrupted.BoxTexts(),
              (std::vector<std::string>{Text(IDS_UPDATE_WARNING), Text(IDS_UPLOAD_ERROR)}));
    EXPECT_TRUE(interrupted.closedByItself);

    test::WindowRunner again;
    const WindowOutcome restarted = RunWindow(
        again, [](CFUDlg&, HWND) {}, AgreeToAll, kRunTimeoutMs);
    EXPECT_TRUE(restarted.boxes.empty());
    ExpectTheDeviceShown(restarted);
    ExpectNoWriteReachedTheOtherUnit(started.sim);
    EXPECT_EQ(ImagesAfterRestart(started.sim), kOldImages);
}

}  // namespace
