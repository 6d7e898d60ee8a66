// The launcher's dialogs: the image file is asked for with the desktop's standard file dialog.
#include "tools/updater_launcher.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <filesystem>

#include "image/image_file.h"

namespace launcher {
namespace {

constexpr char kUpdaterProgram[] = "ieee1394-fw-updater";
constexpr char kDialogTitle[] = "Choose the firmware image file";
constexpr char kWrongNameTitle[] = "IEEE 1394 Firmware Updater";

// Every .bin file shows, so that an image of another name can be chosen by its name as the list
// shows it and be explained; any file, for an image named otherwise still.
QString ImageFilters() { return "Firmware images (*.bin);;All files (*)"; }

QString WrongNameText(const QString& chosenName)
{
    return QString(
               "The updater reads the image from a file named %1 in the folder it starts "
               "in, not from \"%2\". Choose that file, or rename the image to %1.")
        .arg(ImageFileName(), chosenName);
}

}  // namespace

QString ImageFileName()
{
    return QString::fromStdString(std::filesystem::path(IMAGE_FILE_NAME).filename().string());
}

QString ImageDialogStartFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) {
        return downloads;
    }
    return QDir::homePath();
}

std::optional<QString> AskForImageFolder(QWidget* parent)
{
    QString folder = ImageDialogStartFolder();
    for (;;) {
        const QString chosen =
            QFileDialog::getOpenFileName(parent, kDialogTitle, folder, ImageFilters());
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        const QFileInfo file(chosen);
        if (file.fileName() == ImageFileName()) {
            return file.absolutePath();
        }
        QMessageBox::warning(parent, kWrongNameTitle, WrongNameText(file.fileName()));
        folder = file.absolutePath();
    }
}

QString UpdaterBeside(const QString& launcherFolder)
{
    return QDir(launcherFolder).filePath(kUpdaterProgram);
}

}  // namespace launcher
