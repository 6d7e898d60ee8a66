// Taking what identifies a user's device and machine out of a recording before it is shared
// (ieee1394-bus-sim scrub TRACE OUT): the EUI-64s in configuration ROM answers and in the local
// unique ID, the nickname, the device paths, and the simulator's notes and events, which repeat
// them. Each is replaced by a fixed value, the same value wherever the same original stood, and
// only in answers: the updater sends nothing that depends on them, so the scrubbed recording
// replays as the original did.
#pragma once

#include <string>

#include "sim/scenario/scenario.h"

namespace sim {

// The nickname's characters become those of this text, repeated as far as needed.
constexpr const char* kScrubbedNickname = "Scrubbed nickname ";

// The scrubbed recording's text; the error names the line of a bad recording.
Parsed<std::string> ScrubTrace(const std::string& text, const std::string& source);

// Reads TRACE, writes its scrubbed text to OUT (a new file, never an existing one). Returns
// the exit status: 0, 1 when OUT cannot be written, 2 for a bad recording.
int RunScrub(const std::string& tracePath, const std::string& outPath);

}  // namespace sim
