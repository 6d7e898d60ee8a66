// The client of the device's firmware loader. (Placeholder until the loader commands exist:
// every command fails with LOADER_IO_ERROR.)
#pragma once

#include <atomic>

#include "device/image_descriptor.h"
#include "platform/win32/win_types.h"

enum LoaderResult : int {
    LOADER_OK = 0,
    LOADER_TIMEOUT = 1,
    LOADER_IO_ERROR = 2,
    LOADER_BUSY = 3,
    LOADER_DEVICE_ERROR = 4,
    LOADER_NAME_TOO_LONG = 5,
};

constexpr DWORD UPLOAD_BLOCK_MAX_DATA = 512;

struct UploadBlockRecord {
    DWORD offset;
    DWORD length;
    BYTE data[UPLOAD_BLOCK_MAX_DATA];
};

using LoaderStopCell = const std::atomic<LONG>*;

class CFwLoader {
public:
    DWORD SetHandle(HANDLE adapter)
    {
        m_hAdapter = adapter;
        return 0;
    }
    int ExecuteLoaderCommand(DWORD&, DWORD, DWORD, LoaderStopCell) { return LOADER_IO_ERROR; }
    int ReadImageDescriptor(DWORD&, DWORD, ImageDescriptor*) { return LOADER_IO_ERROR; }
    int DeleteImage(DWORD&, const char*, LoaderStopCell) { return LOADER_IO_ERROR; }
    int CreateImage(DWORD&, DWORD, DWORD, DWORD, const char*, LoaderStopCell) { return LOADER_IO_ERROR; }
    int UploadBlock(DWORD&, const UploadBlockRecord&) { return LOADER_IO_ERROR; }
    int ReadUploadSum(DWORD&, DWORD, DWORD*) { return LOADER_IO_ERROR; }
    bool FindImage(ImageDescriptor*) { return false; }

protected:
    HANDLE m_hAdapter = nullptr;
    DWORD m_dwCommand = 0;
    DWORD m_dwStatus = 0;
};
