// The menu's way into the updater, which reads ./IEEE1394_Firmware.bin and no command line: a
// file dialog asks for the image file, and the updater is started in the image's folder.
#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace launcher {

// The name of the file that the updater reads in its working folder.
QString ImageFileName();

// Where the dialog opens: the user's Downloads folder when it exists, else home.
QString ImageDialogStartFolder();

// Asks for the image file until the user chooses a file of the name the updater reads (its
// folder is the result) or cancels (no result). The dialog shows every .bin file (or every
// file); a file of another name, however it was chosen, is explained at once and the dialog asks
// again, from that file's folder.
std::optional<QString> AskForImageFolder(QWidget* parent = nullptr);

// The updater installed beside the launcher: the two share their bin folder, so that the one
// found never depends on PATH.
QString UpdaterBeside(const QString& launcherFolder);

}  // namespace launcher
