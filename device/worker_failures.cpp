// The words of the worker's failures, shared by the window and the command line.
#include <string>

#include "device/update_worker.h"

namespace {

// Turns a window message and its code into one sentence for the user, or into an empty text when
// the pair is no failure known here. The message is tested first, since a code is read only in its
// light: upload codes each have their own words, while the two flash phases share one code and one
// sentence that differs in its verb.
std::string FlashPhaseFailed(const char* doing)
{
    return std::string(doing) + " the device's flash image failed " +
           std::to_string(FLASH_ATTEMPTS) + " times; asking whether to try again";
}

}  // namespace

std::string DescribeWorkerFailure(UINT message, LPARAM code)
{
    if (message == WM_FU_UPLOAD) {
        switch (code) {
        case UPLOAD_FAILED:
            return "the update failed: the image file could not be read again as it was "
                   "checked, or the device refused a block of it";
        case UPLOAD_COMM_ERROR:
            return "the update failed: the device did not give its sum of the upload";
        case UPLOAD_SUM_ERROR:
            return "the update failed: the device's sum of the upload differs from the image's";
        default: return "";
        }
    }
    // Beyond the upload message only PHASE_FAILED has words.
    if (code != PHASE_FAILED) {
        return "";
    }
    if (message == WM_FU_ROM_INIT) {
        return FlashPhaseFailed("deleting");
    }
    if (message == WM_FU_ROM_UPDATE) {
        return FlashPhaseFailed("creating");
    }
    return "";
}
