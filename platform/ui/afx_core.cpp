// The framework classes: message maps, windows, the modal dialog, paint contexts, icons,
// message boxes, timers, the application object and worker threads.
#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <map>
#include <memory>
#include <new>

#include "platform/ui/afxwin.h"
#include "platform/ui/resources.h"
#include "platform/ui/window_seams.h"
#include "platform/ui/window_system.h"
#include "platform/win32/kernel_seams.h"

using platform::ui::detail::FindWindow;
using platform::ui::detail::WindowRecord;

namespace {

// Implements the framework's window, dialog, timer, icon, application and thread classes on top of
// Qt widgets. A window's state sits in a WindowRecord found by its handle, so methods look the
// record up again at each call and give a neutral answer when it is gone. A message enters at
// WindowProc, goes through the maps from the most derived class to the base, and falls to
// DefWindowProc when no entry matches. DoModal creates the window tree, runs OnInitDialog and the
// modal loop, then destroys the tree; EndDialog ends that loop. Installed WindowSeams may answer
// message boxes, watch dialogs and force the iconic state.
platform::ui::WindowSeams* Seams() { return platform::ui::InstalledWindowSeams(); }

}  // namespace

// --- Message maps ------------------------------------------------------------------------------
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// The root of each chain: its table holds just the terminator and its null base function stops the
// walk in DispatchThroughMap.
const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP messageMap = {nullptr, &entries[0]};
    return &messageMap;
}

// GetMessageMap is virtual, so the walk starts at the object's own class and a derived entry hides
// a base entry for the same message. The first match wins; without one, result stays as the caller
// set it.
bool CCmdTarget::DispatchThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const bool isCommand = message == WM_COMMAND;
    // The chain of maps ends at CCmdTarget's, whose base is null.
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        // Message number 0 marks the end of a table, so no handler can be mapped to it, and a
        // table without the terminator would be read past its end.
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->nMessage != 0; ++entry) {
            if (entry->nMessage != message) {
                continue;
            }
            // A command must match in id and notification code: MAKEWPARAM(IDOK, BN_CLICKED) runs
            // only an entry with nID IDOK and nCode BN_CLICKED. For other messages both fields are
            // ignored.
            if (isCommand && (entry->nID != LOWORD(wParam) || entry->nCode != HIWORD(wParam))) {
                continue;
            }
            *result = entry->pfn(this, wParam, lParam);
            return true;
        }
    }
    return false;
}

// --- CWnd --------------------------------------------------------------------------------------
BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd()
{
    // The record may already name another object as its owner, or be gone with its window, so the
    // link is cut only where it still points here. Otherwise the record would keep a pointer to a
    // dead object.
    if (WindowRecord* record = FindWindow(m_hWnd); record != nullptr && record->owner == this) {
        record->owner = nullptr;
    }
    delete m_systemMenu;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A handler may send this same window another message before it calls Default(). Saving and
    // restoring the outer message around the nested call keeps Default() working on the right one.
    CurrentMessage saved = m_current;
    m_current = {message, wParam, lParam};
    LRESULT result = 0;
    if (!DispatchThroughMap(message, wParam, lParam, &result)) {
        result = DefWindowProc(message, wParam, lParam);
    }
    m_current = saved;
    return result;
}

// Works on the parameters the message arrived with, whatever the handler has changed since. The
// call is virtual, so Default() in a dialog's WM_CLOSE handler still reaches CDialog's own
// processing.
LRESULT CWnd::Default()
{
    return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return platform::ui::detail::DefaultWindowProc(m_hWnd, message, wParam, lParam);
}

// These four bodies let a derived handler call its base version and get the default processing.
// CWnd's own map has no entries, so a derived map must name them before messages arrive here.
// OnTimer needs no argument, since Default() takes the id from the saved message.
void CWnd::OnPaint() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }

// Searches direct children only. A control bound by SubclassDlgItem yields its bound object; any
// other gets a plain CWnd made on first request and kept in the child's record, so repeated calls
// return the same pointer. The caller must not delete it.
CWnd* CWnd::GetDlgItem(int id) const
{
    WindowRecord* record = FindWindow(m_hWnd);
    if (record == nullptr) {
        return nullptr;
    }
    for (HWND child : record->children) {
        WindowRecord* childRecord = FindWindow(child);
        if (childRecord == nullptr || childRecord->id != id) {
            continue;
        }
        if (childRecord->owner != nullptr) {
            return childRecord->owner;
        }
        if (!childRecord->wrapper) {
            childRecord->wrapper = std::make_unique<CWnd>();
            childRecord->wrapper->m_hWnd = child;
        }
        return childRecord->wrapper.get();
    }
    return nullptr;
}

