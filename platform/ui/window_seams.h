// The one seam of the window system. An installed WindowSeams object is asked before a message
// box is shown, when a dialog has been shown and before it ends, before a post is queued, when
// a window is asked whether it is minimised, and for the display frame of a new dialog.
// Programs install none; the window testing library installs one to script boxes and watch
// dialogs. No Qt type shows here.
#pragma once

#include <string>

#include "platform/ui/win_user.h"

namespace platform::ui {

struct MessageBoxCall {
    std::string text;
    std::string caption;
    UINT type;  // MB_OK, MB_OKCANCEL or MB_YESNO
    HWND owner;
    bool ownerVisible;
};

// Answers of WindowSeams::AnswerMessageBox besides IDOK, IDCANCEL, IDYES and IDNO.
constexpr int SHOW_MESSAGE_BOX = 0;  // show the real box
constexpr int KEEP_OPEN = -100;      // keep the box open until CWnd::EndOpenMessageBox

class WindowSeams {
public:
    virtual ~WindowSeams() = default;
    virtual int AnswerMessageBox(const MessageBoxCall& call) = 0;
    // On the window's thread, inside the dialog's modal loop.
    virtual void DialogShown(HWND dialog) = 0;
    // Before the dialog's window is destroyed.
    virtual void DialogEnding(HWND dialog) = 0;
    // On the posting thread: true takes the post over, and it is not queued for the window.
    virtual bool TakePost(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // True: the window paints and answers as minimised, whatever its state.
    virtual bool PaintsAsIconic(HWND window) = 0;
    // The display frame over which posts to a new dialog are gathered; 0 keeps the usual one.
    virtual int PostFrameMilliseconds() = 0;
};

// Installs the seams (nullptr: none). The object must outlive every window.
void InstallWindowSeams(WindowSeams* seams);
WindowSeams* InstalledWindowSeams();

}  // namespace platform::ui
