// The window's side of an update: the Update command, the flash-phase timer, the worker's
// notifications and the retry prompts.
#include <cstring>
#include <string>

#include "app/fu_diagnostics.h"
#include "app/fu_dlg.h"
#include "device/firmware_version.h"

namespace {

// What a worker runs when the window could not get a handle to wait for it with: it must not
// run the update, as the window could not know when it ends.
UINT NoUpdate(LPVOID) { return 0; }

}  // namespace

UpdateShared CFUDlg::GetUpdateShared()
{
    return {m_hWnd,          m_nStop,     m_nWorkerState, m_bProceed, m_bCancelled,
            m_nUploadLength, m_imageDesc, m_loader,       m_header};
}

void CFUDlg::OnUpdateClicked()
{
    if (!ReserveDevice()) {
        return;
    }
    if (!ConfirmVersion() || ShowMessage(IDS_UPDATE_WARNING, MB_OKCANCEL) != IDOK) {
        m_updateLock.Release();
        return;
    }
    EnableControls(false);
    if (!PrepareDevice()) {
        m_updateLock.Release();
        EnableControls(true);
        PostMessage(WM_CLOSE);
        return;
    }
    m_progress.SendMessage(PBM_SETRANGE32, 0, 0);
    m_progress.SendMessage(PBM_SETPOS, 0);
    if (!StartWorker()) {
        // No thread, no update: said as a communication failure, never left hanging.
        ReportFailure("the update could not start: no thread could be made for it");
        m_updateLock.Release();
        ShowMessage(IDS_COMM_ERROR, MB_OK);
        EnableControls(true);
        PostMessage(WM_CLOSE);
    }
}

// One updater per device: the device's update lock is taken when Update is pressed, before
// anything is asked or sent. Another updater holding it gets its box and nothing changes; a
// lock that cannot be had at all is a fatal condition, as any that keeps the update from
// starting.
bool CFUDlg::ReserveDevice()
{
    const int taken = m_updateLock.Take();
    if (taken != UPDATE_LOCK_TAKEN) {
        ReportFailure(DescribeUpdateLockRefusal(taken));
    }
    switch (taken) {
    case UPDATE_LOCK_TAKEN: return true;
    case UPDATE_LOCK_IN_USE: ShowMessage(IDS_DEVICE_IN_USE, MB_OK); return false;
    case UPDATE_LOCK_NO_DEVICE_ID:
        ShowMessage(IDS_COMM_ERROR, MB_OK);
        PostMessage(WM_CLOSE);
        return false;
    default:
        ShowMessage(IDS_REQUIREMENTS, MB_OK);
        PostMessage(WM_CLOSE);
        return false;
    }
}

// Held until the worker has ended: it writes to the device until it returns, which it does
// right after its last notification, so that this wait is short.
void CFUDlg::LetGoOfDevice()
{
    if (!m_updateLock.Held()) {
        return;
    }
    if (m_hWorkerThread != nullptr) {
        WaitForSingleObject(m_hWorkerThread, INFINITE);
    }
    m_updateLock.Release();
}

// Versions compare as (major, minor) pairs, major first: the texts are shown as they are, but
// "1.100" (minor 100) is newer than "1.99".
bool CFUDlg::ConfirmVersion()
{
    CString deviceText;
    m_editCurrentVersion.GetWindowText(deviceText);
    if (deviceText.IsEmpty()) {
        return true;
    }
    // The texts were made from these numbers: the device's descriptor and the file's header.
    if (DeviceVersionIsOlder(m_imageDesc, ReadImageVersion(m_header))) {
        return true;
    }
    return ShowMessage(IDS_ALREADY_UPDATED, MB_YESNO) == IDYES;
}

bool CFUDlg::PrepareDevice()
{
    if (m_device.PrepareForUpdate()) {
        return true;
    }
    ReportFailure(DescribePreparation(m_device.LastVendorFailure()));
    ShowMessage(IDS_COMM_ERROR, MB_OK);
    return false;
}

