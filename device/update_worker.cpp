// The update worker: upload, sum check, then the flash phases with their retries.
#include "device/update_worker.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win32/kernel.h"

namespace {

// The image the worker flashes: read once, checked, and uploaded from memory, so that the
// device receives exactly the bytes that passed the checks.
struct CheckedImage {
    std::vector<BYTE> bytes;
    bool valid = false;
};

class Worker {
public:
    explicit Worker(const UpdateShared& shared) : m_s(shared) {}

    void Run()
    {
        DWORD uploaded = 0;
        if (!Upload(uploaded) || !CheckSum(uploaded)) {
            return;
        }
        if (StopRequested()) {
            return;
        }
        Flash(uploaded);
    }

private:
    bool StopRequested() const { return m_s.stop.load() == STOP_REQUESTED; }

    void Post(UINT message, LPARAM code, WPARAM wParam = 0) const
    {
        PostMessageA(m_s.window, message, wParam, code);
    }

    // Opens the file (existing, shared with nobody), announces the upload with its length,
    // then reads and checks the whole file: size cap, marker, the header the window checked,
    // and the byte sum. No memory for the file's bytes fails the upload like a failed read.
    CheckedImage OpenAndCheck()
    {
        CheckedImage image;
        CImageFile file;
        if (!file.Open(m_s.imagePath)) {
            Post(WM_FU_UPLOAD, UPLOAD_FAILED);
            return image;
        }
        DWORD size = file.TakeSize();
        m_s.uploadLength = static_cast<LONG>(size - 1);
        Post(WM_FU_UPLOAD, UPLOAD_STARTED);
        m_s.workerState = WORKER_RUNNING;
        if (file.SizeCheck() != ImageCheck::Ok) {
            file.Close();
            Post(WM_FU_UPLOAD, UPLOAD_FAILED);
            return image;
        }
        ImageCheck read = file.ReadWhole(image.bytes);
        file.Close();
        BYTE header[IMAGE_HEADER_SIZE];
        if (read != ImageCheck::Ok || image.bytes.size() != size ||
            CheckImageBytes(image.bytes, IMAGE_MARKER, header) != ImageCheck::Ok ||
            std::memcmp(header, m_s.checkedHeader, IMAGE_HEADER_SIZE) != 0) {
            Post(WM_FU_UPLOAD, UPLOAD_FAILED);
            return image;
        }
        image.valid = true;
        return image;
    }

    // Uploads all but the last byte in blocks of UPLOAD_BLOCK_MAX_DATA; false when the worker
    // has ended.
    bool Upload(DWORD& offset)
    {
        CheckedImage image = OpenAndCheck();
        if (!image.valid) {
            return false;
        }
        const DWORD total = static_cast<DWORD>(image.bytes.size()) - 1;  // the last byte stays
        offset = 0;
        m_sum = 0;
        UploadBlockRecord block{};
        while (offset < total) {
            if (StopRequested()) {
                m_s.workerState = WORKER_IDLE;
                return false;
            }
            DWORD length = std::min<DWORD>(total - offset, UPLOAD_BLOCK_MAX_DATA);
            block.offset = offset;
            block.length = length;
            std::memcpy(block.data, image.bytes.data() + offset, length);
            DWORD status = 0;
            if (m_s.loader.UploadBlock(status, block) != LOADER_OK) {
                Post(WM_FU_UPLOAD, UPLOAD_FAILED);
                return false;
            }
            for (DWORD i = 0; i < length; ++i) {
                m_sum += block.data[i];
            }
            offset += length;
            Post(WM_FU_UPLOAD, UPLOAD_PROGRESS, offset);
        }
        return true;
    }

    bool CheckSum(DWORD uploaded)
    {
        DWORD status = 0;
        DWORD deviceSum = 0;
        if (m_s.loader.ReadUploadSum(status, uploaded, &deviceSum) != LOADER_OK) {
            Post(WM_FU_UPLOAD, UPLOAD_COMM_ERROR);
            return false;
        }
        if (deviceSum != m_sum) {
            Post(WM_FU_UPLOAD, UPLOAD_SUM_ERROR);
            return false;
        }
        return true;
    }

