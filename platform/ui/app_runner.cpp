// Runs the application object on a Qt application.
#include <QApplication>
#include <QStyleFactory>

#include "platform/ui/afxwin.h"
#include "platform/ui/window_system.h"

namespace platform::ui::detail {

void PrepareApplication()
{
    // A fixed style keeps the dialog's look the same on every desktop.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(style);
    }
}

}  // namespace platform::ui::detail

int AfxWinMain()
{
    // The tool reads no command line: Qt gets the program name only.
    static char programName[] = "ieee1394-fw-updater";
    static char* arguments[] = {programName, nullptr};
    int count = 1;
    QApplication application(count, arguments);
    platform::ui::detail::PrepareApplication();
    CWinApp* app = AfxGetApp();
    if (app == nullptr) {
        return 1;
    }
    if (app->InitInstance() != FALSE) {
        QApplication::exec();
    }
    return app->ExitInstance();
}
