// Inside the framework: the windows behind HWND values, on Qt widgets. Only platform/ui
// includes this header.
#pragma once

#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ui/afxwin.h"
#include "platform/ui/posted_messages.h"
#include "platform/ui/resources.h"

class QPainter;
class QTimer;

namespace platform::ui::detail {

struct WindowRecord {
    HWND hwnd = nullptr;
    QPointer<QWidget> widget;
    CWnd* owner = nullptr;          // the wrapper whose WindowProc handles its messages
    std::unique_ptr<CWnd> wrapper;  // GetDlgItem's wrapper while no owner is bound
    bool isDialog = false;
    ControlKind kind = ControlKind::StaticText;
    int id = 0;
    HWND parent = nullptr;
    std::vector<HWND> children;  // in template order
    bool systemCloseEnabled = true;
    std::map<UINT_PTR, QTimer*> timers;
    int progressLow = 0;
    int progressHigh = 100;
    int progressPos = 0;
    QPainter* painter = nullptr;  // set while WM_PAINT is handled
    bool ended = false;
    int result = 0;
    std::function<void(int)> endOpenBox;  // set while a message box is open over the window
    UINT openBoxType = 0;
    // Posts that arrive within a frame of the last one wait here for the frame's end, in order
    // (guarded by RegistryMutex()); see posted_messages.h.
    bool pacingPosts = false;
    std::vector<PostedMessage> pacedPosts;
    std::uint64_t postsMade = 0;       // posts accepted for the window
    std::uint64_t postsDelivered = 0;  // of those, handed to the window procedure
};

struct IconObject {
    QIcon icon;  // all images of the icon resource
};
inline IconObject* IconFromHandle(HICON icon) { return reinterpret_cast<IconObject*>(icon); }

// Registry of live windows; lookups are safe from any thread, everything else runs on the
// window's thread.
std::mutex& RegistryMutex();
WindowRecord* FindWindowLocked(HWND hwnd);  // caller holds RegistryMutex()
WindowRecord* FindWindow(HWND hwnd);        // window's thread only
QWidget* WidgetOf(HWND hwnd);               // window's thread only; null when gone
HWND RegisterWindow(std::unique_ptr<WindowRecord> record);
void DestroyWindowTree(HWND hwnd);

// Builds the dialog's window and controls from its template; returns the dialog's HWND.
HWND CreateDialogFromTemplate(const DialogTemplate& dialogTemplate, CDialog* owner);
// Default processing of a message by the window system.
LRESULT DefaultWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
std::string WindowText(HWND hwnd);
// The dialog font and its base units.
QFont DialogFont(const char* face, int pointSize);
QSize DialogBaseUnits(const QFont& font);
QRect DialogUnitsToPixels(const QSize& baseUnits, int x, int y, int cx, int cy);

// Texts as Latin-1: each byte one character, so a text set and read back is unchanged.
QString FromLatin1(LPCSTR text);
std::string ToLatin1(const QString& text);

// Sets up the Qt application the way the program runs it (app_runner.cpp).
void PrepareApplication();

}  // namespace platform::ui::detail
