// The window testing library, on the window system's seam.
#include "platform/ui/testing/window_test_support.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ui/window_system.h"

namespace platform::ui::testing {
namespace {

using detail::FindWindow;
using detail::WindowRecord;

// What tests have set, handed to the window system through its seam.
class TestWindowSeams : public WindowSeams {
public:
    int AnswerMessageBox(const MessageBoxCall& call) override
    {
        // With no handler set the answer is SHOW_MESSAGE_BOX, so the real box appears. A handler's
        // answer is passed on unchanged, KEEP_OPEN included.
        return messageBoxHandler ? messageBoxHandler(call) : SHOW_MESSAGE_BOX;
    }
    void DialogShown(HWND dialog) override
    {
        // Listed before the hook runs, so a hook that calls OpenDialogs() already finds this
        // dialog in it.
        openDialogs.push_back(dialog);
        if (dialogShown) {
            dialogShown(dialog);
        }
    }
    void DialogEnding(HWND dialog) override
    {
        // Taken off the list before the hook runs. A dialog that was never listed is no error:
        // nothing is erased and the hook is still called.
        std::erase(openDialogs, dialog);
        if (dialogEnd) {
            dialogEnd(dialog);
        }
    }
    // Runs on the posting thread. Only a window with an entry in sinks is taken over; for any
    // other, false lets the post go on to the window's queue.
    bool TakePost(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override
    {
        std::function<void(UINT, WPARAM, LPARAM)> sink;
        {
            std::lock_guard lock(sinksMutex);
            auto it = sinks.find(window);
            if (it == sinks.end()) {
                return false;
            }
            // The function is copied under the lock and called after its release, so sinksMutex is
            // not held while test code runs. The copy also stays valid if DestroyMessageSink
            // erases the entry during the call.
            sink = it->second;
        }
        sink(message, wParam, lParam);
        return true;
    }
    bool PaintsAsIconic(HWND window) override { return window == paintedAsIconic; }
    int PostFrameMilliseconds() override { return postFrameMilliseconds; }

    // Set and read on the window's thread.
    std::function<int(const MessageBoxCall&)> messageBoxHandler;
    std::function<void(HWND)> dialogShown;
    std::function<void(HWND)> dialogEnd;
    // Set only while Render() paints. Null matches no registered window, because RegisterWindow
    // hands out handles from 0x10 upwards.
    HWND paintedAsIconic = nullptr;
    int postFrameMilliseconds = 0;
    std::vector<HWND> openDialogs;
    // Posts arrive from any thread.
    std::mutex sinksMutex;
    // Guarded by sinksMutex. A window counts as a message sink exactly as long as it has an entry
    // here.
    std::map<HWND, std::function<void(UINT, WPARAM, LPARAM)>> sinks;
};

// Installed on first use and never removed: windows and threads may outlive a test.
TestWindowSeams& Seams()
{
    // The initialiser of a local static runs once, and other threads wait for it, so no caller
    // gets the object before it is installed.
    static TestWindowSeams* seams = [] {
        auto* created = new TestWindowSeams;
        InstallWindowSeams(created);
        return created;
    }();
    return *seams;
}

const char* ClassName(ControlKind kind)
{
    switch (kind) {
    case ControlKind::PushButton: return "Button";
    case ControlKind::GroupBox: return "GroupBox";
    case ControlKind::StaticText: return "Static";
    case ControlKind::ProgressBar: return "Progress";
    }
    return "";
}

// Searches the dialog's children in template order and returns the first with this id, so an id
// shared by several controls finds only the first of them. Null for an unknown dialog or id.
QWidget* ControlWidget(HWND dialog, int id)
{
    WindowRecord* record = FindWindow(dialog);
    if (record == nullptr) {
        return nullptr;
    }
    for (HWND child : record->children) {
        WindowRecord* childRecord = FindWindow(child);
        if (childRecord != nullptr && childRecord->id == id) {
            return childRecord->widget.data();
        }
    }
    return nullptr;
}

// Paints the dialog into an image within the call: render() reaches DialogWidget::paintEvent,
// which sends WM_PAINT to the window procedure. That is why paintedAsIconic has to be set before
// render() and cleared after it. An unknown dialog gives a null image, which callers must check
// for.
QImage Render(HWND dialog, bool asMinimised)
{
    WindowRecord* record = FindWindow(dialog);
    if (record == nullptr || !record->widget) {
        return {};
    }
    Seams().paintedAsIconic = asMinimised ? dialog : nullptr;
    QImage image(record->widget->size(), QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels; the fill gives those that nothing paints a defined
    // value.
    image.fill(Qt::transparent);
    if (asMinimised) {
        // Painted as minimised: only the window's own painting, no child control.
        QList<QWidget*> hidden;
        for (HWND child : record->children) {
            if (WindowRecord* c = FindWindow(child);
                c != nullptr && c->widget && c->widget->isVisible()) {
                // Only controls visible now are hidden and remembered, so the loop after the
                // painting does not show one that the program itself had hidden.
                c->widget->hide();
                hidden.push_back(c->widget.data());
            }
        }
        record->widget->render(&image);
        for (QWidget* widget : hidden) {
            widget->show();
        }
    } else {
        record->widget->render(&image);
    }
    Seams().paintedAsIconic = nullptr;
    return image;
}

}  // namespace

void SetMessageBoxHandler(std::function<int(const MessageBoxCall&)> handler)
{
    Seams().messageBoxHandler = std::move(handler);
}

void EnsureApplication()
{
    if (QApplication::instance() != nullptr) {
        return;
    }
    // The last argument 0 keeps a value already in the environment. This must come before the
    // QApplication is constructed, as that is when Qt chooses its platform plugin.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static char programName[] = "ieee1394-fw-updater-test";
    // QApplication keeps references to the count and the argument array, so both must live as long
    // as it does; hence the statics.
    static char* arguments[] = {programName, nullptr};
    static int count = 1;
    new QApplication(count, arguments);
    detail::PrepareApplication();
}

void ProcessEvents(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    // At least one pass runs, even for 0 milliseconds. Each pass handles events for up to about 5
    // ms, then sleeps briefly so that worker threads get the CPU; the total can therefore overrun
    // the given time.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    } while (timer.elapsed() < milliseconds);
}

bool ProcessEventsUntil(const std::function<bool()>& condition, int timeoutMilliseconds)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock: one that already holds returns true without
    // handling any event, and one fulfilled by the last pass still counts although the time is up.
    while (!condition()) {
        if (timer.elapsed() > timeoutMilliseconds) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

bool ProcessEventsUntilPostsDelivered(HWND window, int timeoutMilliseconds)
{
    return ProcessEventsUntil(
        [window] {
            // The mutex is not recursive, hence FindWindowLocked and not FindWindow, which would
            // lock it again. Holding it across the lookup and the comparison keeps
            // DestroyWindowTree from removing the record in between.
            std::lock_guard lock(detail::RegistryMutex());
            detail::WindowRecord* record = detail::FindWindowLocked(window);
            // A window that is gone counts as delivered. Posts made during the wait count too:
            // with 5 made and 3 delivered the loop goes on, and a sixth post raises the goal to 6.
            return record == nullptr || record->postsDelivered == record->postsMade;
        },
        timeoutMilliseconds);
}

void SetPostFrameMilliseconds(int milliseconds)
{
    // A negative value becomes 0, which stands for the usual frame.
    Seams().postFrameMilliseconds = std::max(milliseconds, 0);
}

// Both setters replace the earlier hook; an empty function removes it, since the seams test a hook
// before calling it.
void SetDialogShownHook(std::function<void(HWND)> hook) { Seams().dialogShown = std::move(hook); }
void SetDialogEndHook(std::function<void(HWND)> hook) { Seams().dialogEnd = std::move(hook); }

std::vector<HWND> OpenDialogs()
{
    // A dialog that ended before its show was announced is still listed; its record tells.
    std::erase_if(Seams().openDialogs, [](HWND dialog) {
        WindowRecord* record = FindWindow(dialog);
        return record == nullptr || record->ended;
    });
    // Returned as a copy, so a caller may end dialogs while going through the result.
    return Seams().openDialogs;
}

void EndDialog(HWND dialog, int result)
{
    WindowRecord* record = FindWindow(dialog);
    if (record != nullptr && record->isDialog) {
        if (auto* owner = dynamic_cast<CDialog*>(record->owner)) {
            owner->EndDialog(result);
        }
    }
}

DialogInfo Dialog(HWND dialog)
{
    DialogInfo info{};
    WindowRecord* record = FindWindow(dialog);
    if (record == nullptr || !record->widget) {
        return info;
    }
    QWidget* widget = record->widget.data();
    info.caption = detail::ToLatin1(widget->windowTitle());
    info.client = RECT{0, 0, widget->width(), widget->height()};
    // CreateDialogFromTemplate uses setFixedSize, which makes the minimum and maximum size equal.
    info.fixedSize = widget->minimumSize() == widget->maximumSize();
    info.hasMinimizeBox = widget->windowFlags().testFlag(Qt::WindowMinimizeButtonHint);
    info.hasMaximizeBox = widget->windowFlags().testFlag(Qt::WindowMaximizeButtonHint);
    info.systemCloseEnabled = record->systemCloseEnabled;
    // QFontInfo reports the family really in use, which differs from the requested one when that
    // is not installed.
    info.fontFamily = QFontInfo(widget->font()).family().toStdString();
    // The same calculation that laid out the dialog, so tests can convert template units
    // themselves: with a base width of 6, 50 units are (50 * 6 + 2) / 4 = 75 pixels.
    QSize base = detail::DialogBaseUnits(widget->font());
    info.baseUnitX = base.width();
    info.baseUnitY = base.height();
    info.focusedControlId = 0;
    // The control that has, or gets when the window is activated, the keyboard focus.
    QWidget* focus = widget->focusWidget();
    for (HWND child : record->children) {
        WindowRecord* c = FindWindow(child);
        if (c != nullptr && c->widget && c->widget.data() == focus) {
            info.focusedControlId = c->id;
        }
    }
    return info;
}

std::vector<ControlInfo> Controls(HWND dialog)
{
    std::vector<ControlInfo> controls;
    WindowRecord* record = FindWindow(dialog);
    if (record == nullptr) {
        return controls;
    }
    for (HWND child : record->children) {
        WindowRecord* c = FindWindow(child);
        if (c == nullptr || !c->widget) {
            continue;
        }
        QWidget* widget = c->widget.data();
        QRect g = widget->geometry();
        std::string text = detail::WindowText(child);
        QFontMetrics metrics(widget->font());
        // Right and bottom are computed because QRect::right() is one pixel short of the RECT
        // convention: left 10 and width 50 give 60 here, but 59 there. Using isHidden() reports a
        // control as visible even before its dialog is shown, unless it was hidden itself.
        controls.push_back({c->id, ClassName(c->kind), text,
                            RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()},
                            widget->isEnabled(), !widget->isHidden(),
                            metrics.horizontalAdvance(detail::FromLatin1(text.c_str())),
                            metrics.height()});
    }
    return controls;
}

std::vector<int> TabOrder(HWND dialog)
{
    std::vector<int> order;
    WindowRecord* record = FindWindow(dialog);
    if (record == nullptr) {
        return order;
    }
    QWidget* first = nullptr;
    for (HWND child : record->children) {
        WindowRecord* c = FindWindow(child);
        if (c != nullptr && c->widget && c->widget->focusPolicy() & Qt::TabFocus) {
            first = c->widget.data();
            break;
        }
    }
    // Follows Qt's focus chain from the first tab stop around the dialog, once.
    for (QWidget* w = first; w != nullptr && order.size() < record->children.size();) {
        for (HWND child : record->children) {
            WindowRecord* c = FindWindow(child);
            if (c != nullptr && c->widget.data() == w) {
                order.push_back(c->id);
            }
        }
        // Moves on at least one widget, skipping those that Tab does not stop at. The chain is
        // circular, so the walk comes back to the first stop and ends: button 1, a label, button 2
        // gives {1, 2}. Only the focus policy is looked at, so disabled buttons are listed too.
        do {
            w = w->nextInFocusChain();
        } while (w != first && !(w->focusPolicy() & Qt::TabFocus));
        if (w == first) {
            break;
        }
    }
    return order;
}

ProgressInfo Progress(HWND dialog, int id)
{
    ProgressInfo info{};
    auto* bar = qobject_cast<QProgressBar*>(ControlWidget(dialog, id));
    WindowRecord* record = FindWindow(dialog);
    if (bar == nullptr || record == nullptr) {
        return info;
    }
    for (HWND child : record->children) {
        WindowRecord* c = FindWindow(child);
        if (c != nullptr && c->id == id) {
            // These come from the record, as the program's messages set them. The bar can differ:
            // for a range of 0 to 0 it is given 0 to 1 with value 0, so it reads as empty and not
            // busy.
            info.low = c->progressLow;
            info.high = c->progressHigh;
            info.pos = c->progressPos;
        }
    }
    info.busy = bar->minimum() == 0 && bar->maximum() == 0;
    info.shownEmpty = bar->value() <= bar->minimum();
    info.textVisible = bar->isTextVisible();
    return info;
}

int TimerInterval(HWND window, UINT_PTR id)
{
    WindowRecord* record = FindWindow(window);
    if (record == nullptr) {
        return -1;
    }
    auto it = record->timers.find(id);
    // A stopped timer gives -1 like a missing one; 0 would be ambiguous, being a valid interval.
    return it != record->timers.end() && it->second->isActive() ? it->second->interval() : -1;
}

bool TimerIsPrecise(HWND window, UINT_PTR id)
{
    WindowRecord* record = FindWindow(window);
    if (record == nullptr) {
        return false;
    }
    auto it = record->timers.find(id);
    // Looks at the type alone, so a stopped timer can still answer true; TimerInterval tells
    // whether it runs.
    return it != record->timers.end() && it->second->timerType() == Qt::PreciseTimer;
}

HWND CreateMessageSink(std::function<void(UINT, WPARAM, LPARAM)> onPost)
{
    // A window record with no widget, so that the handle is a live window.
    HWND sink = detail::RegisterWindow(std::make_unique<WindowRecord>());
    auto& seams = Seams();
    std::lock_guard lock(seams.sinksMutex);
    // The caller learns the handle only on return, so its posts find the function in place.
    seams.sinks[sink] = std::move(onPost);
    return sink;
}

void DestroyMessageSink(HWND sink)
{
    {
        auto& seams = Seams();
        std::lock_guard lock(seams.sinksMutex);
        // Erased first, and the lock released before DestroyWindowTree takes the registry's.
        // Handles are not reused, so a late post cannot reach a newer sink.
        seams.sinks.erase(sink);
    }
    detail::DestroyWindowTree(sink);
}

void ActAfterThisMessage(HWND dialog, std::function<void()> action)
{
    WindowRecord* record = FindWindow(dialog);
    if (record != nullptr && record->widget) {
        // Queued as an event of the window's own: it keeps its place among the posts after it.
        QMetaObject::invokeMethod(record->widget.data(), std::move(action), Qt::QueuedConnection);
    }
}

void ClickButton(HWND dialog, int id)
{
    if (auto* button = qobject_cast<QPushButton*>(ControlWidget(dialog, id))) {
        // The click sends WM_COMMAND synchronously, so the command has been handled when this
        // returns.
        button->click();  // does nothing while the button is disabled
    }
}

void RequestWindowClose(HWND dialog)
{
    WindowRecord* record = FindWindow(dialog);
    if (record != nullptr && record->widget) {
        QCloseEvent event;
        // Calls closeEvent directly, which sends WM_CLOSE only while the system close is enabled
        // and the dialog has not ended; otherwise nothing happens.
        QCoreApplication::sendEvent(record->widget.data(), &event);
    }
}

void PressEscape(HWND dialog)
{
    WindowRecord* record = FindWindow(dialog);
    if (record != nullptr && record->widget) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // Goes to the dialog itself, whichever control has the focus, and becomes an IDCANCEL
        // command under the same conditions as a close request.
        QCoreApplication::sendEvent(record->widget.data(), &press);
    }
}

bool SaveScreenshot(HWND dialog, const std::string& path, bool asMinimised)
{
    QImage image = Render(dialog, asMinimised);
    // Always written as PNG, whatever the path's extension. False when there is no such dialog or
    // the file cannot be written.
    return !image.isNull() && image.save(QString::fromStdString(path), "PNG");
}

unsigned PixelAt(HWND dialog, bool asMinimised, int x, int y)
{
    QImage image = Render(dialog, asMinimised);
    if (image.isNull() || !image.valid(x, y)) {
        return 0;
    }
    // Drops the alpha byte: 0xFF336699 becomes 0x336699. A result of 0 can mean black as well as
    // no picture or a point outside it.
    return image.pixel(x, y) & 0xFFFFFFu;
}

}  // namespace platform::ui::testing
