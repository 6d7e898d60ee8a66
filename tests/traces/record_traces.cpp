// Makes the recordings of tests/traces again, from their recipes (trace_recipes.cpp):
//   build/tests/record_traces tests/traces [NAME...]
// For each it records the real updater's session against a fresh simulator (IEEE1394_BUS_TRACE),
// scrubs the recording into DIR/NAME.trace, replays it once with the same user's part, and
// writes what the replay showed as DIR/NAME.expect.json. A recording whose replay departs, or
// whose end state differs from the live session's in more than the scrubbed nickname, is
// reported and the program fails.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/traces/trace_recipes.h"

namespace {

namespace fs = std::filesystem;
using traces::json;

json MadeWith(const traces::Recipe& recipe)
{
    return {{"backend", recipe.backend == traces::Backend::Kernel ? "kernel" : "socket"},
            {"scenario", recipe.scenario.empty() ? json("built-in") : json::parse(recipe.scenario)},
            {"simulator_options", recipe.simulatorOptions}};
}

bool Make(const traces::Recipe& recipe, const fs::path& directory)
{
    test::TempDir scratch("fu-record");
    const std::string raw = scratch.File("raw.trace");
    const traces::EndState live = traces::RecordSession(recipe, raw);
    const fs::path trace = directory / (recipe.name + ".trace");
    fs::remove(trace);
    std::string error;
    if (!traces::Scrub(raw, trace, error)) {
        std::fprintf(stderr, "%s: the scrub failed: %sthe live session ended as %s\n",
                     recipe.name.c_str(), error.c_str(), traces::ToJson(live).dump().c_str());
        return false;
    }
    const traces::Replayed replayed = traces::ReplaySession(trace, recipe.user);
    traces::EndState expected = live;
    expected.nickname = replayed.end.nickname;
    if (replayed.exitStatus != 0 || !(replayed.end == expected)) {
        std::fprintf(stderr,
                     "%s: the replay did not reach the live session's end state:\n%s\n"
                     "live:     %s\nreplayed: %s\n",
                     recipe.name.c_str(), replayed.said.c_str(),
                     traces::ToJson(live).dump().c_str(),
                     traces::ToJson(replayed.end).dump().c_str());
        return false;
    }
    json expectation = {{"what", recipe.what}, {"made_with", MadeWith(recipe)}};
    expectation.update(traces::ToJson(recipe.user));
    expectation["end"] = traces::ToJson(replayed.end);
    test::WriteFile((directory / (recipe.name + ".expect.json")).string(),
                    expectation.dump(2) + "\n");
    std::printf("%s: %s\n", recipe.name.c_str(), trace.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: record_traces DIR [NAME...]\n");
        return 2;
    }
    ::setenv("FU_BIN_DIR", FU_BUILD_BIN_DIR, 0);
    const fs::path directory = argv[1];
    const std::vector<std::string> names(argv + 2, argv + argc);
    bool ok = true;
    for (const traces::Recipe& recipe : traces::Recipes()) {
        if (names.empty() || std::find(names.begin(), names.end(), recipe.name) != names.end()) {
            ok = Make(recipe, directory) && ok;
        }
    }
    return ok ? 0 : 1;
}
