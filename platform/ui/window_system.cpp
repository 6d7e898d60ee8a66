// Windows on Qt widgets: the registry of HWND values, the dialog built from its template, and
// default message processing of the dialog and its controls.
#include "platform/ui/window_system.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "platform/ui/posted_messages.h"
#include "platform/ui/window_seams.h"

namespace platform::ui::detail {
namespace {

struct Registry {
    std::unordered_map<HWND, std::unique_ptr<WindowRecord>> windows;
    std::uintptr_t next = 0;
};

Registry& Windows()
{
    static Registry* registry = new Registry;  // outlives late posts from worker threads
    return *registry;
}

// The top-level window of a dialog: hands Qt's events to the window procedure, and posted
// messages to it through their delivery (posted_messages.h).
class DialogWidget : public QDialog {
public:
    explicit DialogWidget(HWND hwnd) : m_hwnd(hwnd), m_posts(hwnd, this) {}

protected:
    bool event(QEvent* event) override
    {
        if (m_posts.HandleEvent(event)) {
            return true;
        }
        return QDialog::event(event);
    }

    // The window manager's close: refused while the system menu's Close is disabled.
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        WindowRecord* record = FindWindow(m_hwnd);
        if (record != nullptr && record->systemCloseEnabled && !record->ended) {
            ::SendMessage(m_hwnd, WM_CLOSE, 0, 0);
        }
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) {
            WindowRecord* record = FindWindow(m_hwnd);
            if (record != nullptr && record->systemCloseEnabled && !record->ended) {
                ::SendMessage(m_hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }
            return;
        }
        // No control is the default push button: Enter ends nothing.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            return;
        }
        QDialog::keyPressEvent(event);
    }

    void reject() override {}  // closing is decided by the window procedure

    void paintEvent(QPaintEvent*) override
    {
        WindowRecord* record = FindWindow(m_hwnd);
        if (record == nullptr) {
            return;
        }
        QPainter painter(this);
        record->painter = &painter;
        ::SendMessage(m_hwnd, WM_PAINT, 0, 0);
        record->painter = nullptr;
    }

private:
    HWND m_hwnd;
    PostedMessageDelivery m_posts;
};

// The progress control's classic look: a plain bar in the highlight colour. Fusion's bar
// also paints diagonal stripes, whose fill Qt hands to its thread pool at every repaint, so
// a bar moving during an upload woke pool threads that took the CPUs from the upload.
QStyle* ClassicProgressStyle()
{
    static QPointer<QStyle> style = [] {
        QStyle* created = QStyleFactory::create(QStringLiteral("Windows"));
        if (created != nullptr) {
            created->setParent(qApp);  // ends with the application, after its widgets
        }
        return QPointer<QStyle>(created);
    }();
    return style.data();
}

QWidget* CreateControlWidget(const DialogControl& control, QWidget* parent)
{
    QString text = FromLatin1(control.text);
    switch (control.kind) {
    case ControlKind::PushButton: {
        auto* button = new QPushButton(text, parent);
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setFocusPolicy(Qt::StrongFocus);
        return button;
    }
    case ControlKind::GroupBox: {
        auto* group = new QGroupBox(text, parent);
        group->setFocusPolicy(Qt::NoFocus);
        // The frame's top line runs through the middle of the title, as a dialog's group box
        // is drawn, so the controls inside keep their places in the template.
        group->setStyleSheet(QStringLiteral(
            "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
            "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
            " left: 6px; padding: 0 2px; top: 0px; }"));
        return group;
    }
    case ControlKind::StaticText: {
        auto* label = new QLabel(text, parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(true);  // a left-aligned static text wraps at its right edge
        label->setFocusPolicy(Qt::NoFocus);
        return label;
    }
    case ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(parent);
        if (QStyle* style = ClassicProgressStyle()) {
            bar->setStyle(style);
            // A bordered bar's groove fills the whole control, so a new value repaints the bar
            // alone and not the group box behind it.
            bar->setAttribute(Qt::WA_OpaquePaintEvent, control.bordered);
        }
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setFocusPolicy(Qt::NoFocus);
        return bar;
    }
    }
    return new QWidget(parent);
}

// A range of lo..hi with hi <= lo shows an empty bar, never Qt's busy indicator.
void SetBarRangeAndValue(QProgressBar* bar, const WindowRecord& record)
{
    if (record.progressHigh <= record.progressLow) {
        bar->setRange(0, 1);
        bar->setValue(0);
        return;
    }
    bar->setRange(record.progressLow, record.progressHigh);
    bar->setValue(record.progressPos);
}

