// Runs the application object on a Qt application. Without a display the program says so in one
// line and ends with status 1, rather than letting Qt abort it.
#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <string>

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

namespace {

constexpr int EXIT_NO_DISPLAY = 1;
constexpr char NO_DISPLAY_PREFIX[] = "ieee1394-fw-updater: cannot open the window: ";

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A platform named outright (offscreen, a VNC server, ...) is Qt's to find; otherwise X11 or
// Wayland needs its variable.
bool DisplayNamed()
{
    return IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
}

// Qt's messages while it connects to the display: held back, so that a display that cannot be
// reached gives one line and the status, not Qt's page of advice and an abort.
std::string g_heldMessages;
QtMessageHandler g_previousHandler = nullptr;

void HoldWhileConnecting(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        g_heldMessages += text.toStdString() + "\n";
        return;
    }
    // The first message held says which display failed ("could not connect to display :9").
    const std::string first = g_heldMessages.substr(0, g_heldMessages.find('\n'));
    std::fprintf(stderr, "%sthe display could not be reached (%s)\n", NO_DISPLAY_PREFIX,
                 first.empty() ? text.toStdString().c_str() : first.c_str());
    (void)context;
    std::_Exit(EXIT_NO_DISPLAY);
}

}  // namespace

int AfxWinMain()
{
    if (!DisplayNamed()) {
        std::fprintf(stderr,
                     "%sno display (DISPLAY and WAYLAND_DISPLAY are not set; "
                     "QT_QPA_PLATFORM=offscreen runs it without one)\n",
                     NO_DISPLAY_PREFIX);
        return EXIT_NO_DISPLAY;
    }
    // The tool reads no command line: Qt gets the program name only.
    static char programName[] = "ieee1394-fw-updater";
    static char* arguments[] = {programName, nullptr};
    int count = 1;
    g_previousHandler = qInstallMessageHandler(&HoldWhileConnecting);
    QApplication application(count, arguments);
    qInstallMessageHandler(g_previousHandler);
    if (!g_heldMessages.empty()) {
        std::fputs(g_heldMessages.c_str(), stderr);  // connected: Qt's notes stand as they were
        g_heldMessages.clear();
    }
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