int CWnd::GetDlgCtrlID() const
{
    WindowRecord* record = FindWindow(m_hWnd);
    return record != nullptr ? record->id : 0;
}

BOOL CWnd::EnableWindow(BOOL enable)
{
    QWidget* widget = platform::ui::detail::WidgetOf(m_hWnd);
    if (widget == nullptr) {
        return FALSE;
    }
    // Read before the change, because the return value reports the earlier state: nonzero if the
    // window was disabled. Qt also counts a widget as disabled while its parent is.
    BOOL wasDisabled = widget->isEnabled() ? FALSE : TRUE;
    widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const
{
    const QWidget* widget = platform::ui::detail::WidgetOf(m_hWnd);
    return widget != nullptr && widget->isEnabled() ? TRUE : FALSE;
}

void CWnd::SetWindowText(LPCSTR text)
{
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

void CWnd::GetWindowText(CString& text) const
{
    text = CString(platform::ui::detail::WindowText(m_hWnd));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessage(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

// The callback is ignored; expiry arrives as WM_TIMER. Using an id again restarts its timer:
// SetTimer(1, 500) followed by SetTimer(1, 100) leaves one timer firing every 100 ms. Returns 0
// without a window.
UINT_PTR CWnd::SetTimer(UINT_PTR idEvent, UINT elapse, TIMERPROC /*timerProc*/)
{
    WindowRecord* record = FindWindow(m_hWnd);
    if (record == nullptr || !record->widget) {
        return 0;
    }
    // A reference into the map: a new id inserts a null slot, and the assignment below fills that
    // slot for KillTimer to find.
    QTimer*& timer = record->timers[idEvent];
    if (timer == nullptr) {
        // The widget is the Qt parent, so timers still running are deleted along with it.
        timer = new QTimer(record->widget.data());
        timer->setTimerType(Qt::PreciseTimer);  // coarse timers drift by up to 5 %
        // The lambda holds the handle and not this object, so the message is routed by whatever
        // the handle stands for when the timer fires.
        HWND hwnd = m_hWnd;
        QObject::connect(timer, &QTimer::timeout, timer,
                         [hwnd, idEvent] { ::SendMessage(hwnd, WM_TIMER, idEvent, 0); });
    }
    timer->start(static_cast<int>(elapse));
    return idEvent;
}

BOOL CWnd::KillTimer(UINT_PTR idEvent)
{
    WindowRecord* record = FindWindow(m_hWnd);
    if (record == nullptr) {
        return FALSE;
    }
    auto it = record->timers.find(idEvent);
    if (it == record->timers.end()) {
        return FALSE;
    }
    // Deleting the timer stops it and takes it off the widget's child list, so Qt won't delete it
    // a second time.
    delete it->second;
    record->timers.erase(it);
    return TRUE;
}

CMenu* CWnd::GetSystemMenu(BOOL /*revert*/)
{
    // Created on first use and owned by this object, whose destructor deletes it; callers only
    // borrow the pointer.
    if (m_systemMenu == nullptr) {
        m_systemMenu = new CMenu(m_hWnd);
    }
    return m_systemMenu;
}

UINT CMenu::EnableMenuItem(UINT idItem, UINT enable)
{
    WindowRecord* record = FindWindow(m_owner);
    if (record == nullptr || idItem != SC_CLOSE) {
        return static_cast<UINT>(-1);
    }
    // Taken before the flag changes: graying an enabled Close returns MF_ENABLED, and a second
    // such call returns MF_GRAYED.
    UINT previous = record->systemCloseEnabled ? MF_ENABLED : MF_GRAYED;
    // While Close is disabled the dialog refuses every close request itself; whether the
    // title bar's button greys depends on the window manager.
    record->systemCloseEnabled = (enable & (MF_GRAYED | MF_DISABLED)) == 0;
    return previous;
}

BOOL CWnd::IsIconic() const
{
    WindowRecord* record = FindWindow(m_hWnd);
    if (record == nullptr || !record->widget) {
        return FALSE;
    }
    platform::ui::WindowSeams* seams = Seams();
    // With seams installed a test can have the window treated as minimized, to reach the icon
    // painting path, while the widget is in its normal state.
    const bool forced = seams != nullptr && seams->PaintsAsIconic(m_hWnd);
    return forced || record->widget->isMinimized() ? TRUE : FALSE;
}

void CWnd::GetClientRect(RECT* rect) const
{
    const QWidget* widget = platform::ui::detail::WidgetOf(m_hWnd);
    *rect = RECT{};
    // Left and top stay 0, so right and bottom equal width and height. A missing window gives an
    // empty rectangle.
    if (widget != nullptr) {
        rect->right = widget->width();
        rect->bottom = widget->height();
    }
}

using platform::ui::detail::IconFromHandle;
using platform::ui::detail::IconObject;

// Returns the icon just set, not the previous one; null means that nothing was sent.
HICON CWnd::SetIcon(HICON icon, BOOL bigIcon)
{
    WindowRecord* record = FindWindow(m_hWnd);
    if (record == nullptr || !record->widget || icon == nullptr) {
        return nullptr;
    }
    SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    return icon;
}

namespace {

// The answer of a box that its window's end dismisses.
int DismissAnswer(UINT buttons)
{
    // Picks the declining button where there is one. A box with OK alone, or of a type not listed,
    // can only answer IDOK.
    switch (buttons) {
    case MB_OKCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
    }
}

// Keeps the window's record informed that a box is open, for EndOpenMessageBox.
class OpenBoxScope {
public:
    OpenBoxScope(HWND owner, UINT buttons, std::function<void(int)> end) : m_owner(owner)
    {
        // Without a record nothing is registered, and EndOpenMessageBox then finds no box to end.
        if (WindowRecord* record = FindWindow(m_owner)) {
            record->endOpenBox = std::move(end);
            record->openBoxType = buttons;
        }
    }
    ~OpenBoxScope()
    {
        // Looked up afresh, because the owner window can be destroyed while the box's loop runs.
        // Clearing the callback matters, as it refers to locals of the function that is returning.
        if (WindowRecord* record = FindWindow(m_owner)) {
            record->endOpenBox = nullptr;
        }
    }
    OpenBoxScope(const OpenBoxScope&) = delete;
    OpenBoxScope& operator=(const OpenBoxScope&) = delete;

private:
    HWND m_owner;
};

int ShowRealMessageBox(QWidget* owner, HWND ownerHwnd, LPCSTR text, LPCSTR caption, UINT buttons)
{
    QMessageBox box(owner);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(platform::ui::detail::FromLatin1(caption != nullptr ? caption : ""));
    box.setTextFormat(Qt::PlainText);
    box.setText(platform::ui::detail::FromLatin1(text));
    switch (buttons) {
    case MB_OKCANCEL:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    case MB_YESNO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        break;
    default:
        box.setStandardButtons(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
        break;
    }
    int forced = 0;
    // Captures by reference are valid here because scope is declared after box and forced, and so
    // is destroyed first.
    OpenBoxScope scope(ownerHwnd, buttons, [&box, &forced](int answer) {
        forced = answer;
        box.done(0);
    });
    box.exec();
    // An answer given through EndOpenMessageBox takes precedence over the button state. 0 means
    // that none was given, so an answer passed there must be nonzero.
    if (forced != 0) {
        return forced;
    }
    // A box closed without a button has no clicked button and falls to the default case, so
    // dismissing a Yes/No box yields IDNO.
    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return DismissAnswer(buttons);
    }
}

// A box kept open runs its own loop until CWnd::EndOpenMessageBox or the window's end answers.
int KeepMessageBoxOpen(HWND ownerHwnd, UINT buttons)
{
    // Nothing is displayed; the nested loop keeps timers and messages running while the caller
    // waits. If the loop ends without an answer, the result is 0.
    QEventLoop loop;
    int forced = 0;
    OpenBoxScope scope(ownerHwnd, buttons, [&loop, &forced](int given) {
        forced = given;
        loop.quit();
    });
    loop.exec();
    return forced;
}

}  // namespace

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type)
{
    WindowRecord* record = FindWindow(m_hWnd);
    QWidget* owner = record != nullptr ? record->widget.data() : nullptr;
    // Strips the icon and other flags, so that the later switches can compare whole values:
    // MB_YESNO combined with an icon flag becomes plain MB_YESNO.
    UINT buttons = type & MB_TYPEMASK;
    // Installed seams are asked first. KEEP_OPEN waits in a loop without a visible box,
    // SHOW_MESSAGE_BOX goes on to the real one, and any other value is returned as the user's
    // answer.
    if (platform::ui::WindowSeams* seams = Seams()) {
        const int answer =
            seams->AnswerMessageBox({text != nullptr ? text : "", caption != nullptr ? caption : "",
                                     buttons, m_hWnd, owner != nullptr && owner->isVisible()});
        if (answer == platform::ui::KEEP_OPEN) {
            return KeepMessageBoxOpen(m_hWnd, buttons);
        }
        if (answer != platform::ui::SHOW_MESSAGE_BOX) {
            return answer;
        }
    }
    return ShowRealMessageBox(owner, m_hWnd, text, caption, buttons);
}

// Only tells the box's loop to stop. MessageBox itself returns later, once control is back in that
// loop, so the caller must not expect its follow-up work to be done yet.
BOOL CWnd::EndOpenMessageBox(int answer)
{
    WindowRecord* record = FindWindow(m_hWnd);
    if (record == nullptr || !record->endOpenBox) {
        return FALSE;
    }
    auto end = record->endOpenBox;  // the box's scope clears the record's copy
    end(answer);
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    CWnd* item = parent != nullptr ? parent->GetDlgItem(static_cast<int>(id)) : nullptr;
    if (item == nullptr) {
        return FALSE;
    }
    // Copied first, because item may be the very wrapper that the reset below destroys.
    HWND hwnd = item->m_hWnd;
    WindowRecord* record = FindWindow(hwnd);
    record->owner = this;
    // Pointers to the plain wrapper obtained earlier from GetDlgItem become invalid here; later
    // calls return this object.
    record->wrapper.reset();
    m_hWnd = hwnd;
    return TRUE;
}

void DDX_Control(CDataExchange* pDX, int idc, CWnd& control)
{
    // Binds once, whichever direction the exchange runs, so repeated UpdateData calls do no harm.
    // An id absent from the dialog leaves the control unbound without a report.
    if (control.m_hWnd == nullptr) {
        control.SubclassDlgItem(static_cast<UINT>(idc), pDX->m_pDlgWnd);
    }
}

// --- CDialog -----------------------------------------------------------------------------------
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_templateId(templateId), m_parent(parent) {}

CDialog::~CDialog()
{
    // DoModal clears the handle before it returns, so this applies only when the object dies while
    // its window exists.
    if (m_hWnd != nullptr) {
        platform::ui::detail::DestroyWindowTree(m_hWnd);
    }
}

INT_PTR CDialog::DoModal()
{
    const auto* dialogTemplate = platform::ui::FindDialogTemplate(m_templateId);
    // -1 tells the caller that no dialog ran: the template is unknown or there is no QApplication
    // to host widgets.
    if (dialogTemplate == nullptr || QApplication::instance() == nullptr) {
        return -1;
    }
    HWND hwnd = platform::ui::detail::CreateDialogFromTemplate(*dialogTemplate, this);
    m_hWnd = hwnd;
    WindowRecord* record = FindWindow(hwnd);
    auto* widget = static_cast<QDialog*>(record->widget.data());

    // FALSE from OnInitDialog means that it has placed the focus itself. Otherwise the first
    // enabled push button in child order gets it; other kinds of control are passed over.
    if (OnInitDialog() != FALSE) {
        // The first tab stop takes the focus.
        for (HWND child : record->children) {
            WindowRecord* childRecord = FindWindow(child);
            QWidget* button = childRecord != nullptr ? childRecord->widget.data() : nullptr;
            if (button != nullptr && childRecord->kind == platform::ui::ControlKind::PushButton &&
                button->isEnabled()) {
                button->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    int result = record->result;
    // OnInitDialog may already have called EndDialog. Then the loop must not start, as nothing
    // would end it: EndDialog(IDCANCEL) there makes DoModal return IDCANCEL without showing the
    // window.
    if (!record->ended) {
        if (Seams() != nullptr) {
            // A zero delay runs this once exec's loop is turning, so the dialog is up when the
            // seam hears of it. The widget as context drops the call if the widget dies first, and
            // the seams are read again because they may have been removed meanwhile.
            QTimer::singleShot(0, widget, [hwnd] {
                if (platform::ui::WindowSeams* seams = Seams()) {
                    seams->DialogShown(hwnd);
                }
            });
        }
        widget->exec();
        result = record->result;
    }
    platform::ui::detail::DestroyWindowTree(hwnd);
    // Keeps the destructor from destroying the tree a second time and leaves the object ready for
    // another DoModal.
    m_hWnd = nullptr;
    return result;
}

void CDialog::EndDialog(int result)
{
    WindowRecord* record = FindWindow(m_hWnd);
    // The first result stands: a second EndDialog, for example from a queued click, changes
    // nothing.
    if (record == nullptr || record->ended) {
        return;
    }
    if (platform::ui::WindowSeams* seams = Seams()) {
        seams->DialogEnding(m_hWnd);
    }
    // A box still open over the window ends with it.
    if (record->endOpenBox) {
        // The box gets its dismissing answer, IDNO for Yes/No, so its nested loop can unwind
        // before DoModal's does.
        EndOpenMessageBox(DismissAnswer(record->openBoxType));
    }
    // Stored before done(), since DoModal takes its result from the record and not from exec's
    // return value. The flag also covers a call made before the loop has started.
    record->ended = true;
    record->result = result;
    if (auto* widget = static_cast<QDialog*>(record->widget.data())) {
        widget->done(result);
    }
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange exchange(this, saveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

BOOL CDialog::OnInitDialog()
{
    // Runs DoDataExchange, where DDX_Control binds the controls. An override must call this base
    // version before it uses a bound control.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}
void CDialog::OnOK() { EndDialog(IDOK); }
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The command goes back through the message map, so a derived IDCANCEL handler or OnCancel
    // override decides whether the dialog ends.
    if (message == WM_CLOSE) {
        // A dialog closes through its cancel command.
        return SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

// --- Painting and icons ------------------------------------------------------------------------
namespace {

// What an HDC really points to here. The painter is borrowed from the window's record.
struct DeviceContext {
    QPainter* painter;
};

}  // namespace

CPaintDC::CPaintDC(CWnd* window)
{
    WindowRecord* record = FindWindow(window != nullptr ? window->m_hWnd : nullptr);
    // Without an active painter the handle stays null, and drawing through it returns FALSE.
    if (record != nullptr && record->painter != nullptr) {
        m_hDC = reinterpret_cast<HDC>(new DeviceContext{record->painter});
    }
}

// Frees only the small holder; the painter lives on. Deleting null is harmless.
CPaintDC::~CPaintDC() { delete reinterpret_cast<DeviceContext*>(m_hDC); }

BOOL DrawIcon(HDC dc, int x, int y, HICON icon)
{
    auto* context = reinterpret_cast<DeviceContext*>(dc);
    if (context == nullptr || icon == nullptr) {
        return FALSE;
    }
    // Qt picks the best stored image for this size and scales down if needed, but does not
    // enlarge, so a small icon may be drawn smaller than asked.
    const int size = GetSystemMetrics(SM_CXICON);
    context->painter->drawPixmap(x, y, IconFromHandle(icon)->icon.pixmap(size, size));
    return TRUE;
}

namespace {
// Qt's built-in PNG decoder alone: with format detection on, reading an image first loads every
// image format plugin to ask whether it recognises the bytes, a cost paid at every start.
QImage DecodePng(const unsigned char* png, std::size_t length)
{
    // fromRawData makes no copy, so the PNG bytes must outlive the read; the returned image has
    // its own pixels. Bytes that cannot be decoded give a null image.
    QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(png), static_cast<qsizetype>(length));
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}
}  // namespace

HICON LoadIcon(HINSTANCE /*instance*/, LPCSTR name)
{
    // The name is an id packed by MAKEINTRESOURCE, never a text pointer to read from.
    auto id = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(name));
    // Handles stay valid until the process ends and belong to this map, so callers must not free
    // them. Ids that are not found are not remembered and are searched for again.
    static std::map<UINT, std::unique_ptr<IconObject>> loaded;  // shared, like system icons
    if (auto it = loaded.find(id); it != loaded.end()) {
        return reinterpret_cast<HICON>(it->second.get());
    }
    const auto* resource = platform::ui::FindIcon(id);
    if (resource == nullptr) {
        return nullptr;
    }
    auto object = std::make_unique<IconObject>();
    for (const auto& image : resource->images) {
        QImage decoded = DecodePng(image.png, image.length);
        // A bad image is skipped and the others are kept. If none decodes, the caller still gets a
        // handle, to an empty icon.
        if (!decoded.isNull()) {
            object->icon.addPixmap(QPixmap::fromImage(std::move(decoded)));
        }
    }
    // Taken before the move below, which leaves object null; the icon's address does not change.
    auto* handle = reinterpret_cast<HICON>(object.get());
    loaded.emplace(id, std::move(object));
    return handle;
}

// --- The application object --------------------------------------------------------------------
namespace {
// Set by the CWinApp constructor, so the object constructed last is the one AfxGetApp returns.
CWinApp* g_app = nullptr;
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName) { g_app = this; }
CWinApp::~CWinApp()
{
    // An object that a later one has replaced must not clear its successor's pointer.
    if (g_app == this) {
        g_app = nullptr;
    }
}

BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return 0; }
HICON CWinApp::LoadIcon(UINT id) const
{
    return ::LoadIcon(AfxGetInstanceHandle(), MAKEINTRESOURCE(id));
}
// Only the pointer is kept, so the text must outlive the application object.
void CWinApp::SetRegistryKey(LPCSTR key) { m_pszRegistryKey = key; }
void CWinApp::OnHelp() {}  // the tool has no help file

CWinApp* AfxGetApp() { return g_app; }
HINSTANCE AfxGetInstanceHandle() { return nullptr; }
void AfxEnableControlContainer() {}

// --- Worker threads ----------------------------------------------------------------------------
CWinThread::~CWinThread()
{
    // Closing the handle does not stop the thread; it only gives up this object's reference to it.
    if (m_hThread != nullptr) {
        CloseHandle(m_hThread);
    }
}

namespace {

DWORD RunWinThread(LPVOID parameter)
{
    auto* thread = static_cast<CWinThread*>(parameter);
    // The code is held in a local because the object may be deleted before the return.
    // m_bAutoDelete is read only after the procedure ends, so it can be cleared until then;
    // whoever clears it must delete the object.
    UINT code = thread->m_pfnThreadProc(thread->m_pThreadParams);
    if (thread->m_bAutoDelete) {
        delete thread;
    }
    return code;
}

// A thread object that cannot be had is a thread that cannot start: null, as from CreateThread.
CWinThread* NewThreadObject()
{
    try {
        // Placed inside the try so that a bad_alloc raised here ends like a failed new: null, with
        // the last error set.
        platform::AllocationPoint(platform::AllocationSite::ThreadObject);
        return new CWinThread;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

}  // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID parameter, int /*priority*/, UINT stackSize,
                           DWORD createFlags, SECURITY_ATTRIBUTES* security)
{
    auto* thread = NewThreadObject();
    if (thread == nullptr) {
        return nullptr;
    }
    thread->m_pfnThreadProc = proc;
    thread->m_pThreadParams = parameter;
    // Started suspended whatever the caller asked for, so that the handle and the thread id are
    // stored before the procedure runs. A short procedure could otherwise finish and delete the
    // object while they were still being written.
    thread->m_hThread = CreateThread(security, stackSize, &RunWinThread, thread, CREATE_SUSPENDED,
                                     &thread->m_nThreadID);
    if (thread->m_hThread == nullptr) {
        // No thread runs, so RunWinThread will not free the object and it must be deleted here.
        delete thread;
        return nullptr;
    }
    // Undoes the suspension unless the caller requested it; the other creation flags are not
    // passed on.
    if ((createFlags & CREATE_SUSPENDED) == 0) {
        ::ResumeThread(thread->m_hThread);
    }
    // With m_bAutoDelete still TRUE, a thread already running may have deleted this object by now.
    // A caller that needs it afterwards starts suspended, clears the flag and then resumes.
    return thread;
}