bool CFUDlg::StartWorker()
{
    if (m_hWorkerThread != nullptr) {
        CloseHandle(m_hWorkerThread);  // the previous update's worker, ended
        m_hWorkerThread = nullptr;
    }
    // Started held, so that the window has its own handle before the self-deleting thread
    // object can go away; then let go at once.
    CWinThread* worker = AfxBeginThread(&UpdateWorkerProc, static_cast<CUpdateHost*>(this),
                                        THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (worker == nullptr) {
        return false;
    }
    HANDLE watched = DuplicateThreadHandle(worker->m_hThread);
    if (watched == nullptr) {
        // Let go so that it ends and deletes itself, with nothing to do: as if it never started.
        worker->m_pfnThreadProc = &NoUpdate;
        worker->m_pThreadParams = nullptr;
        worker->ResumeThread();
        return false;
    }
    m_hWorkerThread = watched;
    m_pWorker = worker;
    ::ResumeThread(m_hWorkerThread);
    return true;
}

void CFUDlg::StartPhaseTimer() { SetTimer(TIMER_PROGRESS, TIMER_PROGRESS_PERIOD_MS, nullptr); }
void CFUDlg::StopPhaseTimer() { KillTimer(TIMER_PROGRESS); }

void CFUDlg::OnTimer(UINT_PTR idEvent)
{
    if (idEvent == TIMER_PROGRESS) {
        if (m_nTimerPos < TIMER_PROGRESS_CEILING) {
            m_nTimerPos += TIMER_PROGRESS_STEP;
        }
        m_progress.SendMessage(PBM_SETPOS, static_cast<WPARAM>(m_nTimerPos));
    }
    CDialog::OnTimer(idEvent);
}

// The worker has given up: the status line and the message say why, then the window closes.
// When the controls come back differs by failure (FAIL_CONTROLS_*).
void CFUDlg::FailAndClose(UINT statusId, UINT messageId, FailControls controls)
{
    LetGoOfDevice();  // the worker ends right after a failure it reports
    if (controls == FAIL_CONTROLS_ENABLED_FIRST) {
        EnableControls(true);
    }
    m_nWorkerState = WORKER_FAILED;
    SetStatusText(statusId);
    ShowMessage(messageId, MB_OK);
    if (controls == FAIL_CONTROLS_ENABLED_AFTER_MESSAGE) {
        EnableControls(true);
    }
    m_progress.SendMessage(PBM_SETPOS, 0);
    PostMessage(WM_CLOSE);
}

LRESULT CFUDlg::OnFuUpload(WPARAM wParam, LPARAM lParam)
{
    switch (lParam) {
    case UPLOAD_PROGRESS: m_progress.SendMessage(PBM_SETPOS, wParam); break;
    case UPLOAD_STARTED:
        SetStatusText(IDS_STATUS_UPLOADING);
        m_progress.SendMessage(PBM_SETRANGE32, 0, m_nUploadLength.load());
        m_progress.SendMessage(PBM_SETPOS, 0);
        break;
    case UPLOAD_FAILED:
        ReportFailure(DescribeWorkerFailure(WM_FU_UPLOAD, lParam));
        FailAndClose(IDS_STATUS_UPLOAD_ERROR, IDS_UPLOAD_ERROR, FAIL_CONTROLS_ENABLED_FIRST);
        break;
    case UPLOAD_COMM_ERROR:
        ReportFailure(DescribeWorkerFailure(WM_FU_UPLOAD, lParam));
        FailAndClose(IDS_STATUS_COMM_ERROR, IDS_COMM_ERROR, FAIL_CONTROLS_ENABLED_AFTER_MESSAGE);
        break;
    case UPLOAD_SUM_ERROR:
        ReportFailure(DescribeWorkerFailure(WM_FU_UPLOAD, lParam));
        FailAndClose(IDS_STATUS_CHECKSUM_ERROR, IDS_UPLOAD_ERROR, FAIL_CONTROLS_LEFT_TO_CLOSE);
        break;
    default: break;
    }
    return 0;
}

LRESULT CFUDlg::OnFuRomInit(WPARAM, LPARAM lParam)
{
    switch (lParam) {
    case PHASE_STARTED:
        StopPhaseTimer();
        m_progress.SendMessage(PBM_SETRANGE32, 0, FLASH_PHASE_RANGE);
        SetStatusText(IDS_STATUS_ROM_INIT);
        m_progress.SendMessage(PBM_SETPOS, 0);
        m_nTimerPos = 0;
        StartPhaseTimer();
        break;
    case PHASE_FAILED:
        ReportFailure(DescribeWorkerFailure(WM_FU_ROM_INIT, lParam));
        RetryPrompt(IDS_ROM_INIT_RETRY);
        break;
    case PHASE_DONE:
        StopPhaseTimer();
        m_progress.SendMessage(PBM_SETPOS, FLASH_PHASE_RANGE);
        break;
    default: break;
    }
    return 0;
}

LRESULT CFUDlg::OnFuRomUpdate(WPARAM, LPARAM lParam)
{
    switch (lParam) {
    case PHASE_STARTED:
        // The position stays until the first tick sets 500.
        m_progress.SendMessage(PBM_SETRANGE32, 0, FLASH_PHASE_RANGE);
        SetStatusText(IDS_STATUS_ROM_UPDATE);
        m_nTimerPos = 0;
        StartPhaseTimer();
        break;
    case PHASE_FAILED:
        ReportFailure(DescribeWorkerFailure(WM_FU_ROM_UPDATE, lParam));
        RetryPrompt(IDS_ROM_UPDATE_RETRY);
        break;
    case PHASE_DONE:
        StopPhaseTimer();
        m_progress.SendMessage(PBM_SETPOS, FLASH_PHASE_RANGE);
        EnableControls(true);
        SetStatusText(IDS_STATUS_COMPLETED);
        LetGoOfDevice();  // the worker ends right after this notification
        ShowMessage(IDS_UPDATE_COMPLETED, MB_OK);
        m_nWorkerState = WORKER_IDLE;
        break;
    default: break;
    }
    return 0;
}

// The worker waits for the answer in its 100 ms poll; it is held for as long as the prompt is
// open, and a close request meanwhile is taken as Cancel (OnClose).
void CFUDlg::RetryPrompt(UINT textId)
{
    ::SuspendThread(m_hWorkerThread);
    StopPhaseTimer();
    m_bRetryPromptOpen = true;
    int answer = ShowMessage(textId, MB_OKCANCEL);
    m_bRetryPromptOpen = false;
    if (answer == IDOK) {
        m_bProceed = 1;
        m_progress.SendMessage(PBM_SETPOS, 0);
        m_nTimerPos = 0;
        ::ResumeThread(m_hWorkerThread);
        return;
    }
    EnableControls(true);
    m_nWorkerState = WORKER_FAILED;
    m_bCancelled = 1;
    ::ResumeThread(m_hWorkerThread);
    PostMessage(WM_CLOSE);
}
