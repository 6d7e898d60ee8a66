// The updater's lines on standard error: one for every failure the window shows, saying why in
// the words the layer that knew the cause chose, after the program's name. The window's own
// texts stay those of the string table.
#pragma once

#include <string>

#include "image/working_folder.h"
#include "platform/win32/win_types.h"

inline constexpr char FU_PROGRAM_NAME[] = "ieee1394-fw-updater";

// Writes "ieee1394-fw-updater: WHY" and a line end through the debugger output.
void ReportFailure(const std::string& why);
