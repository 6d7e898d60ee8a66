// The updater's lines on standard error: one for every failure the window shows, saying why in
// the words the layer that knew the cause chose, after the program's name. The window's own
// texts stay those of the string table.
#pragma once

#include <string>

#include "platform/win32/win_types.h"

inline constexpr char FU_PROGRAM_NAME[] = "ieee1394-fw-updater";

// Writes "ieee1394-fw-updater: WHY" and a line end through the debugger output.
void ReportFailure(const std::string& why);

// A path of the working folder as an absolute path ("./IEEE1394_Firmware.bin" in /home/u/fw
// gives "/home/u/fw/IEEE1394_Firmware.bin"), so that the line names the file wherever the
// program was started from; the path as it is when the folder cannot be had.
std::string PathInWorkingFolder(LPCSTR path);
