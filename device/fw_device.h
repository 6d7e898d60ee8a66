// The target device: discovery, identity texts and the vendor settings block. (Placeholder
// until discovery exists: no device is ever found.)
#pragma once

#include <string>

#include "device/fw_loader.h"

enum DiscoverResult : LONG {
    DISCOVER_OK = 0,
    DISCOVER_NO_BUS = 1,
    DISCOVER_NOT_FOUND = 2,
    DISCOVER_LOCK_FAILED = 3,
};

class CFwDevice : public CFwLoader {
public:
    LONG Discover()
    {
        m_strModelName.clear();
        m_strNickname.clear();
        return DISCOVER_NOT_FOUND;
    }
    std::string GetModelName() const { return m_strModelName; }
    std::string GetNickname() const { return m_strNickname; }
    bool PrepareForUpdate() { return false; }

private:
    std::string m_strModelName;
    std::string m_strNickname;
    DWORD m_dwVendorBlock = 0;
    DWORD m_dwModelId = 0;
    DWORD m_dwVendorId = 0;
};
