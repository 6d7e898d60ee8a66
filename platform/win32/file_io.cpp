// Files for reading on POSIX: CreateFileA, GetFileSize, ReadFile.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/device_backends.h"
#include "platform/win32/kernel.h"
#include "platform/win32/kernel_object.h"

namespace platform {
namespace {

class FileObject : public KernelObject {
public:
    static constexpr ObjectKind KIND = ObjectKind::File;
    explicit FileObject(int fd) : KernelObject(KIND), m_fd(fd) {}
    ~FileObject() override { ::close(m_fd); }  // also drops the advisory lock
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

HANDLE FailWith(DWORD error, int fd = -1)
{
    if (fd >= 0) {
        ::close(fd);
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

HANDLE OpenRegularFile(LPCSTR path, DWORD shareMode, DWORD flags)
{
    // O_NONBLOCK keeps a FIFO or device node from blocking the open; only regular files pass.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return FailWith(ErrorFromErrno(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return FailWith(ERROR_ACCESS_DENIED, fd);
    }
    ::fcntl(fd, F_SETFL, 0);
    if (shareMode == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return FailWith(ERROR_SHARING_VIOLATION, fd);
    }
    if ((flags & FILE_FLAG_RANDOM_ACCESS) != 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    std::shared_ptr<FileObject> object;
    try {
        object = std::make_shared<FileObject>(fd);
    } catch (const std::bad_alloc&) {
        return FailWith(ERROR_NOT_ENOUGH_MEMORY, fd);
    }
    return HandleForNewObject(std::move(object));
}

}  // namespace
}  // namespace platform

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/)
{
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (platform::DeviceBackend* backend = platform::BackendOwningPath(fileName)) {
        return platform::OpenAndObserveInterface(fileName, *backend);
    }
    if ((desiredAccess & GENERIC_WRITE) != 0) {
        // The tool writes nothing on the PC: files open for reading only.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return platform::OpenRegularFile(fileName, shareMode, flagsAndAttributes);
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh)
{
    auto object = platform::LookUpHandleAs<platform::FileObject>(file);
    struct stat info {};
    if (!object || ::fstat(object->Fd(), &info) != 0) {
        if (object) {
            SetLastError(ERROR_GEN_FAILURE);
        }
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<ULONGLONG>(info.st_size);
    if (fileSizeHigh != nullptr) {
        *fileSizeHigh = static_cast<DWORD>(size >> 32);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              OVERLAPPED* /*overlapped*/)
{
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    auto object = platform::LookUpHandleAs<platform::FileObject>(file);
    if (!object) {
        return FALSE;
    }
    auto* out = static_cast<char*>(buffer);
    DWORD total = 0;
    // Bounded by bytesToRead: each pass either advances or ends at the end of the file.
    while (total < bytesToRead) {
        std::size_t chunk = std::min<std::size_t>(bytesToRead - total, SSIZE_MAX);
        ssize_t got = ::read(object->Fd(), out + total, chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastError(platform::ErrorFromErrno(errno));
            if (bytesRead != nullptr) {
                *bytesRead = total;
            }
            return FALSE;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<DWORD>(got);
    }
    if (bytesRead != nullptr) {
        *bytesRead = total;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
