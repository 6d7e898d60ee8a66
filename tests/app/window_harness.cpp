/*
 * Runs a dialog modally inside a test and returns what it showed. The constructor installs a
 * handler that logs each message box in m_run and replies from the queued answers. Run then clears
 * m_run, sets its hooks and blocks in DoModal, while the script runs from the shown hook and the
 * end hook copies the controls. The handler and hooks point into the harness, so the destructor
 * removes them.
 */
#include "tests/app/window_harness.h"

#include <gtest/gtest.h>

#include <QTimer>

namespace fu_test {

WindowHarness::WindowHarness()
{
    ui::EnsureApplication();
    ui::SetMessageBoxHandler([this](const ui::MessageBoxCall& call) {
        m_run.boxes.push_back(call);
        if (m_answers.empty()) {
            return IDOK;
        }
        int answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    });
}

WindowHarness::~WindowHarness()
{
    ui::SetMessageBoxHandler({});
    ui::SetDialogShownHook({});
    ui::SetDialogEndHook({});
}

WindowRun WindowHarness::Run(CFUDlg& dialog, const std::function<void(CFUDlg&, HWND)>& script,
                             int timeoutMs)
{
    // Only the record is cleared; answers queued before the run stay in m_answers.
    m_run = WindowRun{};
    ui::SetDialogEndHook([this](HWND hwnd) {
        m_run.controlsAtEnd = ui::Controls(hwnd);
        m_run.dialogAtEnd = ui::Dialog(hwnd);
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&dialog] {
        ADD_FAILURE() << "the window was still open when the test's time ran out";
        dialog.EndDialog(-2);
    });
    ui::SetDialogShownHook([this, &dialog, &script, &watchdog, timeoutMs](HWND hwnd) {
        // Started before the script, so the time limit covers the script's own event processing
        // too.
        watchdog.start(timeoutMs);
        m_run.scriptRan = true;
        if (script) {
            script(dialog, hwnd);
        }
    });
    m_run.result = dialog.DoModal();
    // The hook refers to the local watchdog and to the caller's script, so it must be gone before
    // Run returns.
    ui::SetDialogShownHook({});
    ui::SetDialogEndHook({});
    return m_run;
}

// The pointer leads into run and is valid only while run lives unchanged.
const ui::ControlInfo* ControlOf(const WindowRun& run, int id)
{
    for (const auto& control : run.controlsAtEnd) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}

std::string TextOf(const WindowRun& run, int id)
{
    const ui::ControlInfo* control = ControlOf(run, id);
    return control != nullptr ? control->text : "<no such control>";
}

std::string TextOfNow(HWND dialog, int id)
{
    for (const auto& control : ui::Controls(dialog)) {
        if (control.id == id) {
            return control.text;
        }
    }
    return "<no such control>";
}

CString LoadText(UINT id)
{
    CString text;
    text.LoadString(id);
    return text;
}

}  // namespace fu_test
