// The recorded window sessions replayed against the command-line updater: the same requests in
// the same order. Its read-back after the create is the window's Refresh (discovery again and
// the image "dice" read), so a recorded update with its Refresh replays whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "tests/sim/replay_runner.h"
#include "tests/support/named_objects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/traces/trace_session.h"
#include "tools/fw_update/fw_update_cli.h"

namespace {

constexpr int kReplayServedAll = 0;
constexpr int kReplayStoppedWithRequestsLeft = 4;
constexpr int kReplayEndBoundMs = 30'000;

struct Quiet : fwupdate::Console {
    std::string out;
    std::string err;
    void Out(std::string_view text) override { out += text; }
    void Err(std::string_view text) override { err += text; }
    bool ReadLine(std::string&) override { return false; }
    bool OutIsTerminal() const override { return false; }
};

struct Replay {
    const char* recording;
    std::vector<std::string> args;
    int exitCode;
    int replayStatus;  // every request served, or the window's Refresh left over
};

const Replay kReplays[] = {
    {"whole-update", {"update", "--yes"}, fwupdate::EXIT_UPDATED, kReplayServedAll},
    {"whole-update-kernel", {"update", "--yes"}, fwupdate::EXIT_UPDATED, kReplayServedAll},
    {"delete-retried", {"update", "--yes"}, fwupdate::EXIT_UPDATED, kReplayServedAll},
    {"upload-block-fails", {"update", "--yes"}, fwupdate::EXIT_FAILED, kReplayServedAll},
    // The device already runs 3.04: the command line stops where the window would ask, before
    // the recorded Refresh.
    {"discovery-several-nodes",
     {"update", "--yes"},
     fwupdate::EXIT_NOT_NEWER,
     kReplayStoppedWithRequestsLeft},
};

void PrintTo(const Replay& r, std::ostream* out) { *out << r.recording; }

class CommandLineReplay : public ::testing::TestWithParam<Replay> {};

TEST_P(CommandLineReplay, MakesTheWindowsRequestsInItsOrder)
{
    const Replay& r = GetParam();
    const traces::UserPart part = traces::UserPartFrom(
        nlohmann::json::parse(std::ifstream(traces::ExpectationPath(r.recording))));
    test::ScopedNamedObjects names;  // the device's lock: never that of a test beside this one
    simtest::ReplayRunner replay;
    ASSERT_TRUE(replay.Start(traces::TracePath(r.recording))) << replay.ErrorOutput();
    replay.PublishAsUpdatersBus();
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(part.imageSize, part.imageMajor, part.imageMinor));
    Quiet user;

    EXPECT_EQ(fwupdate::Run(r.args, user), r.exitCode) << user.out << user.err;

    const std::optional<int> ended = r.replayStatus == kReplayServedAll
                                         ? replay.WaitForEnd(kReplayEndBoundMs)
                                         : std::optional<int>(replay.Stop());
    ASSERT_TRUE(ended.has_value()) << "the replay did not end once the updater let go";
    EXPECT_EQ(*ended, r.replayStatus) << replay.ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(Traces, CommandLineReplay, ::testing::ValuesIn(kReplays),
                         [](const auto& param) {
                             std::string name = param.param.recording;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
