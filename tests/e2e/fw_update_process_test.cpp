// The command-line updater as a process of its own, as it runs over SSH: no display at all, and
// Ctrl-C as the signal a terminal sends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"

namespace {

constexpr int kLineBoundMs = 30'000;
constexpr int kLinesBound = 64;

std::string ProgramPath() { return std::string(std::getenv("FU_BIN_DIR")) + "/ieee1394-fw-update"; }

// No display of any kind; the program's locks in a folder of the test's own, so that tests
// running side by side on the same simulated device never meet.
struct NoDisplay {
    test::ScopedEnvironment display{"DISPLAY", nullptr};
    test::ScopedEnvironment wayland{"WAYLAND_DISPLAY", nullptr};
    test::ScopedEnvironment platform{"QT_QPA_PLATFORM", nullptr};
    test::TempDir runtime{"fu-runtime"};
    test::ScopedEnvironment runtimeDir{"XDG_RUNTIME_DIR", runtime.Path().c_str()};
};

TEST(FwUpdateProcess, UpdatesWithoutADisplay)
{
    NoDisplay none;
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    ASSERT_TRUE(sim.Start("", {"--flash-ms", "0"}));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(20000, e2e::kFileMajor, e2e::kFileMinor));

    const test::Finished listed = test::RunToEnd({ProgramPath(), "list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "adapter 0  node 1  00B7C40100001A2B  Tessel 810 Audio Interface  \"Studio Rack A\""
              "  firmware 1.02\n");
    EXPECT_EQ(listed.err, "");
    const test::Finished updated = test::RunToEnd({ProgramPath(), "update", "--yes"});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_EQ(updated.err, "");
    EXPECT_EQ(e2e::DeviceImages(sim), e2e::kNewImages);
    EXPECT_TRUE(sim.Stop());
}

// SIGINT once the upload has begun: the worker stops as the window's close stops it, the
// program ends with 130 and the device keeps its firmware.
TEST(FwUpdateProcess, CtrlCDuringTheUploadLeavesTheDeviceAsItWas)
{
    NoDisplay none;
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    ASSERT_TRUE(sim.Start(""));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(200000, e2e::kFileMajor, e2e::kFileMinor));
    test::TempDir scratch;
    const std::string errors = scratch.File("stderr");
    test::ChildProcess updater;
    ASSERT_TRUE(updater.Start({ProgramPath(), "update", "--yes"},
                              {test::ChildStream::Pipe(), test::ChildStream::File(errors), {}}));

    std::string seen;
    for (int n = 0; n < kLinesBound && seen.find("upload: 10%") == std::string::npos; ++n) {
        const std::string line = updater.ReadLine(kLineBoundMs);
        if (line.empty()) {
            break;
        }
        seen += line;
    }
    ASSERT_NE(seen.find("upload: 10%"), std::string::npos) << "the upload's first tenth: " << seen;
    updater.Signal(SIGINT);
    const std::optional<test::ChildExit> ended = updater.WaitFor(kLineBoundMs);
    ASSERT_TRUE(ended.has_value()) << "the updater did not end after Ctrl-C";
    EXPECT_EQ(ended->code, 130) << test::Describe(*ended);
    EXPECT_EQ(test::ReadFile(errors),
              "ieee1394-fw-update: stopping the upload: the device keeps the firmware it runs\n");
    EXPECT_EQ(seen.find("Initializing program ROM."), std::string::npos);
    EXPECT_EQ(e2e::DeviceImages(sim), e2e::kOldImages);
    EXPECT_TRUE(sim.Stop());
}

}  // namespace
