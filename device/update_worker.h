// The update worker: uploads the image file into the device in 512-byte blocks, checks the
// device's sum, then deletes and creates the flash image "dice", and tells the window of every
// step by posting notifications. It never sends a message and never waits on the window.
#pragma once

#include <atomic>
#include <string>

#include "device/fw_loader.h"
#include "device/image_descriptor.h"
#include "image/image_file.h"
#include "platform/ui/win_user.h"

// Notifications, posted to the window; lParam carries the code.
constexpr UINT WM_FU_UPLOAD = WM_APP;
constexpr UINT WM_FU_ROM_INIT = WM_APP + 1;
constexpr UINT WM_FU_ROM_UPDATE = WM_APP + 2;

enum UpdateCode : LPARAM {
    UPLOAD_PROGRESS = 0,  // wParam: bytes uploaded so far
    UPLOAD_STARTED = 1,
    UPLOAD_FAILED = 2,
    UPLOAD_COMM_ERROR = 3,
    UPLOAD_SUM_ERROR = 4,
    PHASE_STARTED = 0,
    PHASE_FAILED = 5,
    PHASE_DONE = 6,
};

inline constexpr LONG STOP_REQUESTED = LOADER_STOP_REQUESTED;  // m_nStop
inline constexpr LONG WORKER_IDLE = 0;                         // m_nWorkerState
inline constexpr LONG WORKER_RUNNING = 1;
inline constexpr LONG WORKER_FAILED = 255;

inline constexpr DWORD CREATE_FIRST_VALUE = 0x00030000;
inline constexpr DWORD CREATE_SECOND_VALUE = 0x00030040;
inline constexpr int FLASH_ATTEMPTS = 5;
inline constexpr DWORD FLASH_RETRY_PAUSE_MS = 500;
inline constexpr DWORD PROCEED_POLL_MS = 100;

// What the worker shares with the window that starts it. The window owns all of it and
// outlives the worker.
struct UpdateShared {
    HWND window;
    std::atomic<LONG>& stop;             // m_nStop
    std::atomic<LONG>& workerState;      // m_nWorkerState
    std::atomic<BYTE>& proceed;          // m_bProceed
    std::atomic<BYTE>& cancelled;        // m_bCancelled
    std::atomic<LONG>& uploadLength;     // m_nUploadLength
    const ImageDescriptor& imageDesc;    // m_imageDesc
    CFwLoader& loader;                   // m_loader
    const BYTE* checkedHeader;           // m_header: the header checked when the window opened
    LPCSTR imagePath = IMAGE_FILE_NAME;  // the file that was checked, which the worker uploads
};

// The face a window shows the worker; the worker's parameter points to it.
class CUpdateHost {
public:
    virtual UpdateShared GetUpdateShared() = 0;

protected:
    ~CUpdateHost() = default;
};

// The thread procedure; its parameter is a CUpdateHost*. Returns 0 in every case.
UINT UpdateWorkerProc(LPVOID parameter);

// Why the worker's notification tells of a failure, in one line's words without the program's
// name: the line every front end writes on standard error. Empty for a notification that tells
// of no failure.
std::string DescribeWorkerFailure(UINT message, LPARAM code);
