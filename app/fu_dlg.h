// The main window: device identity, file version, status line, progress bar and the Update,
// Refresh and Exit buttons. It also holds the state that an update shares with the worker.
#pragma once

#include <atomic>

#include "device/fw_device.h"
#include "device/fw_loader.h"
#include "device/image_descriptor.h"
#include "device/update_lock.h"
#include "device/update_worker.h"
#include "image/image_file.h"
#include "platform/ui/afxwin.h"
#include "res/resource.h"

// The flash-phase timer: every TIMER_PROGRESS_PERIOD_MS the bar steps by TIMER_PROGRESS_STEP up
// to TIMER_PROGRESS_CEILING, of a range of FLASH_PHASE_RANGE.
constexpr UINT_PTR TIMER_PROGRESS = 1;
constexpr UINT TIMER_PROGRESS_PERIOD_MS = 500;
constexpr LONG TIMER_PROGRESS_STEP = 500;
constexpr LONG TIMER_PROGRESS_CEILING = 20000;
constexpr LONG FLASH_PHASE_RANGE = 25000;

class CFUDlg : public CDialog, public CUpdateHost {
public:
    explicit CFUDlg(CWnd* parent = nullptr);
    ~CFUDlg() override;

    // Shared with the update worker; each is written by one side and polled by the other.
    std::atomic<LONG> m_nStop{0};         // 255: stop requested (set only when closing)
    std::atomic<LONG> m_nWorkerState{0};  // 0 idle, 1 running, 255 failed or cancelled
    std::atomic<BYTE> m_bProceed{1};      // the worker may run (or re-run) the flash phases
    std::atomic<BYTE> m_bCancelled{0};    // the user declined a retry
    CProgressCtrl m_progress;
    CFwLoader m_loader;
    HICON m_hIcon = nullptr;
    HICON m_hIconSmall = nullptr;
    std::atomic<LONG> m_nUploadLength{0};  // image file size - 1, written by the worker
    LONG m_nTimerPos = 0;
    CWinThread* m_pWorker = nullptr;   // self-deleting: only its presence is looked at
    HANDLE m_hWorkerThread = nullptr;  // the window's own handle to that thread
    HANDLE m_hDevice = nullptr;
    BYTE m_header[IMAGE_HEADER_SIZE];
    CString m_strMarker;
    CEdit m_editModelName;
    CEdit m_editNickname;
    CEdit m_editFileVersion;
    CEdit m_editCurrentVersion;
    CEdit m_editStatus;
    CFwDevice m_device;
    ImageDescriptor m_imageDesc;
    // The device's update lock, held while this window writes to the device: during discovery
    // and from Update until the worker has ended.
    CUpdateLock m_updateLock;

    // Image file checks; each opens, reads and closes the file itself. A verdict, when asked
    // for, receives why a check failed.
    bool LoadImageFile(LPCSTR path);
    HRESULT ReadImageHeader(LPCSTR path, ImageFileVerdict* why = nullptr);
    bool VerifyImageChecksum(LPCSTR path, ImageFileVerdict* why = nullptr);

    void EnableControls(bool enable);
    void ShowDeviceInfo(bool withVersion);
    bool DiscoverDevice();
    bool ShowDiscovered(LONG result);

    // The update command.
    bool ConfirmVersion();
    bool PrepareDevice();

    UpdateShared GetUpdateShared() override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;

    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnClose();
    afx_msg void OnTimer(UINT_PTR idEvent);
    afx_msg void OnRefreshClicked();
    afx_msg void OnUpdateClicked();
    afx_msg LRESULT OnFuUpload(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnFuRomInit(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnFuRomUpdate(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    // When a failed update enables the controls again: before its message, so that the user
    // can act while it shows; after the message; or not at all, left to the close that follows.
    enum FailControls {
        FAIL_CONTROLS_ENABLED_FIRST,
        FAIL_CONTROLS_ENABLED_AFTER_MESSAGE,
        FAIL_CONTROLS_LEFT_TO_CLOSE,
    };

    // A message box owned by this window with string 150 as its title.
    int ShowMessage(UINT textId, UINT type);
    void SetStatusText(UINT textId);
    bool StartWorker();
    bool StopWorkerAndWait();
    bool ReserveDevice();
    void LetGoOfDevice();
    void StartPhaseTimer();
    void StopPhaseTimer();
    void RetryPrompt(UINT textId);
    void FailAndClose(UINT statusId, UINT messageId, FailControls controls);

    bool m_bRetryPromptOpen = false;  // the worker is held while this is true
};
