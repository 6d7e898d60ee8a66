// The main window: construction, start-up, discovery as the window sees it, Refresh, the
// enabling of the controls, painting while minimised and closing.
#include "app/fu_dlg.h"

#include <cstring>

#include "app/fu_diagnostics.h"
#include "bus/node_record.h"

BEGIN_MESSAGE_MAP(CFUDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_CLOSE()
    ON_WM_QUERYDRAGICON()
    ON_WM_TIMER()
    ON_BN_CLICKED(IDC_REFRESH, &CFUDlg::OnRefreshClicked)
    ON_BN_CLICKED(IDC_UPDATE, &CFUDlg::OnUpdateClicked)
    ON_MESSAGE(WM_FU_UPLOAD, &CFUDlg::OnFuUpload)
    ON_MESSAGE(WM_FU_ROM_INIT, &CFUDlg::OnFuRomInit)
    ON_MESSAGE(WM_FU_ROM_UPDATE, &CFUDlg::OnFuRomUpdate)
END_MESSAGE_MAP()

CFUDlg::CFUDlg(CWnd* parent) : CDialog(IDD_FU_DIALOG, parent)
{
    m_hIcon = AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDR_MAINFRAME)
                                     : ::LoadIcon(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
    m_hIconSmall = AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDR_MAINFRAME)
                                          : ::LoadIcon(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
    std::memset(m_header, 0, sizeof m_header);
    m_strMarker = IMAGE_MARKER;
}

CFUDlg::~CFUDlg()
{
    if (m_hWorkerThread != nullptr) {
        CloseHandle(m_hWorkerThread);
    }
}

void CFUDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_FILE_VERSION, m_editFileVersion);
    DDX_Control(pDX, IDC_MODEL_NAME, m_editModelName);
    DDX_Control(pDX, IDC_NICKNAME, m_editNickname);
    DDX_Control(pDX, IDC_CURRENT_VERSION, m_editCurrentVersion);
    DDX_Control(pDX, IDC_PROGRESS, m_progress);
    DDX_Control(pDX, IDC_STATUS, m_editStatus);
}

BOOL CFUDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    m_nStop = 0;
    m_nWorkerState = 0;
    m_bProceed = 1;
    m_bCancelled = 0;

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIconSmall, FALSE);

    m_pWorker = nullptr;
    m_hDevice = nullptr;

    if (DiscoverDevice()) {
        if (!LoadImageFile(IMAGE_FILE_NAME)) {
            PostMessage(WM_CLOSE);
        }
    }
    return TRUE;  // the focus goes to the first tab stop, Exit
}

// Discovery holds the device's update lock while it writes to the device (the vendor settings
// check, the look-up of "dice"): a window opened, or refreshed, while another updater holds the
// device reads only its configuration ROM, says so and closes, and never disturbs that update.
bool CFUDlg::DiscoverDevice()
{
    const LONG result = m_device.Discover(&m_updateLock);
    if (result != DISCOVER_OK) {
        ReportFailure(DescribeDiscovery(m_device.LastDiscovery()));
    }
    const bool found = ShowDiscovered(result);
    m_updateLock.Release();
    return found;
}

bool CFUDlg::ShowDiscovered(LONG result)
{
    switch (result) {
    case DISCOVER_OK:
        // The window owns the target's adapter handle; the loader, which the worker drives,
        // keeps a copy of it (fw_loader.h).
        m_hDevice = g_CurrentNode.Handle;
        m_loader.SetHandle(m_hDevice);
        ShowDeviceInfo(true);
        GetDlgItem(IDC_UPDATE)->EnableWindow(TRUE);
        return true;
    case DISCOVER_NOT_FOUND:
        GetDlgItem(IDC_UPDATE)->EnableWindow(FALSE);
        ShowDeviceInfo(false);
        return true;
    case DISCOVER_NO_BUS:
    case DISCOVER_NOT_RESERVED:
        ShowMessage(IDS_REQUIREMENTS, MB_OK);
        PostMessage(WM_CLOSE);
        return false;
    case DISCOVER_IN_USE:
        ShowMessage(IDS_DEVICE_IN_USE, MB_OK);
        PostMessage(WM_CLOSE);
        return false;
    case DISCOVER_LOCK_FAILED:
    default:
        ShowMessage(IDS_COMM_ERROR, MB_OK);
        PostMessage(WM_CLOSE);
        return false;
    }
}

void CFUDlg::ShowDeviceInfo(bool withVersion)
{
    m_editModelName.SetWindowText(m_device.GetModelName().c_str());
    m_editNickname.SetWindowText(m_device.GetNickname().c_str());
    if (withVersion && m_device.FindImage(&m_imageDesc)) {
        CString version(FormatVersion(m_imageDesc.Major(), m_imageDesc.Minor()));
        m_editCurrentVersion.SetWindowText(version);
    } else {
        m_editCurrentVersion.SetWindowText("");
    }
}

void CFUDlg::OnRefreshClicked()
{
    if (m_hDevice != nullptr) {
        CloseHandle(m_hDevice);
        m_hDevice = nullptr;
    }
    DiscoverDevice();
    m_progress.SendMessage(PBM_SETPOS, 0);
    m_editStatus.SetWindowText("");
}

void CFUDlg::EnableControls(bool enable)
{
    GetDlgItem(IDC_UPDATE)->EnableWindow(enable ? TRUE : FALSE);
    GetDlgItem(IDC_REFRESH)->EnableWindow(enable ? TRUE : FALSE);
    GetDlgItem(IDCANCEL)->EnableWindow(enable ? TRUE : FALSE);
    GetSystemMenu(FALSE)->EnableMenuItem(SC_CLOSE,
                                         MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
}

void CFUDlg::OnPaint()
{
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    RECT rect;
    GetClientRect(&rect);
    int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
    int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CFUDlg::OnQueryDragIcon() { return m_hIcon; }

void CFUDlg::OnClose()
{
    if (m_bRetryPromptOpen) {
        // Waiting now would wait on the held worker: the close request answers the prompt
        // with Cancel instead, whose handling lets the worker go and closes the window again.
        EndOpenMessageBox(IDCANCEL);
        return;
    }
    if (StopWorkerAndWait()) {
        EnableControls(true);
    }
    LetGoOfDevice();
    CDialog::OnClose();
}

// Exit and Escape end the dialog through the cancel command, not through OnClose. A retry
// prompt answered with Cancel enables them before the worker has left its wait, so they wait
// for it too: the worker reads the window's flags until it returns.
void CFUDlg::OnCancel()
{
    if (m_bRetryPromptOpen) {
        EndOpenMessageBox(IDCANCEL);
        return;
    }
    StopWorkerAndWait();
    LetGoOfDevice();
    CDialog::OnCancel();
}

// False when no update was ever started.
bool CFUDlg::StopWorkerAndWait()
{
    if (m_pWorker == nullptr) {
        return false;
    }
    m_nStop = STOP_REQUESTED;
    // Bounded: the worker looks at m_nStop between blocks, in its command polls and in its
    // 100 ms wait.
    WaitForSingleObject(m_hWorkerThread, INFINITE);
    return true;
}

int CFUDlg::ShowMessage(UINT textId, UINT type)
{
    CString text;
    CString title;
    text.LoadString(textId);
    title.LoadString(IDS_APP_TITLE);
    return MessageBox(text, title, type);
}

void CFUDlg::SetStatusText(UINT textId)
{
    CString text;
    text.LoadString(textId);
    m_editStatus.SetWindowText(text);
}
