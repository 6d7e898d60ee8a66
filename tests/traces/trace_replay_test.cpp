// The recordings of tests/traces replayed against the real updater: each reaches the end state
// beside it with every recorded request served as recorded. An updater whose request departs
// from a recording fails the replay, which names that request. And a whole update recorded now,
// scrubbed and replayed, reaches the end state of the live session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/traces/trace_recipes.h"
#include "tests/traces/trace_session.h"

namespace traces {
namespace {

namespace fs = std::filesystem;

// Every recording of tests/traces; a recording left out of this list fails
// EveryRecordingIsListedAndScrubbed.
const char* const kRecordings[] = {
    "whole-update",   "whole-update-kernel",     "upload-block-fails",
    "delete-retried", "discovery-several-nodes",
};

constexpr const char* kAsyncWrite = "0x222420";
constexpr std::size_t kPayloadOffset = 36;
constexpr std::size_t kUploadBlockRequest = 40 + 8 + 512;

json ReadJson(const std::string& path) { return json::parse(std::ifstream(path)); }

std::vector<json> Lines(const std::string& path)
{
    std::vector<json> lines;
    std::istringstream text(test::ReadFile(path));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

class RecordedSession : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordedSession, ReplaysToItsEndStateWithEveryRequestServedAsRecorded)
{
    const json expectation = ReadJson(ExpectationPath(GetParam()));
    const Replayed replayed = ReplaySession(TracePath(GetParam()), UserPartFrom(expectation));
    EXPECT_EQ(replayed.exitStatus, 0) << replayed.said;
    EXPECT_EQ(ToJson(replayed.end), expectation.at("end"));
}

INSTANTIATE_TEST_SUITE_P(Traces, RecordedSession, ::testing::ValuesIn(kRecordings),
                         [](const auto& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(RecordedSessions, EveryRecordingIsListedAndScrubbed)
{
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(TracesDirectory())) {
        if (entry.path().extension() == ".trace") {
            found.insert(entry.path().stem().string());
        }
    }
    EXPECT_EQ(found, std::set<std::string>(std::begin(kRecordings), std::end(kRecordings)));
    for (const char* name : kRecordings) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Lines(TracePath(name)).front().value("scrubbed", false), true)
            << "a recording is scrubbed before it is shared";
        EXPECT_TRUE(fs::exists(ExpectationPath(name)));
    }
}

// The whole update with one byte of its second block's data changed: the real updater sends the
// image's byte, the replay answers that write with a failure and names it, and the upload fails
// as it does when a block upload fails on the device.
TEST(RecordedSessions, AnUpdaterWhoseRequestDepartsFromTheRecordingFailsTheReplay)
{
    std::vector<json> lines = Lines(TracePath("whole-update"));
    std::size_t blocks = 0;
    std::size_t changedLine = 0;
    std::size_t requestNumber = 0;
    std::size_t requests = 0;
    for (std::size_t i = 0; i < lines.size() && changedLine == 0; ++i) {
        json& line = lines[i];
        if (line.value("kind", "") != "request") {
            continue;
        }
        ++requests;
        if (line["code"] == kAsyncWrite && line["n"] == kUploadBlockRequest && ++blocks == 2) {
            std::string in = line["in"];
            in.resize(2 * kUploadBlockRequest, '0');
            const std::size_t at = 2 * (kPayloadOffset + 8);  // the block's first data byte
            in[at] = in[at] == 'f' ? '0' : 'f';
            line["in"] = in;
            changedLine = i + 1;
            requestNumber = requests;
        }
    }
    ASSERT_NE(changedLine, 0u);
    test::TempDir dir;
    const std::string changed = dir.File("changed.trace");
    std::string text;
    for (const json& line : lines) {
        text += line.dump() + "\n";
    }
    test::WriteFile(changed, text);

    const json expectation = ReadJson(ExpectationPath("whole-update"));
    const Replayed replayed = ReplaySession(changed, UserPartFrom(expectation));

    EXPECT_EQ(replayed.exitStatus, 3);
    const std::string head = "replay of " + changed + ": request " + std::to_string(requestNumber) +
                             " departs from the recording\n" + "  recorded on line " +
                             std::to_string(changedLine) +
                             ", on interface 0 (interface0): ASYNC_WRITE to node 1, generation ";
    EXPECT_NE(replayed.said.find(head), std::string::npos) << replayed.said;
    EXPECT_NE(replayed.said.find(", 0xFFFF_E010_002C, 520 bytes: the loader's parameter area for "
                                 "UPLOAD_BLOCK: offset 512, 512 bytes of image data\n"),
              std::string::npos)
        << replayed.said;
    EXPECT_NE(replayed.said.find("  first difference: payload byte 8: "), std::string::npos)
        << replayed.said;
    // The user sees what a failed block upload shows.
    EXPECT_EQ(ToJson(replayed.end), ReadJson(ExpectationPath("upload-block-fails")).at("end"));
}

// The way a user's recording is made, end to end: the updater records a whole update against
// the simulator, the recording is scrubbed, and its replay shows the same end state, but for
// the nickname the scrub replaced.
TEST(RecordedSessions, AWholeUpdateRecordedScrubbedAndReplayedReachesTheSameEndState)
{
    const Recipe* recipe = FindRecipe("whole-update");
    ASSERT_NE(recipe, nullptr);
    test::TempDir dir;
    const std::string raw = dir.File("raw.trace");
    const std::string scrubbed = dir.File("scrubbed.trace");
    const EndState live = RecordSession(*recipe, raw);
    EXPECT_EQ(live.statusAfterActions, (std::vector<std::string>{"The update was completed.", ""}));
    EXPECT_EQ(live.currentVersion, "1.05");
    EXPECT_EQ(live.nickname, "Studio Rack A");
    std::string error;
    ASSERT_TRUE(Scrub(raw, scrubbed, error)) << error;

    const Replayed replayed = ReplaySession(scrubbed, recipe->user);
    EXPECT_EQ(replayed.exitStatus, 0) << replayed.said;
    EndState expected = live;
    expected.nickname = "Scrubbed nick";
    EXPECT_EQ(ToJson(replayed.end), ToJson(expected));
}

}  // namespace
}  // namespace traces
