// The bound of a test's window, for any dialog: the updater's main window, or a dialog of the
// framework's own tests.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/afxwin.h"

class QTimer;

namespace test {

constexpr int kWindowTimeoutMs = 20000;

// The bound of a test's window: when its time runs out it records a failure and ends every
// dialog still open, with any box over it, and goes on ending each dialog that shows until it is
// destroyed, so that the window's modal loop returns and the test fails instead of hanging. Run
// keeps one over its window; a test that runs a window another way (the application's own)
// keeps one of its own around it.
class WindowWatchdog {
public:
    // `dialog`, when given, is ended too, even before it has shown.
    explicit WindowWatchdog(int timeoutMs = kWindowTimeoutMs, CDialog* dialog = nullptr);
    ~WindowWatchdog();
    WindowWatchdog(const WindowWatchdog&) = delete;
    WindowWatchdog& operator=(const WindowWatchdog&) = delete;

    // Gives the whole time again, from now.
    void Restart();
    // Acts now as when the time runs out, with `why` as the failure.
    void GiveUp(const std::string& why);

private:
    void EndOpenDialogs();

    std::unique_ptr<QTimer> m_timer;
    int m_timeoutMs;
    CDialog* m_dialog;
    bool m_fired = false;
};

}  // namespace test
