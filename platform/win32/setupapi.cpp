// SetupDi* on top of the device-interface backends: a device information set is a snapshot of
// the device paths that the registered backends listed when it was taken.
#include "platform/win32/setupapi.h"

#include <cstring>
#include <new>

#include "platform/win32/device_backends.h"
#include "platform/win32/kernel.h"

namespace platform {
namespace {

// Queries for one interface class are answered from a fixed list of device paths, so the numbering
// holds while devices come and go. Taking a set asks the backends once and puts the result behind
// a handle. Enumeration turns an index into a record, the detail call turns that record back into
// a path, and destroying the set unregisters the handle. Notes gathered along with the paths stay
// in the same object for ListingNotesOf.
class DeviceInfoSet : public KernelObject {
public:
    static constexpr ObjectKind KIND = ObjectKind::DeviceInfoSet;
    DeviceInfoSet(const GUID& classGuid, std::vector<std::string> paths,
                  std::vector<std::string> notes)
        : KernelObject(KIND),
          m_classGuid(classGuid),
          m_paths(std::move(paths)),
          m_notes(std::move(notes))
    {}
    const GUID& ClassGuid() const { return m_classGuid; }
    const std::vector<std::string>& Paths() const { return m_paths; }
    const std::vector<std::string>& Notes() const { return m_notes; }

private:
    GUID m_classGuid;
    std::vector<std::string> m_paths;
    std::vector<std::string> m_notes;
};

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The member index is kept in Reserved as index + 1, so that a record the platform did not
// fill (Reserved 0) is refused.
const std::string* PathOfMember(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA& data)
{
    // With three paths, Reserved 1 to 3 pass and 4 is refused, which keeps the subtraction below
    // inside the vector.
    if (data.Reserved == 0 || data.Reserved > set.Paths().size()) {
        return nullptr;
    }
    // Points into the set's own vector, so the result is usable only while the set is alive.
    return &set.Paths()[data.Reserved - 1];
}

}  // namespace
}  // namespace platform

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR /*enumerator*/, void* /*parent*/,
                              DWORD flags)
{
    if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        std::vector<std::string> notes;
        std::vector<std::string> paths = platform::ListAndObserveInterfaces(*classGuid, &notes);
        auto set = std::make_shared<platform::DeviceInfoSet>(*classGuid, std::move(paths),
                                                             std::move(notes));
        return platform::HandleForNewObject(std::move(set));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* /*deviceInfo*/,
                                 const GUID* classGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* data)
{
    auto object = platform::LookUpHandleAs<platform::DeviceInfoSet>(set);
    if (!object) {
        return FALSE;
    }
    if (classGuid == nullptr || data == nullptr) {
        return platform::Fail(ERROR_INVALID_PARAMETER);
    }
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return platform::Fail(ERROR_INVALID_USER_BUFFER);
    }
    // A set holds the interfaces of the one class it was taken for.
    if (!(*classGuid == object->ClassGuid()) || memberIndex >= object->Paths().size()) {
        // A class other than the set's own gets the same answer as an index past the end: in a set
        // of three, index 3 stops a loop that counts up from 0.
        return platform::Fail(ERROR_NO_MORE_ITEMS);
    }
    data->InterfaceClassGuid = object->ClassGuid();
    data->Flags = SPINT_ACTIVE;
    // Index 0 is stored as 1 and index 2 as 3; PathOfMember takes the 1 off again.
    data->Reserved = static_cast<UINT_PTR>(memberIndex) + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      LPDWORD requiredSize, SP_DEVINFO_DATA* /*deviceInfo*/)
{
    auto object = platform::LookUpHandleAs<platform::DeviceInfoSet>(set);
    if (!object) {
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return platform::Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string* path = platform::PathOfMember(*object, *data);
    if (path == nullptr) {
        return platform::Fail(ERROR_INVALID_PARAMETER);
    }
    // Offset, characters and terminating NUL: with the path at offset 4, "/dev/fw0" needs 4 + 8 +
    // 1 = 13 bytes. The record's sizeof would not do, as it covers one character of the path plus
    // padding.
    const std::size_t needed = DEVICE_INTERFACE_DETAIL_PATH_OFFSET + path->size() + 1;
    if (needed > 0xFFFFFFFFu) {
        return platform::Fail(ERROR_INVALID_PARAMETER);
    }
    // Stored before the buffer is judged, so a caller whose record is missing or too small still
    // learns the size to allocate.
    if (requiredSize != nullptr) {
        *requiredSize = static_cast<DWORD>(needed);
    }
    if (detail == nullptr) {
        // No record with size 0 is the size query; no record with any other size contradicts
        // itself and gets a different error.
        return platform::Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER
                                              : ERROR_INVALID_USER_BUFFER);
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return platform::Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (detailSize < needed) {
        return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The path runs on past the declared one-character array into the caller's buffer.
    auto* pathField = reinterpret_cast<char*>(detail) + DEVICE_INTERFACE_DETAIL_PATH_OFFSET;
    std::memcpy(pathField, path->c_str(), path->size() + 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    // Looking the handle up as a set first keeps a handle to another kind of object from being
    // unregistered here.
    if (!platform::LookUpHandleAs<platform::DeviceInfoSet>(set)) {
        return FALSE;
    }
    platform::UnregisterHandle(set);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace platform {

std::vector<std::string> ListingNotesOf(HDEVINFO set)
{
    auto object = LookUpHandleAs<DeviceInfoSet>(set);
    if (!object) {
        return {};
    }
    try {
        // Returns a copy, which can run out of memory but stays usable after the set is destroyed.
        return object->Notes();
    } catch (const std::bad_alloc&) {
        return {};  // the notes only say why; the set itself stands
    }
}

}  // namespace platform
