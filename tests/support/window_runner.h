// Runs the updater's main window offscreen for a test: a script acts inside its modal loop,
// message boxes are answered from the test's script of answers, and a watchdog ends a window
// still open when the test's time runs out. It records what the user saw: every message box
// with the controls behind it, and the controls and the window when it ended.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/fu_dlg.h"
#include "platform/ui/testing/window_test_support.h"
#include "tests/support/window_watchdog.h"

namespace test {

namespace ui = platform::ui::testing;

// A message box as the user saw it, with the owner's controls as they stood behind it.
struct BoxShown : ui::MessageBoxCall {
    std::vector<ui::ControlInfo> controlsBehind;
};

struct WindowRun {
    INT_PTR result = 0;
    bool scriptRan = false;
    bool ended = false;
    bool closedByItself = false;  // ended, and not by the Exit click that follows a script
    std::vector<BoxShown> boxes;
    std::vector<ui::ControlInfo> controlsAtEnd;
    ui::DialogInfo dialogAtEnd{};
};

// Answers a message box: IDOK, IDCANCEL, IDYES, IDNO or ui::KEEP_OPEN.
using BoxAnswer = std::function<int(const ui::MessageBoxCall&)>;
using WindowScript = std::function<void(CFUDlg&, HWND)>;

// What the runner does when the script returns with the window still open.
enum class AfterScript { LeaveOpen, ClickExit };

class WindowRunner {
public:
    WindowRunner();
    ~WindowRunner();
    WindowRunner(const WindowRunner&) = delete;
    WindowRunner& operator=(const WindowRunner&) = delete;

    // Answers for the coming message boxes, in order; IDOK when none is left.
    void Answer(std::vector<int> answers);
    // An answer for every coming message box, in place of the list.
    void AnswerWith(BoxAnswer answer) { m_answer = std::move(answer); }

    // Runs the window modally; the script runs once the window is shown, inside its loop.
    WindowRun Run(CFUDlg& dialog, const WindowScript& script, int timeoutMs = kWindowTimeoutMs,
                  AfterScript after = AfterScript::LeaveOpen);
    // The same with a window of its own.
    WindowRun Run(const WindowScript& script, int timeoutMs, AfterScript after);

    // The current run so far.
    const std::vector<BoxShown>& Boxes() const { return m_run.boxes; }
    std::size_t BoxCount() const { return m_run.boxes.size(); }
    bool Ended() const { return m_run.ended; }
    // Ends the running window now as its watchdog does, with `why` as the test's failure: for a
    // script whose bounded wait ran out.
    void GiveUp(const std::string& why);

private:
    int NextAnswer(const ui::MessageBoxCall& call);

    std::deque<int> m_answers;
    BoxAnswer m_answer;
    WindowRun m_run;
    WindowWatchdog* m_watchdog = nullptr;  // while Run runs
};

// A control among controls, or at the window's end, and its text ("<no such control>" without
// it).
const ui::ControlInfo* ControlOf(const std::vector<ui::ControlInfo>& controls, int id);
const ui::ControlInfo* ControlOf(const WindowRun& run, int id);
std::string TextOf(const std::vector<ui::ControlInfo>& controls, int id);
std::string TextOf(const WindowRun& run, int id);
// The text of a control of an open window.
std::string TextOfNow(HWND dialog, int id);
// A text of the string table.
CString LoadText(UINT id);

}  // namespace test
