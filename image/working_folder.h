// Paths of the working folder, as the lines on standard error name them.
#pragma once

#include <string>

#include "platform/win32/win_types.h"

// A path of the working folder as an absolute path ("./IEEE1394_Firmware.bin" in /home/u/fw
// gives "/home/u/fw/IEEE1394_Firmware.bin"), so that the line names the file wherever the
// program was started from; the path as it is when the folder cannot be had.
std::string PathInWorkingFolder(LPCSTR path);
