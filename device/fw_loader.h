// The client of the device's firmware loader. (Placeholder until the loader commands exist.)
#pragma once

#include "device/image_descriptor.h"
#include "platform/win32/win_types.h"

class CFwLoader {
public:
    DWORD SetHandle(HANDLE adapter)
    {
        m_hAdapter = adapter;
        return 0;
    }

protected:
    HANDLE m_hAdapter = nullptr;
    DWORD m_dwCommand = 0;
    DWORD m_dwStatus = 0;
};
