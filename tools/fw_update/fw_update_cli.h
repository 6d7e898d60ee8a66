// ieee1394-fw-update: the command-line updater. Lists the devices, checks an image file and
// runs the window's update (the same discovery, checks, worker and loader) from a terminal or
// a script. The program's entry is a thin main around Run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fwupdate {

inline constexpr char PROGRAM_NAME[] = "ieee1394-fw-update";

// Exit statuses.
inline constexpr int EXIT_UPDATED = 0;      // updated, listed, checked, or a dry run passed
inline constexpr int EXIT_FAILED = 1;       // the update failed
inline constexpr int EXIT_USAGE = 2;        // the command line was not understood
inline constexpr int EXIT_NOT_NEWER = 3;    // the file's version is not newer (no --force)
inline constexpr int EXIT_NO_DEVICE = 4;    // no device, none named, or not the one named
inline constexpr int EXIT_BAD_IMAGE = 5;    // the image file failed its checks
inline constexpr int EXIT_DEVICE_BUSY = 6;  // another updater holds the device
inline constexpr int EXIT_ABANDONED = 130;  // abandoned by the user (Ctrl-C, or declined)

// The program's terminal: its two output streams, its input, and whether the output is a
// terminal (progress redrawn in place) or not (plain lines).
class Console {
public:
    virtual ~Console() = default;
    virtual void Out(std::string_view text) = 0;
    virtual void Err(std::string_view text) = 0;
    // One line of input without its end; false at the end of the input.
    virtual bool ReadLine(std::string& line) = 0;
    virtual bool OutIsTerminal() const = 0;
};

// Runs one command line (without the program's name) and gives its exit status. The device
// backends must be registered before.
int Run(const std::vector<std::string>& args, Console& console);

}  // namespace fwupdate
