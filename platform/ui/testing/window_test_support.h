// The window testing library: scripted message boxes, a look into a dialog's controls, user
// actions, and driving the event loop. It works through the window system's one seam
// (window_seams.h), which it installs the first time a test uses it. No Qt type shows here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/afxwin.h"
#include "platform/ui/window_seams.h"

namespace platform::ui::testing {

using platform::ui::KEEP_OPEN;
using platform::ui::MessageBoxCall;

// While set, every message box is answered by the handler (IDOK, IDCANCEL, IDYES or IDNO)
// instead of being shown. An empty function shows real boxes again. The answer KEEP_OPEN keeps
// the box open, running the event loop, until CWnd::EndOpenMessageBox or the window's end
// answers it.
void SetMessageBoxHandler(std::function<int(const MessageBoxCall&)> handler);

// Creates the application's window system once; tests run offscreen unless QT_QPA_PLATFORM
// says otherwise.
void EnsureApplication();

// Runs the event loop for about the given time, or until the condition holds; returns
// whether it held.
void ProcessEvents(int milliseconds);
bool ProcessEventsUntil(const std::function<bool()>& condition, int timeoutMilliseconds);
// Runs the event loop until every message posted to the window so far has reached its window
// procedure (posts that follow each other closely are handed over once per display frame);
// returns whether that happened within the time-out.
bool ProcessEventsUntilPostsDelivered(HWND window, int timeoutMilliseconds);
// The display frame of dialogs created from now on, over which posts are gathered; 0 restores
// the usual one.
void SetPostFrameMilliseconds(int milliseconds);

// Called on the window's thread once a dialog has been shown, inside its modal loop.
void SetDialogShownHook(std::function<void(HWND dialog)> hook);
// Called when a dialog ends, before its window is destroyed.
void SetDialogEndHook(std::function<void(HWND dialog)> hook);

// The dialogs shown and not yet ended, oldest first (those shown since the library's first use).
std::vector<HWND> OpenDialogs();
// Ends a dialog as its CDialog::EndDialog does, with a message box open over it answered as the
// window's end answers it: for a bound that must end a window the test holds only the handle of.
void EndDialog(HWND dialog, int result);

struct ControlInfo {
    int id;
    std::string className;  // "Button", "GroupBox", "Static", "Progress"
    std::string text;
    RECT rect;  // in the dialog's client area, pixels
    bool enabled;
    bool visible;
    int textWidth;   // pixels the text needs on one line in the control's font
    int textHeight;  // pixels of one line
};

struct DialogInfo {
    std::string caption;
    RECT client;
    bool fixedSize;
    bool hasMinimizeBox;
    bool hasMaximizeBox;
    bool systemCloseEnabled;
    std::string fontFamily;
    int baseUnitX;
    int baseUnitY;
    int focusedControlId;  // 0 when no control has the focus
};

DialogInfo Dialog(HWND dialog);
std::vector<ControlInfo> Controls(HWND dialog);  // in template order
std::vector<int> TabOrder(HWND dialog);          // ids, starting at the first tab stop

struct ProgressInfo {
    int low;
    int high;
    int pos;
    bool shownEmpty;  // the bar draws no filled part
    bool busy;        // Qt's busy indicator (never expected)
    bool textVisible;
};
ProgressInfo Progress(HWND dialog, int id);

// The period of a window timer that runs, or -1 when none with that id runs.
int TimerInterval(HWND window, UINT_PTR id);
// Whether the window's timer is a precise one.
bool TimerIsPrecise(HWND window, UINT_PTR id);

// A window with no screen presence that hands every message posted to it to onPost at once,
// on the posting thread (which must not post to it from inside onPost). Destroy it with
// DestroyMessageSink.
HWND CreateMessageSink(std::function<void(UINT message, WPARAM wParam, LPARAM lParam)> onPost);
void DestroyMessageSink(HWND sink);

// Runs the action on the dialog's thread as soon as the message it handles now has been
// handled, before any message posted after this call: the user's next action, squeezed in
// between the window's handling and the messages it posts itself.
void ActAfterThisMessage(HWND dialog, std::function<void()> action);

// User actions.
void ClickButton(HWND dialog, int id);
void RequestWindowClose(HWND dialog);  // as the window manager's close button
void PressEscape(HWND dialog);

// Saves a picture of the dialog; with asMinimised the window paints as it does minimised.
bool SaveScreenshot(HWND dialog, const std::string& path, bool asMinimised = false);
// The colour at a point of a picture taken with SaveScreenshot's painting (0xRRGGBB).
unsigned PixelAt(HWND dialog, bool asMinimised, int x, int y);

}  // namespace platform::ui::testing
