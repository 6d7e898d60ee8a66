// The watchdog of a test's window.
#include "tests/support/window_watchdog.h"

#include <gtest/gtest.h>

#include <QTimer>

#include "platform/ui/testing/window_test_support.h"
#include "tests/support/named_objects.h"

namespace test {
namespace {

namespace ui = platform::ui::testing;

constexpr INT_PTR kEndedByWatchdog = -2;
// How often a watchdog whose time ran out looks for dialogs still to end.
constexpr int kEndingPollMs = 10;

}  // namespace

WindowWatchdog::WindowWatchdog(int timeoutMs, CDialog* dialog)
    : m_timer(std::make_unique<QTimer>()), m_timeoutMs(timeoutMs), m_dialog(dialog)
{
    // Every window of a test, whether a runner or the application runs it, keeps its lock on
    // the device in the process's own folder.
    UsePrivateNamedObjects();
    QObject::connect(m_timer.get(), &QTimer::timeout, [this] {
        if (!m_fired) {
            GiveUp("the window was still open when the test's time ran out");
        } else {
            EndOpenDialogs();
        }
    });
    m_timer->start(m_timeoutMs);
}

WindowWatchdog::~WindowWatchdog() = default;

void WindowWatchdog::Restart()
{
    if (!m_fired) {
        m_timer->start(m_timeoutMs);
    }
}

void WindowWatchdog::GiveUp(const std::string& why)
{
    if (m_fired) {
        return;  // the first failure says it
    }
    m_fired = true;
    ADD_FAILURE() << why;
    EndOpenDialogs();
    m_timer->start(kEndingPollMs);
}

void WindowWatchdog::EndOpenDialogs()
{
    if (m_dialog != nullptr) {
        m_dialog->EndDialog(kEndedByWatchdog);
    }
    for (HWND dialog : ui::OpenDialogs()) {
        ui::EndDialog(dialog, kEndedByWatchdog);
    }
}

}  // namespace test
