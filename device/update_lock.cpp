// The lock an updater holds on its device: the platform's named mutex, taken without waiting.
#include "device/update_lock.h"

#include <cstdio>

#include "bus/bus_requests.h"
#include "bus/node_record.h"
#include "platform/win32/kernel.h"

namespace {

// The target's EUI-64: as listed, or read again where the listing put a status in its place
// (the high half 0); false when that read fails too.
bool TargetUniqueId(ULONGLONG& uniqueId)
{
    if (g_CurrentNode.UniqueID.High != 0) {
        uniqueId = g_CurrentNode.UniqueID.Value();
        return true;
    }
    return ReadUniqueID(g_CurrentNode.Handle, g_CurrentNode.NodeID, g_CurrentNode.BusID,
                        &uniqueId) == ERROR_SUCCESS;
}

}  // namespace

void UpdateLockName(ULONGLONG uniqueId, char (&name)[UPDATE_LOCK_NAME_SIZE])
{
    std::snprintf(name, sizeof name, "%s%016llX", UPDATE_LOCK_NAME_PREFIX,
                  static_cast<unsigned long long>(uniqueId));
}

std::string DescribeUpdateLockRefusal(int result)
{
    switch (result) {
    case UPDATE_LOCK_IN_USE:
        return "another updater is writing to the device; nothing was written to it";
    case UPDATE_LOCK_UNAVAILABLE:
        return "the device's update lock could not be made; nothing was written to it";
    case UPDATE_LOCK_NO_DEVICE_ID:
        return "the device's unique ID could not be read to name its update lock";
    default: return "";
    }
}

CUpdateLock::~CUpdateLock() { Release(); }

int CUpdateLock::Take()
{
    Release();
    ULONGLONG uniqueId = 0;
    if (!TargetUniqueId(uniqueId)) {
        return UPDATE_LOCK_NO_DEVICE_ID;
    }
    char name[UPDATE_LOCK_NAME_SIZE];
    UpdateLockName(uniqueId, name);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) {
        return UPDATE_LOCK_UNAVAILABLE;
    }
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0) {
        CloseHandle(mutex);
        return waited == WAIT_TIMEOUT ? UPDATE_LOCK_IN_USE : UPDATE_LOCK_UNAVAILABLE;
    }
    m_hMutex = mutex;
    return UPDATE_LOCK_TAKEN;
}

void CUpdateLock::Release()
{
    if (m_hMutex == nullptr) {
        return;
    }
    ReleaseMutex(m_hMutex);
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
}
