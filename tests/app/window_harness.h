// Runs the main window offscreen with scripted message-box answers, and records what the
// user would have seen: message boxes in order and the controls when the window ended.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/fu_dlg.h"
#include "platform/ui/testing/window_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"

namespace fu_test {

namespace ui = platform::ui::testing;

struct WindowRun {
    INT_PTR result = 0;
    bool scriptRan = false;
    std::vector<ui::MessageBoxCall> boxes;
    std::vector<ui::ControlInfo> controlsAtEnd;
    ui::DialogInfo dialogAtEnd{};
};

using test::ValidImage;
using test::WorkingFolder;

class WindowHarness {
public:
    WindowHarness();
    ~WindowHarness();
    WindowHarness(const WindowHarness&) = delete;
    WindowHarness& operator=(const WindowHarness&) = delete;

    // Answers for the coming message boxes, in order; IDOK when none is left.
    void Answer(std::vector<int> answers) { m_answers.assign(answers.begin(), answers.end()); }
    // Runs the window modally; script runs once the window is shown, inside its loop. A
    // watchdog ends a window that is still open after timeoutMs.
    WindowRun Run(CFUDlg& dialog, const std::function<void(CFUDlg&, HWND)>& script,
                  int timeoutMs = 20000);
    // Message boxes shown so far in the current run.
    const std::vector<ui::MessageBoxCall>& Boxes() const { return m_run.boxes; }

private:
    std::deque<int> m_answers;
    WindowRun m_run;
};

// The text of a control at the window's end.
std::string TextOf(const WindowRun& run, int id);
const ui::ControlInfo* ControlOf(const WindowRun& run, int id);
CString LoadText(UINT id);
// The text of a control of an open window.
std::string TextOfNow(HWND dialog, int id);

}  // namespace fu_test
