// The main window run offscreen with scripted answers and a watchdog.
#include "tests/support/window_runner.h"

#include <gtest/gtest.h>

namespace test {
namespace {

// Drives a dialog's modal loop from hooks and records what happens in m_run. Run installs the
// hooks and enters DoModal; the shown hook runs the script, the message box handler records each
// box and picks its answer, and the end hook captures the final state. The hooks and the handler
// are global and refer to the runner, so they are cleared when no longer needed. The lookup
// functions then read the recorded controls.
constexpr const char* kNoSuchControl = "<no such control>";

}  // namespace

WindowRunner::WindowRunner()
{
    ui::EnsureApplication();
    ui::SetMessageBoxHandler([this](const ui::MessageBoxCall& call) {
        // Recorded before the answer is chosen, so that an answer function already finds this box
        // in Boxes().
        m_run.boxes.push_back({call, ui::Controls(call.owner)});
        return NextAnswer(call);
    });
}

WindowRunner::~WindowRunner()
{
    ui::SetMessageBoxHandler({});
    ui::SetDialogShownHook({});
    ui::SetDialogEndHook({});
}

void WindowRunner::Answer(std::vector<int> answers)
{
    m_answers.assign(answers.begin(), answers.end());
}

int WindowRunner::NextAnswer(const ui::MessageBoxCall& call)
{
    // While a function is set the list is neither read nor used up.
    if (m_answer) {
        return m_answer(call);
    }
    if (m_answers.empty()) {
        return IDOK;
    }
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

WindowRun WindowRunner::Run(CFUDlg& dialog, const WindowScript& script, int timeoutMs,
                            AfterScript after)
{
    // Only the record is reset; answers left from an earlier run still apply.
    m_run = WindowRun{};
    bool exitClicked = false;
    ui::SetDialogEndHook([this, &exitClicked](HWND hwnd) {
        m_run.ended = true;
        m_run.closedByItself = !exitClicked;
        m_run.controlsAtEnd = ui::Controls(hwnd);
        m_run.dialogAtEnd = ui::Dialog(hwnd);
    });
    // Already while the window starts: a box kept open then would otherwise wait forever.
    WindowWatchdog watchdog(timeoutMs, &dialog);
    // Lets a script reach the watchdog through GiveUp while the loop runs.
    m_watchdog = &watchdog;
    ui::SetDialogShownHook([&](HWND hwnd) {
        watchdog.Restart();  // the script's time counts from the show
        m_run.scriptRan = true;
        if (script) {
            script(dialog, hwnd);
        }
        // The script may have ended the window itself; then there is nothing to click.
        if (after == AfterScript::ClickExit && !m_run.ended) {
            // Set before the click, because the end hook reads it and may run inside ClickButton.
            exitClicked = true;
            ui::ClickButton(hwnd, IDCANCEL);
        }
    });
    m_run.result = dialog.DoModal();
    // The watchdog and exitClicked are locals, so the pointer and the hooks that refer to them
    // must go before the return.
    m_watchdog = nullptr;
    ui::SetDialogShownHook({});
    ui::SetDialogEndHook({});
    return m_run;
}

void WindowRunner::GiveUp(const std::string& why)
{
    if (m_watchdog != nullptr) {
        m_watchdog->GiveUp(why);
    } else {
        ADD_FAILURE() << why;
    }
}

WindowRun WindowRunner::Run(const WindowScript& script, int timeoutMs, AfterScript after)
{
    CFUDlg dialog;
    return Run(dialog, script, timeoutMs, after);
}

// Returns the first match, as a pointer into the given vector: it holds only while that vector
// lives unchanged.
const ui::ControlInfo* ControlOf(const std::vector<ui::ControlInfo>& controls, int id)
{
    for (const auto& control : controls) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}

const ui::ControlInfo* ControlOf(const WindowRun& run, int id)
{
    return ControlOf(run.controlsAtEnd, id);
}

std::string TextOf(const std::vector<ui::ControlInfo>& controls, int id)
{
    const ui::ControlInfo* control = ControlOf(controls, id);
    return control != nullptr ? control->text : kNoSuchControl;
}

std::string TextOf(const WindowRun& run, int id) { return TextOf(run.controlsAtEnd, id); }

// The temporary list lasts until TextOf has copied the text out.
std::string TextOfNow(HWND dialog, int id) { return TextOf(ui::Controls(dialog), id); }

CString LoadText(UINT id)
{
    CString text;
    text.LoadString(id);
    return text;
}

}  // namespace test
