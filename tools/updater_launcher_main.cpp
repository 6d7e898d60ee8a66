// ieee1394-fw-updater-launcher: what the desktop menu starts. It asks for the firmware image
// file and then becomes the updater (exec), running in the image's folder; Cancel starts
// nothing.
//   ieee1394-fw-updater-launcher [--version]
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "fu_version.h"
#include "tools/updater_launcher.h"

namespace {

constexpr int kExitFailure = 1;
constexpr char kIconName[] = "ieee1394-fw-updater";
constexpr char kDisplayName[] = "IEEE 1394 Firmware Updater";

struct Start {
    std::string folder;
    std::string updater;
};

// What the dialogs decided: where to start the updater, or nothing and the exit status.
struct Decision {
    std::optional<Start> start;
    int exitStatus = 0;
};

void Complain(const std::string& what, int error)
{
    std::fprintf(stderr, "ieee1394-fw-updater-launcher: %s: %s\n", what.c_str(),
                 std::strerror(error));
}

std::string LocalPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The dialogs run in an application of their own that ends before the updater takes over, so
// that no window or display connection of the launcher outlives it.
Decision AskWhereToStart(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(kDisplayName);
    QApplication::setWindowIcon(QIcon::fromTheme(kIconName));
    const QString updater = launcher::UpdaterBeside(QCoreApplication::applicationDirPath());
    if (!QFileInfo(updater).isExecutable()) {
        QMessageBox::critical(
            nullptr, kDisplayName,
            QString("The updater is missing: %1 is not an installed program.").arg(updater));
        return Decision{std::nullopt, kExitFailure};
    }
    const std::optional<QString> folder = launcher::AskForImageFolder();
    if (!folder) {
        return Decision{};
    }
    return Decision{Start{LocalPath(*folder), LocalPath(updater)}};
}

// The updater takes the launcher's place, so that whoever started the launcher (the desktop,
// a terminal) sees the updater's process and its exit status.
int ExecUpdater(const Start& start)
{
    if (::chdir(start.folder.c_str()) != 0) {
        Complain(start.folder, errno);
        return kExitFailure;
    }
    char* const arguments[] = {const_cast<char*>(start.updater.c_str()), nullptr};
    ::execv(start.updater.c_str(), arguments);
    Complain(start.updater, errno);
    return kExitFailure;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App cli{
        "Asks for the firmware image file and starts the IEEE 1394 firmware updater in "
        "its folder; Cancel starts nothing.",
        "ieee1394-fw-updater-launcher"};
    cli.set_version_flag("--version", "ieee1394-fw-updater-launcher " FU_VERSION);
    CLI11_PARSE(cli, argc, argv);

    const Decision decision = AskWhereToStart(argc, argv);
    if (!decision.start) {
        return decision.exitStatus;
    }
    return ExecUpdater(*decision.start);
}
