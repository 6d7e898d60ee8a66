// Two updaters on one device, end to end: the real window here, the second in a process of its
// own (a user's second start of the program), both against the real simulator, through each
// backend. The second never disturbs the first: opened while the first updates, it reads only the
// device's configuration ROM, says so and closes; opened before, its Update says so and sends
// nothing. The first completes with exactly the new image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win32/kernel_seams.h"
#include "tests/e2e/backend_dimension.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/named_objects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"

namespace {

using namespace e2e;

constexpr int kRunTimeoutMs = 120000;
constexpr int kSecondReportsWithinMs = 60000;
constexpr std::size_t kImageSize = 2048;
constexpr std::size_t kMostReportLines = 32;
// Delete and create take this long, so that the first update is still in its delete when its
// worker is held for the second updater's part.
constexpr const char* kFlashMs = "3000";

#define DISCOVERY "lock-taken lock-free READ_DESCRIPTORx2"
#define FIRST_UPDATE                                              \
    " lock-taken settings:18 lock-free UPLOAD_BLOCKx4 UPLOAD_SUM" \
    " DELETE_IMAGE CREATE_IMAGE"

enum class SecondStarts { WhileTheFirstUpdates, BeforeTheFirstUpdates };

struct TwoUpdatersCase {
    const char* name;
    SecondStarts second;
    bool secondClosesByItself;
    const char* traffic;  // what reached the device, from both
};

void PrintTo(const TwoUpdatersCase& c, std::ostream* out) { *out << c.name; }

const TwoUpdatersCase kCases[] = {
    // Its discovery finds the device held and writes nothing: no vendor check, no look-up.
    {"SecondOpenedWhileTheFirstUpdates", SecondStarts::WhileTheFirstUpdates, true,
     DISCOVERY FIRST_UPDATE},
    // Its discovery ran before the first's Update; its own Update then sends nothing.
    {"SecondUpdatePressedWhileTheFirstUpdates", SecondStarts::BeforeTheFirstUpdates, false,
     DISCOVERY " " DISCOVERY FIRST_UPDATE},
};

// The second updater's process and its report.
class SecondUpdater {
public:
    SecondUpdater(test::UpdaterBackend backend, const test::Simulator& bus,
                  const std::string& folder, const std::string& goFile)
    {
        std::vector<std::string> args = {FU_SECOND_UPDATER, platform::InstalledNamedObjectFolder()};
        if (backend == test::UpdaterBackend::Kernel) {
            args.insert(args.end(), {"--kernel", bus.Registry()});
        }
        if (!goFile.empty()) {
            args.insert(args.end(), {"--update-when", goFile});
        }
        test::ChildSetup setup;
        setup.out = test::ChildStream::Pipe();
        setup.folder = folder;
        EXPECT_TRUE(m_process.Start(args, setup));
    }

    bool Shown() { return m_process.ReadLine(kSecondReportsWithinMs) == "shown\n"; }

    // The lines after "shown", up to and without "end"; empty lines where it said no more.
    std::vector<std::string> Report()
    {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < kMostReportLines; ++i) {
            const std::string line = m_process.ReadLine(kSecondReportsWithinMs);
            if (line.empty() || line == "end\n") {
                break;
            }
            lines.push_back(line.substr(0, line.size() - 1));
        }
        return lines;
    }

    int Exit() { return m_process.Wait().code; }

private:
    test::ChildProcess m_process;
};

class TwoUpdatersTest
    : public ::testing::TestWithParam<std::tuple<test::UpdaterBackend, TwoUpdatersCase>> {};

TEST_P(TwoUpdatersTest, TheSecondIsToldAndTheFirstCompletesWithTheNewImage)
{
    const test::UpdaterBackend backend = std::get<0>(GetParam());
    const TwoUpdatersCase& c = std::get<1>(GetParam());
    test::UsePrivateNamedObjects();  // the folder both updaters keep their locks in
    test::Simulator bus;
    bus.PublishAsUpdatersBus(backend);
    ASSERT_TRUE(bus.Start(DefaultScenario().dump(), {"--flash-ms", kFlashMs}));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(kImageSize, kFileMajor, kFileMinor));
    test::TempDir signals("fu-second");
    const std::string goFile = signals.File("go");

    std::optional<SecondUpdater> second;
    bool secondShown = false;
    std::vector<std::string> report;
    test::WindowRunner runner;
    WindowOutcome first = RunWindow(
        runner,
        [&](CFUDlg& dialog, HWND hwnd) {
            if (c.second == SecondStarts::BeforeTheFirstUpdates) {
                second.emplace(backend, bus, folder.Path().string(), goFile);
                secondShown = second->Shown();
            }
            ui::ClickButton(hwnd, IDC_UPDATE);
            ASSERT_TRUE(WaitForLog(bus, "loader=DELETE_IMAGE", 1, kRunTimeoutMs));
            // The first updater holds the device, its worker held in the delete's polls, while
            // the second does its part.
            ::SuspendThread(dialog.m_hWorkerThread);
            if (c.second == SecondStarts::WhileTheFirstUpdates) {
                second.emplace(backend, bus, folder.Path().string(), "");
                secondShown = second->Shown();
            } else {
                std::ofstream(goFile) << "go";
            }
            report = second->Report();
            ::ResumeThread(dialog.m_hWorkerThread);
            WaitUntilSettled(dialog, runner, 2, kRunTimeoutMs);
        },
        AgreeToAll, kRunTimeoutMs);

    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(secondShown);
    EXPECT_EQ(report, (std::vector<std::string>{"box " + std::to_string(IDS_DEVICE_IN_USE),
                                                std::string("closed-by-itself ") +
                                                    (c.secondClosesByItself ? "1" : "0")}));
    EXPECT_EQ(second->Exit(), 0);
    EXPECT_EQ(first.BoxTexts(),
              (std::vector<std::string>{Text(IDS_UPDATE_WARNING), Text(IDS_UPDATE_COMPLETED)}));
    EXPECT_EQ(first.status, Text(IDS_STATUS_COMPLETED));
    EXPECT_FALSE(first.closedByItself);
    const std::string traffic = DeviceTraffic(bus.Log());
    EXPECT_EQ(traffic, c.traffic);
    EXPECT_EQ(ImagesAfterRestart(bus), kNewImages);
}

INSTANTIATE_TEST_SUITE_P(OnOneDevice, TwoUpdatersTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& testParam) {
                             return std::string(std::get<1>(testParam.param).name) +
                                    BackendSuffix(std::get<0>(testParam.param));
                         });

}  // namespace