// The bar repaints with the window's next paint, as the native control does, instead of at
// every step: QProgressBar repaints at once, and a frame's worth of progress posts would
// repaint it (and the group box behind it) once each. Enabling updates again schedules it.
void ApplyProgress(WindowRecord& record)
{
    auto* bar = qobject_cast<QProgressBar*>(record.widget.data());
    if (bar == nullptr) {
        return;
    }
    const bool updatesWereEnabled = bar->updatesEnabled();
    bar->setUpdatesEnabled(false);
    SetBarRangeAndValue(bar, record);
    bar->setUpdatesEnabled(updatesWereEnabled);
}

LRESULT HandleProgressMessage(WindowRecord& record, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case PBM_SETRANGE32:
        record.progressLow = static_cast<int>(wParam);
        record.progressHigh = static_cast<int>(lParam);
        record.progressPos = std::clamp(record.progressPos, record.progressLow,
                                        std::max(record.progressLow, record.progressHigh));
        ApplyProgress(record);
        return 0;
    case PBM_SETPOS: {
        int previous = record.progressPos;
        record.progressPos = std::clamp(static_cast<int>(wParam), record.progressLow,
                                        std::max(record.progressLow, record.progressHigh));
        ApplyProgress(record);
        return previous;
    }
    case PBM_GETPOS: return record.progressPos;
    default: return 0;
    }
}

void SetWidgetText(WindowRecord& record, const QString& text)
{
    QWidget* widget = record.widget.data();
    if (widget == nullptr) {
        return;
    }
    if (record.isDialog) {
        widget->setWindowTitle(text);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
        // A value named by its caption: the value itself is what a screen reader reads after
        // the name.
        if (!label->accessibleName().isEmpty()) {
            label->setAccessibleDescription(text);
        }
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        button->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        group->setTitle(text);
    }
}

}  // namespace

std::mutex& RegistryMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

WindowRecord* FindWindowLocked(HWND hwnd)
{
    auto& windows = Windows().windows;
    auto it = windows.find(hwnd);
    return it == windows.end() ? nullptr : it->second.get();
}

WindowRecord* FindWindow(HWND hwnd)
{
    std::lock_guard lock(RegistryMutex());
    return FindWindowLocked(hwnd);
}

QWidget* WidgetOf(HWND hwnd)
{
    WindowRecord* record = FindWindow(hwnd);
    return record != nullptr ? record->widget.data() : nullptr;
}

HWND RegisterWindow(std::unique_ptr<WindowRecord> record)
{
    std::lock_guard lock(RegistryMutex());
    auto& registry = Windows();
    registry.next += 0x10;
    auto hwnd = reinterpret_cast<HWND>(registry.next);
    record->hwnd = hwnd;
    registry.windows.emplace(hwnd, std::move(record));
    return hwnd;
}

void DestroyWindowTree(HWND hwnd)
{
    WindowRecord* record = FindWindow(hwnd);
    if (record == nullptr) {
        return;
    }
    for (HWND child : record->children) {
        DestroyWindowTree(child);
    }
    for (auto& [id, timer] : record->timers) {
        delete timer;
    }
    record->timers.clear();
    if (record->owner != nullptr) {
        record->owner->m_hWnd = nullptr;
    }
    QPointer<QWidget> widget = record->widget;
    std::unique_ptr<WindowRecord> dying;
    {
        std::lock_guard lock(RegistryMutex());
        auto& windows = Windows().windows;
        auto it = windows.find(hwnd);
        dying = std::move(it->second);
        windows.erase(it);
    }
    // Children are deleted with their top-level widget; posts to a deleted widget are dropped.
    if (record->isDialog && widget) {
        delete widget.data();
    }
}

