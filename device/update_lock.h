// One updater per device: the lock an updater holds on its target device while it writes to
// it, so that another updater on the same machine (another window, another program of the
// tool) cannot write to the same device meanwhile. It is the platform's named mutex, named by
// the device's unique ID; it never outlives the process that holds it.
#pragma once

#include <string>

#include "platform/win32/win_types.h"

enum UpdateLockResult : int {
    UPDATE_LOCK_TAKEN = 0,
    UPDATE_LOCK_IN_USE = 1,        // another updater holds the device
    UPDATE_LOCK_UNAVAILABLE = 2,   // the lock could not be made (the reason is on standard error)
    UPDATE_LOCK_NO_DEVICE_ID = 3,  // the device's unique ID could not be read to name it
};

// "update-" and the EUI-64 in 16 upper-case hexadecimal digits: named by what tells devices
// apart for good, not by a node number or an adapter, which a bus reset changes, and the same
// for every program of the tool.
constexpr char UPDATE_LOCK_NAME_PREFIX[] = "update-";
constexpr DWORD UPDATE_LOCK_NAME_SIZE = sizeof(UPDATE_LOCK_NAME_PREFIX) - 1 + 16 + 1;

// The lock of the device in g_CurrentNode, held by the thread that took it until it lets go.
class CUpdateLock {
public:
    CUpdateLock() = default;
    ~CUpdateLock();
    CUpdateLock(const CUpdateLock&) = delete;
    CUpdateLock& operator=(const CUpdateLock&) = delete;

    // Takes the lock of the device that g_CurrentNode names, letting go of one held before. The
    // device's unique ID is the one its node was listed with, or, where the listing could not
    // read it, read again from the device's bus information block.
    int Take();
    // Lets go of the lock, if held; on the thread that took it.
    void Release();
    bool Held() const { return m_hMutex != nullptr; }

private:
    HANDLE m_hMutex = nullptr;
};

// The lock's name for a device.
void UpdateLockName(ULONGLONG uniqueId, char (&name)[UPDATE_LOCK_NAME_SIZE]);

// Why a lock was not taken, for the line on standard error; empty for UPDATE_LOCK_TAKEN.
std::string DescribeUpdateLockRefusal(int result);
