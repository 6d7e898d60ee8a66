// The updater's resources: dialog template 102, the string table and icon 129. They register
// themselves with the framework before main runs.
#include "platform/ui/resources.h"
#include "res/resource.h"
#include "res/icon_data.h"

namespace {

using platform::ui::ControlKind;
using platform::ui::DialogControl;
using platform::ui::DialogTemplate;
using platform::ui::IconImage;
using platform::ui::IconResource;
using platform::ui::StringResource;

// Template order is also the tab order. Positions and sizes in dialog units.
constexpr DialogControl kDialogControls[] = {
    {2, ControlKind::PushButton, "Exit", 247, 186, 50, 16, false},
    {IDC_STATIC, ControlKind::GroupBox, "Device Information", 15, 21, 284, 62, false},
    {IDC_STATIC, ControlKind::StaticText, "Model Name :", 70, 34, 44, 8, false},
    {IDC_STATIC, ControlKind::StaticText, "Nickname :", 78, 50, 36, 8, false},
    {IDC_STATIC, ControlKind::StaticText, "Current Firmware Version :", 27, 66, 87, 8, false},
    {IDC_MODEL_NAME, ControlKind::StaticText, "", 125, 34, 155, 8, false},
    {IDC_NICKNAME, ControlKind::StaticText, "", 125, 50, 155, 8, false},
    {IDC_CURRENT_VERSION, ControlKind::StaticText, "", 125, 66, 155, 8, false},
    {IDC_STATIC, ControlKind::GroupBox, "Update Information", 17, 90, 281, 33, false},
    {IDC_STATIC, ControlKind::StaticText, "Firmware Version :", 54, 104, 60, 8, false},
    {IDC_FILE_VERSION, ControlKind::StaticText, "", 125, 105, 155, 8, false},
    {IDC_STATIC, ControlKind::GroupBox, "Status", 18, 131, 281, 46, false},
    {IDC_STATUS, ControlKind::StaticText, "", 35, 143, 130, 8, false},
    {IDC_PROGRESS, ControlKind::ProgressBar, "", 35, 153, 254, 14, true},
    {IDC_REFRESH, ControlKind::PushButton, "Refresh", 192, 186, 50, 16, false},
    {IDC_UPDATE, ControlKind::PushButton, "Update", 135, 186, 50, 16, false},
};

// The bare 317 and 214 must leave room for the controls: the furthest right end at 299 (15 + 284
// and 18 + 281) and the lowest at 202 (186 + 16). A control moved or enlarged past those numbers
// needs a larger template too.
constexpr DialogTemplate kMainDialog = {
    IDD_FU_DIALOG,
    "Ostrana IEEE1394 Firmware Updater",
    "DejaVu Sans",
    8,
    0,
    0,
    317,
    214,
    false,
    false,
    kDialogControls,
};

// "\n" is a line break; spaces at the ends belong to the texts.
constexpr StringResource kStrings[] = {
    {IDS_FILE_OPEN_ERROR, "Could not open the data file."},
    {IDS_FILE_INVALID, "The data file is not correct."},
    {IDS_ALREADY_UPDATED,
     "The device has already been updated to a newer version.\nAre you sure you want to "
     "update it again?"},
    {IDS_COMM_ERROR,
     "An error occurred while communicating with the device. \nPlease restart the device and "
     "the computer, then start the program again."},
    {IDS_UPLOAD_ERROR,
     "An error occurred while uploading the firmware. \nPlease restart the device and the "
     "computer, then start the program again."},
    {IDS_ROM_INIT_RETRY,
     "An error occurred while initializing the program ROM. \nInitialization will be executed "
     "again. "},
    {IDS_ROM_UPDATE_RETRY,
     "An error occurred while updating the program ROM. \nThe update will be executed again. "},
    {IDS_STATUS_UPLOADING, "Uploading firmware to device."},
    {IDS_STATUS_ROM_INIT, "Initializing program ROM."},
    {IDS_STATUS_ROM_UPDATE, "Updating program ROM."},
    {IDS_STATUS_CHECKSUM_ERROR, "Checksum error."},
    {IDS_STATUS_UPLOAD_ERROR, "Error uploading to device."},
    {IDS_STATUS_COMM_ERROR, "Error communicating with device"},
    {IDS_WARNING, "Warning"},
    {IDS_IMAGE_NAME, "dice"},
    {IDS_STATUS_COMPLETED, "The update was completed."},
    {IDS_UPDATE_COMPLETED,
     "Program ROM was correctly updated.\nPlease turn the device off and back on again to make "
     "the update effective."},
    {IDS_UPDATE_WARNING,
     "The update will take about 30 seconds. \nWhile the update is in progress, do not turn off "
     "the device or disconnect the IEEE1394 cable.\nIf for some reason the update fails (e.g., "
     "the power cord is disconnected), the device may not work properly. "},
    {IDS_REQUIREMENTS,
     "Your system doesn't satisfy the system requirements for the update.\nPlease make sure the "
     "requirements are satisfied, then start the program again."},
    {IDS_BUILD_VERSION, "build version 156"},
    {IDS_APP_TITLE, "Ostrana IEEE1394 Firmware Updater"},
    {IDS_DEVICE_IN_USE,
     "This device is being updated by another window or program. \nPlease wait until that update "
     "has finished, then try again."},
};

// This is const and not constexpr because the sizes are extern constants whose values the compiler
// can't see here, so the array may be filled at run time, before main. It relies on the sizes
// being constants already set by then in the file that defines them. Each row must pair the data
// and the size of the same image, since nothing here checks one against the other.
const IconImage kIconImages[] = {
    {16, res::kIcon16Png, res::kIcon16PngSize},
    {32, res::kIcon32Png, res::kIcon32PngSize},
    {48, res::kIcon48Png, res::kIcon48PngSize},
};

// Refers to the array as a whole, with no separate count to keep in step when an image is added.
// It has to follow kIconImages, because the variables of one source file are initialized in the
// order of their definitions.
const IconResource kMainIcon = {IDR_MAINFRAME, kIconImages};

// The variable exists for its initializer: running the lambda is what registers the resources, and
// the value true is just something to store. It must stay below the tables and the icon, or the
// lambda could pass on an icon that is not filled in yet. Since nothing refers to this variable,
// the object file has to be linked in directly; a linker may leave it out of a static library when
// no other symbol of it is needed.
const bool kRegistered = [] {
    // These calls run during static initialization, so the registration functions must work before
    // main and must not depend on objects that another source file may initialize later.
    platform::ui::RegisterDialogTemplate(kMainDialog);
    platform::ui::RegisterStringTable(kStrings);
    platform::ui::RegisterIcon(kMainIcon);
    return true;
}();

}  // namespace
