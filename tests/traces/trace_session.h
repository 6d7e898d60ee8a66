// What the recorded sessions of tests/traces share: the user's part of a session (the image file
// in the working folder, the buttons clicked, the answers given to the boxes), the end state it
// reaches (the boxes seen, the status line, the fields of the window), and running the real
// updater's window through such a session against whatever bus is published: the simulator
// while a recording is made, a replay of the recording in the test.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace traces {

using json = nlohmann::json;

// The user's part of a session, as a recording's .expect.json holds it.
struct UserPart {
    std::size_t imageSize = 0;  // a valid image of this size and version in the working folder
    int imageMajor = 0;
    int imageMinor = 0;
    std::vector<std::string> actions;  // "update" or "refresh", in order, then Exit
    std::vector<std::string> answers;  // to the boxes in order: "ok", "cancel", "yes" or "no"
    std::string imageFile = {};        // when named, this file of tests/traces instead
};

// What the user saw at the end.
struct EndState {
    std::vector<std::string> boxes;
    // The status line once each action had settled, and at the end (Refresh clears it).
    std::vector<std::string> statusAfterActions;
    std::string status;
    std::string modelName;
    std::string nickname;
    std::string currentVersion;  // the device's image version, as the window last read it
    std::string fileVersion;
    bool closedByItself = false;  // a fatal condition closed the window before Exit

    bool operator==(const EndState&) const = default;
};

UserPart UserPartFrom(const json& expectation);
json ToJson(const UserPart& part);
EndState EndStateFrom(const json& end);
json ToJson(const EndState& end);

// Runs the updater's window, in a fresh working folder, through the user's part against the bus
// that the platform lists now.
EndState RunUpdater(const UserPart& part);

// The directory that holds the recordings, and a recording's two files.
std::string TracesDirectory();
std::string TracePath(const std::string& name);
std::string ExpectationPath(const std::string& name);

}  // namespace traces
