// Files for reading on POSIX: CreateFileA, GetFileSize, ReadFile, and the working folder.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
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

// Serves regular files for reading, and the working folder's path, through POSIX calls whose errno
// values become system error codes. CreateFileA offers a path to the device backends first and
// opens a file only when none owns it; the descriptor then moves into a FileObject behind a
// handle. GetFileSize and ReadFile hold a shared reference to that object while they run, so a
// CloseHandle on another thread closes the descriptor only after they finish.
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

// ENOENT means a name in the path is missing, ENOTDIR that something used as a folder is none.
// Values without a case, such as EIO, become ERROR_GEN_FAILURE.
DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EISDIR: return ERROR_FILE_IS_DIRECTORY;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

// Callers translate errno before they call, so the close here cannot disturb the code they report.
// The default of -1 means there is no descriptor to close.
HANDLE FailWith(DWORD error, int fd = -1)
{
    if (fd >= 0) {
        ::close(fd);
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Why a file that opened is refused: it is no regular file.
DWORD ErrorForFileKind(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return ERROR_FILE_IS_DIRECTORY;
    }
    if (S_ISFIFO(mode)) {
        return ERROR_FILE_IS_FIFO;
    }
    if (S_ISSOCK(mode)) {
        return ERROR_FILE_IS_SOCKET;
    }
    return ERROR_FILE_IS_DEVICE;  // character and block devices
}

HANDLE OpenRegularFile(LPCSTR path, DWORD shareMode, DWORD flags)
{
    // O_NONBLOCK keeps a FIFO or device node from blocking the open; only regular files pass.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return FailWith(ErrorFromErrno(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return FailWith(ErrorFromErrno(errno), fd);
    }
    if (!S_ISREG(info.st_mode)) {
        return FailWith(ErrorForFileKind(info.st_mode), fd);
    }
    ::fcntl(fd, F_SETFL, 0);
    // flock ties the lock to this one open, so a second open with share mode 0 is refused even
    // within the same process. LOCK_NB refuses at once instead of waiting. A nonzero share mode
    // neither takes nor checks a lock.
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
    // The object owns fd from here on: if its handle cannot be registered, destroying the object
    // closes the file and drops the lock.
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
    // Device paths are settled before the access check below, so GENERIC_WRITE is refused for
    // files but not for device interfaces.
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
        // A failed lookup has already set ERROR_INVALID_HANDLE; only a failed fstat still needs
        // its error.
        if (object) {
            SetLastError(ERROR_GEN_FAILURE);
        }
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<ULONGLONG>(info.st_size);
    if (fileSizeHigh != nullptr) {
        *fileSizeHigh = static_cast<DWORD>(size >> 32);
    }
    // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE; the cleared error tells
    // the caller that the call succeeded.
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
            // Earlier passes may have filled part of the buffer and moved the file position, so
            // their byte count is reported along with the failure.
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

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer)
{
    char path[PATH_MAX];
    if (::getcwd(path, sizeof path) == nullptr) {
        SetLastError(platform::ErrorFromErrno(errno));
        return 0;
    }
    const auto length = static_cast<DWORD>(std::strlen(path));
    // For the folder /tmp the length is 4: a buffer of 4 bytes stays untouched and 5 is returned,
    // while one of 5 takes the text with its NUL and 4 is returned.
    if (buffer == nullptr || bufferLength <= length) {
        return length + 1;
    }
    std::memcpy(buffer, path, length + 1);
    SetLastError(ERROR_SUCCESS);
    return length;
}
