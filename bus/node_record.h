// One listed node, and the process-wide record of the node every transport call addresses.
// (Placeholder until the bus layer exists.)
#pragma once

#include "platform/win32/win_types.h"

struct NodeRecord {
    HANDLE Handle = nullptr;
    WORD BusID = 0;
    DWORD Gene = 0;
    DWORD UniqueIDLow = 0;
    DWORD UniqueIDHigh = 0;
    BYTE IsLocal = 0;
    WORD NodeID = 0;
};

extern NodeRecord g_CurrentNode;
