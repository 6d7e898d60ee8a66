// The application framework of the stand-in platform: command targets with message maps,
// windows, the modal dialog with control binding, control wrappers, the paint context, the
// application object and worker threads. Runs on Qt 6 Widgets; no Qt type shows here.
#pragma once

#include "platform/ui/afx_string.h"
#include "platform/ui/win_user.h"
#include "platform/win32/kernel.h"

#define afx_msg

class CCmdTarget;
class CWnd;

// --- Message maps ------------------------------------------------------------------------------
using AFX_PMSG = LRESULT (*)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // 0 ends the table
    UINT nCode;     // notification code, for WM_COMMAND
    UINT nID;       // control or command id, for WM_COMMAND
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

class CCmdTarget {
public:
    CCmdTarget() = default;
    virtual ~CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    // Runs the handler that this class's map, or a base class's, has for the message.
    bool DispatchThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

protected:
    virtual const AFX_MSGMAP* GetMessageMap() const;
    static const AFX_MSGMAP* GetThisMessageMap();
};

#define DECLARE_MESSAGE_MAP()                     \
protected:                                        \
    static const AFX_MSGMAP* GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                   \
    {                                                                                 \
        using ThisClass = theClass;                                                   \
        using TheBaseClass = baseClass;                                               \
        static_assert(sizeof(ThisClass) > 0);                                         \
        static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                                 \
    {                                                                                     \
        0, 0, 0, nullptr                                                                  \
    }                                                                                     \
    }                                                                                     \
    ;                                                                                     \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &entries[0]}; \
    return &messageMap;                                                                   \
    }

#define AFX_MAP_HANDLER(body)                                         \
    [](CCmdTarget* target, WPARAM wParam, LPARAM lParam) -> LRESULT { \
        auto* self = static_cast<ThisClass*>(target);                 \
        (void)self;                                                   \
        (void)wParam;                                                 \
        (void)lParam;                                                 \
        body                                                          \
    }

#define ON_WM_PAINT()                                               \
    {                                                               \
        WM_PAINT, 0, 0, AFX_MAP_HANDLER(self->OnPaint(); return 0;) \
    }                                                               \
    ,
#define ON_WM_CLOSE()                                               \
    {                                                               \
        WM_CLOSE, 0, 0, AFX_MAP_HANDLER(self->OnClose(); return 0;) \
    }                                                               \
    ,
#define ON_WM_TIMER()                                                                            \
    {                                                                                            \
        WM_TIMER, 0, 0, AFX_MAP_HANDLER(self->OnTimer(static_cast<UINT_PTR>(wParam)); return 0;) \
    }                                                                                            \
    ,
#define ON_WM_QUERYDRAGICON()                                                           \
    {                                                                                   \
        WM_QUERYDRAGICON, 0, 0,                                                         \
            AFX_MAP_HANDLER(return reinterpret_cast<LRESULT>(self->OnQueryDragIcon());) \
    }                                                                                   \
    ,
#define ON_COMMAND(id, memberFxn)                              \
    {                                                          \
        WM_COMMAND, BN_CLICKED, static_cast<UINT>(id),         \
            AFX_MAP_HANDLER((self->*(memberFxn))(); return 0;) \
    }                                                          \
    ,
#define ON_BN_CLICKED(id, memberFxn) ON_COMMAND(id, memberFxn)
#define ON_MESSAGE(message, memberFxn)                                    \
    {                                                                     \
        static_cast<UINT>(message), 0, 0,                                 \
            AFX_MAP_HANDLER(return (self->*(memberFxn))(wParam, lParam);) \
    }                                                                     \
    ,