QFont DialogFont(const char* face, int pointSize)
{
    // The dialog font is chosen here, never left to an alias: the template's 8 point sans
    // font (pixel size as at 96 dots per inch), falling back to the system's sans font.
    // The size is set before the face is checked, so that the check loads the very font the
    // dialog then measures and draws with, not a second one at the default size.
    auto sized = [pixels = (pointSize * 96 + 36) / 72](QFont font) {
        font.setPixelSize(pixels);
        font.setKerning(false);
        return font;
    };
    QFont font = sized(QFont(QString::fromLatin1(face)));
    if (QFontInfo(font).family() != font.family()) {
        font = sized(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    }
    return font;
}

QSize DialogBaseUnits(const QFont& font)
{
    QFontMetrics metrics(font);
    int width = 0;
    for (char c = 'A'; c <= 'Z'; ++c) {
        width += metrics.horizontalAdvance(QChar(c));
        width += metrics.horizontalAdvance(QChar(c - 'A' + 'a'));
    }
    // Average width of the 52 letters, rounded, and the font's height.
    return {(width / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnitsToPixels(const QSize& baseUnits, int x, int y, int cx, int cy)
{
    auto mapX = [&](int v) { return (v * baseUnits.width() + 2) / 4; };
    auto mapY = [&](int v) { return (v * baseUnits.height() + 4) / 8; };
    return {mapX(x), mapY(y), mapX(cx), mapY(cy)};
}

namespace {

bool Overlaps(int first, int firstLength, int second, int secondLength)
{
    return first < second + secondLength && second < first + firstLength;
}

bool Encloses(const DialogControl& outer, const DialogControl& inner)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.cx <= outer.x + outer.cx &&
           inner.y + inner.cy <= outer.y + outer.cy;
}

// "Model Name :" names its value as "Model Name".
QString CaptionAsName(const char* caption)
{
    QString name = FromLatin1(caption).trimmed();
    while (name.endsWith(QLatin1Char(':'))) {
        name.chop(1);
        name = name.trimmed();
    }
    return name;
}

// The caption a screen reader gives a control that shows a value (a static text or progress bar
// with an identifier of its own): the caption on its row to its left, nearest first, which
// becomes its label (buddy); else the group box around it. A dialog template ties no caption to
// its value; this is how one reads the dialog.
const DialogControl* CaptionOf(const DialogTemplate& dialogTemplate, const DialogControl& value,
                               bool& fromGroup)
{
    const DialogControl* caption = nullptr;
    const DialogControl* group = nullptr;
    for (const DialogControl& other : dialogTemplate.controls) {
        if (other.kind == ControlKind::StaticText && other.id == UNADDRESSED_CONTROL_ID &&
            other.x + other.cx <= value.x && Overlaps(other.y, other.cy, value.y, value.cy) &&
            (caption == nullptr || other.x > caption->x)) {
            caption = &other;
        }
        if (other.kind == ControlKind::GroupBox && Encloses(other, value) &&
            (group == nullptr || Encloses(*group, other))) {
            group = &other;
        }
    }
    fromGroup = caption == nullptr;
    return caption != nullptr ? caption : group;
}

// Gives every value control its caption as accessible name, and the caption label the value as
// its buddy, so that a screen reader reads "Model Name, Tessel 810" and not a bare value; the
// value's text becomes its accessible description (SetWidgetText).
void NameValuesForScreenReaders(const DialogTemplate& dialogTemplate,
                                const std::vector<QWidget*>& widgets)
{
    for (std::size_t i = 0; i < dialogTemplate.controls.size(); ++i) {
        const DialogControl& value = dialogTemplate.controls[i];
        const bool showsValue =
            value.id != UNADDRESSED_CONTROL_ID &&
            (value.kind == ControlKind::StaticText || value.kind == ControlKind::ProgressBar);
        if (!showsValue) {
            continue;
        }
        bool fromGroup = false;
        const DialogControl* caption = CaptionOf(dialogTemplate, value, fromGroup);
        if (caption == nullptr) {
            continue;
        }
        widgets[i]->setAccessibleName(CaptionAsName(caption->text));
        if (auto* shown = qobject_cast<QLabel*>(widgets[i])) {
            shown->setAccessibleDescription(shown->text());
        }
        const auto at = static_cast<std::size_t>(caption - dialogTemplate.controls.data());
        if (auto* label = qobject_cast<QLabel*>(widgets[at]); label != nullptr && !fromGroup) {
            label->setBuddy(widgets[i]);
        }
    }
}

}  // namespace

HWND CreateDialogFromTemplate(const DialogTemplate& dialogTemplate, CDialog* owner)
{
    auto record = std::make_unique<WindowRecord>();
    record->isDialog = true;
    record->owner = owner;
    HWND hwnd = RegisterWindow(std::move(record));
    WindowRecord* dialogRecord = FindWindow(hwnd);

    auto* widget = new DialogWidget(hwnd);
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (dialogTemplate.minimizeBox) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (dialogTemplate.maximizeBox) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    widget->setWindowFlags(flags);
    widget->setWindowTitle(FromLatin1(dialogTemplate.caption));
    QFont font = DialogFont(dialogTemplate.fontFace, dialogTemplate.fontPointSize);
    widget->setFont(font);
    QSize base = DialogBaseUnits(font);
    QRect client = DialogUnitsToPixels(base, dialogTemplate.x, dialogTemplate.y, dialogTemplate.cx,
                                       dialogTemplate.cy);
    widget->setFixedSize(client.size());
    dialogRecord->widget = widget;

    QWidget* previousTabStop = nullptr;
    std::vector<QWidget*> widgets;
    for (const DialogControl& control : dialogTemplate.controls) {
        QWidget* child = CreateControlWidget(control, widget);
        widgets.push_back(child);
        child->setGeometry(DialogUnitsToPixels(base, control.x, control.y, control.cx, control.cy));
        if (control.kind == ControlKind::ProgressBar && !control.bordered) {
            child->setStyleSheet(QStringLiteral("QProgressBar { border: none; }"));
        }
        auto childRecord = std::make_unique<WindowRecord>();
        childRecord->widget = child;
        childRecord->kind = control.kind;
        childRecord->id = control.id;
        childRecord->parent = hwnd;
        HWND childHwnd = RegisterWindow(std::move(childRecord));
        dialogRecord->children.push_back(childHwnd);
        if (control.kind == ControlKind::PushButton) {
            QObject::connect(static_cast<QPushButton*>(child), &QPushButton::clicked, widget,
                             [hwnd, id = control.id, childHwnd] {
                                 ::SendMessage(hwnd, WM_COMMAND,
                                               MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                                               reinterpret_cast<LPARAM>(childHwnd));
                             });
            if (previousTabStop != nullptr) {
                QWidget::setTabOrder(previousTabStop, child);
            }
            previousTabStop = child;
        }
    }
    NameValuesForScreenReaders(dialogTemplate, widgets);
    return hwnd;
}

LRESULT DefaultWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord* record = FindWindow(hwnd);
    if (record == nullptr) {
        return 0;
    }
    switch (message) {
    case WM_SETTEXT:
        SetWidgetText(*record, FromLatin1(reinterpret_cast<LPCSTR>(lParam)));
        return TRUE;
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(WindowText(hwnd).size());
    case WM_GETTEXT: {
        std::string text = WindowText(hwnd);
        auto* buffer = reinterpret_cast<char*>(lParam);
        if (buffer == nullptr || wParam == 0) {
            return 0;
        }
        std::size_t length = std::min<std::size_t>(text.size(), wParam - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
        return static_cast<LRESULT>(length);
    }
    case PBM_SETRANGE32:
    case PBM_SETPOS:
    case PBM_GETPOS:
        return record->kind == ControlKind::ProgressBar && !record->isDialog
                   ? HandleProgressMessage(*record, message, wParam, lParam)
                   : 0;
    case WM_SETICON:
        // One window icon serves both sizes: the icon carries all of its images.
        if (lParam != 0 && record->widget &&
            (wParam == ICON_BIG || record->widget->windowIcon().isNull())) {
            record->widget->setWindowIcon(IconFromHandle(reinterpret_cast<HICON>(lParam))->icon);
        }
        return 0;
    case WM_ICONERASEBKGND:
        if (record->painter != nullptr && record->widget) {
            record->painter->fillRect(record->widget->rect(), record->widget->palette().window());
        }
        return TRUE;
    default: return 0;
    }
}

std::string WindowText(HWND hwnd)
{
    WindowRecord* record = FindWindow(hwnd);
    if (record == nullptr || !record->widget) {
        return {};
    }
    QWidget* widget = record->widget.data();
    if (record->isDialog) {
        return ToLatin1(widget->windowTitle());
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return ToLatin1(label->text());
    }
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        return ToLatin1(button->text());
    }
    if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        return ToLatin1(group->title());
    }
    return {};
}

// Texts are 8-bit strings shown as they are: each byte one character (Latin-1), so a text
// set and read back is unchanged whatever bytes a device delivers.
QString FromLatin1(LPCSTR text) { return text == nullptr ? QString() : QString::fromLatin1(text); }
std::string ToLatin1(const QString& text) { return text.toLatin1().toStdString(); }

}  // namespace platform::ui::detail

namespace platform::ui {
namespace {
std::atomic<WindowSeams*> g_windowSeams{nullptr};
}  // namespace

void InstallWindowSeams(WindowSeams* seams) { g_windowSeams.store(seams); }
WindowSeams* InstalledWindowSeams() { return g_windowSeams.load(); }

}  // namespace platform::ui

// --- Window services ---------------------------------------------------------------------------
using platform::ui::detail::FindWindow;
using platform::ui::detail::WindowRecord;

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord* record = FindWindow(window);
    if (record == nullptr) {
        return 0;
    }
    if (record->owner != nullptr) {
        return record->owner->WindowProc(message, wParam, lParam);
    }
    return platform::ui::detail::DefaultWindowProc(window, message, wParam, lParam);
}

BOOL IsWindow(HWND window) { return FindWindow(window) != nullptr ? TRUE : FALSE; }

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init)
{
    // Qt's widgets need no registration; the call only checks its argument.
    return init != nullptr && init->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}

int GetSystemMetrics(int index)
{
    constexpr int kIconSize = 32;
    return index == SM_CXICON || index == SM_CYICON ? kIconSize : 0;
}