    // Waits for leave to run a flash attempt; false when the worker is to end.
    bool WaitForProceed()
    {
        if (m_s.proceed.load() != 0) {
            return true;
        }
        // Ends by the window's answer: proceed, cancel, or a stop when the window closes.
        do {
            Sleep(PROCEED_POLL_MS);
            if (StopRequested() || m_s.cancelled.load() != 0) {
                return false;
            }
        } while (m_s.proceed.load() == 0);
        return true;
    }

    enum class Phase { Done, Failed, Stopped };

    // A failed attempt may still have deleted the image (its status read failed, say): a look
    // at the descriptors that finds "dice" gone counts the delete as done.
    Phase DeletePhase()
    {
        Post(WM_FU_ROM_INIT, PHASE_STARTED);
        for (int attempt = 0; attempt < FLASH_ATTEMPTS; ++attempt) {
            if (attempt > 0) {
                Sleep(FLASH_RETRY_PAUSE_MS);
            }
            DWORD status = 0;
            int result = m_s.loader.DeleteImage(status, LOADER_IMAGE_NAME, &m_s.stop);
            if (StopRequested()) {
                return Phase::Stopped;
            }
            if (result != LOADER_OK && m_s.loader.LookForImage() == CFwLoader::ImageLook::Absent) {
                result = LOADER_OK;
            }
            if (StopRequested()) {
                return Phase::Stopped;
            }
            if (result == LOADER_OK) {
                m_deleted = true;
                Post(WM_FU_ROM_INIT, PHASE_DONE);
                return Phase::Done;
            }
        }
        m_s.proceed = 0;
        Post(WM_FU_ROM_INIT, PHASE_FAILED);
        return Phase::Failed;
    }

    Phase CreatePhase(DWORD length)
    {
        Post(WM_FU_ROM_UPDATE, PHASE_STARTED);
        int result = LOADER_IO_ERROR;
        // Unlike the delete loop, no stop check between attempts: a stop makes the running create
        // return LOADER_OK at its next poll, which ends the loop, and the check below tells that
        // apart from a real success.
        for (int attempt = 0; attempt < FLASH_ATTEMPTS && result != LOADER_OK; ++attempt) {
            if (attempt > 0) {
                Sleep(FLASH_RETRY_PAUSE_MS);
            }
            DWORD status = 0;
            result = m_s.loader.CreateImage(status, length, CREATE_FIRST_VALUE, CREATE_SECOND_VALUE,
                                            LOADER_IMAGE_NAME, &m_s.stop);
        }
        if (StopRequested()) {
            return Phase::Stopped;
        }
        if (result == LOADER_OK) {
            Post(WM_FU_ROM_UPDATE, PHASE_DONE);
            return Phase::Done;
        }
        m_s.proceed = 0;
        Post(WM_FU_ROM_UPDATE, PHASE_FAILED);
        return Phase::Failed;
    }

    // One flash attempt per pass; a failed phase goes back to waiting for the user's answer,
    // which the user may give any number of times. Once "dice" is deleted, a pass skips the
    // delete phase and posts nothing of it, as for a device that held no "dice".
    void Flash(DWORD length)
    {
        for (;;) {
            if (!WaitForProceed()) {
                return;
            }
            if (DescriptorNamesFlashImage(m_s.imageDesc) && !m_deleted) {
                Phase deleted = DeletePhase();
                if (deleted == Phase::Stopped) {
                    return;
                }
                if (deleted == Phase::Failed) {
                    continue;
                }
            }
            if (CreatePhase(length) != Phase::Failed) {
                return;
            }
        }
    }

    const UpdateShared& m_s;
    DWORD m_sum = 0;         // 32-bit running byte sum, wrapping
    bool m_deleted = false;  // "dice" is deleted: this update's retries go straight to the create
};

}  // namespace

UINT UpdateWorkerProc(LPVOID parameter)
{
    auto* host = static_cast<CUpdateHost*>(parameter);
    UpdateShared shared = host->GetUpdateShared();
    Worker(shared).Run();
    return 0;
}