// --- Windows -----------------------------------------------------------------------------------
class CMenu {
public:
    explicit CMenu(HWND owner) : m_owner(owner) {}
    // Only SC_CLOSE of the system menu exists; returns the previous state, or -1.
    UINT EnableMenuItem(UINT idItem, UINT enable);

private:
    HWND m_owner;
};

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate)
    {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;

    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    // The wrapper of a child control; it stays valid as long as the window exists.
    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetWindowText(LPCSTR text);
    void GetWindowText(CString& text) const;
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    UINT_PTR SetTimer(UINT_PTR idEvent, UINT elapse, TIMERPROC timerProc);
    BOOL KillTimer(UINT_PTR idEvent);
    CMenu* GetSystemMenu(BOOL revert);
    BOOL IsIconic() const;
    void GetClientRect(RECT* rect) const;
    HICON SetIcon(HICON icon, BOOL bigIcon);
    // A modal message box owned by this window, without an icon.
    int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);
    // Ends the message box that is open over this window as if the user had given the
    // answer; FALSE when none is open.
    BOOL EndOpenMessageBox(int answer);
    // Binds this wrapper to the dialog's control id.
    BOOL SubclassDlgItem(UINT id, CWnd* parent);

    // Every message that reaches the window passes here: the message map first, then the
    // default processing.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // The default processing of the message being handled.
    LRESULT Default();
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    afx_msg void OnPaint();
    afx_msg void OnClose();
    afx_msg void OnTimer(UINT_PTR idEvent);
    afx_msg HCURSOR OnQueryDragIcon();

    DECLARE_MESSAGE_MAP()

private:
    struct CurrentMessage {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    CurrentMessage m_current{0, 0, 0};
    CMenu* m_systemMenu = nullptr;
};

void DDX_Control(CDataExchange* pDX, int idc, CWnd& control);

class CEdit : public CWnd {};

class CProgressCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper)
    {
        SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(lower), upper);
    }
    int SetPos(int pos)
    {
        return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos)));
    }
    int GetPos() { return static_cast<int>(SendMessage(PBM_GETPOS)); }
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the window from the template, runs OnInitDialog, shows the window and runs its
    // modal loop until EndDialog; the window is destroyed before this returns.
    virtual INT_PTR DoModal();
    void EndDialog(int result);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

protected:
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void OnOK();
    virtual void OnCancel();
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    DECLARE_MESSAGE_MAP()

private:
    UINT m_templateId;
    CWnd* m_parent;
};

// Painting context of a WM_PAINT handler.
class CPaintDC {
public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }

private:
    HDC m_hDC = nullptr;
};

// --- Application -------------------------------------------------------------------------------
class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCSTR appName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int ExitInstance();
    HICON LoadIcon(UINT id) const;
    afx_msg void OnHelp();

    CWnd* m_pMainWnd = nullptr;
    LPCSTR m_pszAppName = nullptr;
    LPCSTR m_pszRegistryKey = nullptr;

protected:
    // Names the settings key; the application stores nothing under it.
    void SetRegistryKey(LPCSTR key);

    DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
void AfxEnableControlContainer();
// Runs the application object: creates the window system, calls InitInstance and returns the
// process's exit code. The command line is not read.
int AfxWinMain();

// --- Worker threads ----------------------------------------------------------------------------
using AFX_THREADPROC = UINT (*)(LPVOID parameter);
constexpr int THREAD_PRIORITY_NORMAL = 0;

class CWinThread {
public:
    CWinThread() = default;
    ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    DWORD SuspendThread() { return ::SuspendThread(m_hThread); }
    DWORD ResumeThread() { return ::ResumeThread(m_hThread); }

    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;
    BOOL m_bAutoDelete = TRUE;  // the object deletes itself (and its handle) when the thread ends

    AFX_THREADPROC m_pfnThreadProc = nullptr;
    LPVOID m_pThreadParams = nullptr;
};

// Starts a worker thread; with CREATE_SUSPENDED it waits for ResumeThread. Null when the
// thread cannot be started, for want of a thread or of memory.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID parameter,
                           int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                           DWORD createFlags = 0, SECURITY_ATTRIBUTES* security = nullptr);
