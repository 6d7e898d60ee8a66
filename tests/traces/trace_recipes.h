// How the recordings of tests/traces were made, so that they can be made again
// (record_traces.cpp): for each, the simulated bus, the backend the updater reached it through,
// and the user's part. Recording runs the real updater's window against the simulator with
// IEEE1394_BUS_TRACE set; the recording is then scrubbed, and replayed once to take the end
// state the test asserts.
#pragma once

#include <string>
#include <vector>

#include "tests/traces/trace_session.h"

namespace traces {

enum class Backend { Socket, Kernel };

struct Recipe {
    std::string name;
    std::string what;      // one line for the .expect.json
    std::string scenario;  // JSON; empty for the simulator's built-in bus
    std::vector<std::string> simulatorOptions;
    Backend backend = Backend::Socket;
    UserPart user;
};

const std::vector<Recipe>& Recipes();
const Recipe* FindRecipe(const std::string& name);

// Runs the recipe's session against a fresh simulator with the updater's recording on, into
// rawPath (which must not exist); the end state the user saw.
EndState RecordSession(const Recipe& recipe, const std::string& rawPath);

// ieee1394-bus-sim scrub; the text it said on failure.
bool Scrub(const std::string& rawPath, const std::string& outPath, std::string& error);

// Replays a recording with the user's part: the end state, and how the replay ended.
struct Replayed {
    EndState end;
    int exitStatus = -1;  // 0 when every recorded request was served as recorded
    std::string said;     // the replay's standard error
};
Replayed ReplaySession(const std::string& tracePath, const UserPart& user);

}  // namespace traces
