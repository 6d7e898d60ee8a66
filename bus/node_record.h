// The description of one listed node, and the process-wide record of the node that every
// transport call addresses.
#pragma once

#include "platform/win32/bus_driver.h"
#include "platform/win32/win_types.h"

// A node's 64-bit unique ID (EUI-64), low half first. When the ID could not be read, the low
// half holds a status (a NODE_STATUS_ value or a system error code) and the high half is 0.
struct UniqueId64 {
    DWORD Low = 0;
    DWORD High = 0;

    constexpr ULONGLONG Value() const { return (static_cast<ULONGLONG>(High) << 32) | Low; }
    static constexpr UniqueId64 FromValue(ULONGLONG value)
    {
        return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
    }
    static constexpr UniqueId64 FromStatus(DWORD status) { return {status, 0}; }
    bool operator==(const UniqueId64&) const = default;
};

// One node of one bus of one adapter, as the enumeration lists it.
struct NodeRecord {
    HANDLE Handle = nullptr;  // the adapter's open interface; not owned by the record
    WORD BusID = 0;           // always LOCAL_BUS_ID
    DWORD Gene = 0;           // generation of the topology map the node was listed from
    UniqueId64 UniqueID;
    BYTE IsLocal = 0;  // the node is the adapter itself
    WORD NodeID = 0;   // node number 0 to 62; only its low 6 bits enter an address
};

// The current target. Written only by discovery on the window's thread; every transport call
// reads its BusID, NodeID and Gene once at its start.
extern NodeRecord g_CurrentNode;
