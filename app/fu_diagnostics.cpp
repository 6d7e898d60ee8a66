// The updater's lines on standard error.
#include "app/fu_diagnostics.h"

#include "platform/win32/kernel.h"

void ReportFailure(const std::string& why)
{
    const std::string line = std::string(FU_PROGRAM_NAME) + ": " + why + "\n";
    OutputDebugStringA(line.c_str());
}
