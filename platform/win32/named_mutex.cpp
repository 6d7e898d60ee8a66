// Named mutexes on POSIX: CreateMutexA, ReleaseMutex, and WaitForSingleObject on a mutex. A
// named mutex is an exclusive advisory lock (flock) on a file of that name in the user's folder
// of named objects; the kernel drops the lock with the last descriptor of its open file, so a
// mutex never outlives its process, however the process ends.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/kernel.h"
#include "platform/win32/kernel_object.h"
#include "platform/win32/kernel_seams.h"
#include "platform/win32/named_mutex.h"

namespace platform {
namespace {

// The folder of named objects: the user's runtime folder, private to the user and emptied at
// logout, as the session's namespace of named objects is; else a folder of the user's own under
// /tmp. Named after the tool, as only the tool's programs meet there.
constexpr const char* RUNTIME_DIR_VARIABLE = "XDG_RUNTIME_DIR";
constexpr const char* RUNTIME_SUBFOLDER = "/ieee1394-fw-updater";
constexpr const char* FALLBACK_FOLDER_PREFIX = "/tmp/ieee1394-fw-updater-";
constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t LOCK_FILE_MODE = 0600;
// How often a wait with a time limit tries the lock again.
constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{10};

std::mutex g_installedFolderMutex;
std::string g_installedFolder;  // a test's folder (kernel_seams.h); empty while none

std::string FolderOfNamedObjects()
{
    if (std::string installed = InstalledNamedObjectFolder(); !installed.empty()) {
        return installed;
    }
    // An empty XDG_RUNTIME_DIR counts as unset: it would put the folder at the root directory.
    const char* runtime = std::getenv(RUNTIME_DIR_VARIABLE);
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + RUNTIME_SUBFOLDER;
    }
    return FALLBACK_FOLDER_PREFIX + std::to_string(::getuid());
}

int RefuseFolder(const std::string& folder, const std::string& why)
{
    const std::string line = "named objects folder " + folder + ": " + why + "\n";
    std::fputs(line.c_str(), stderr);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
}

// The folder, made when missing and opened as a directory: -1, with the reason on standard
// error, unless it is a directory (not a symbolic link) of this user that nobody else may use.
int OpenPrivateFolder(const std::string& folder)
{
    if (::mkdir(folder.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
        return RefuseFolder(folder, std::strerror(errno));
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return RefuseFolder(folder, errno == ELOOP || errno == ENOTDIR
                                        ? "is not a directory, or is a symbolic link"
                                        : std::strerror(errno));
    }
    struct stat info {};
    std::string why;
    if (::fstat(fd, &info) != 0) {
        why = std::strerror(errno);
    } else if (info.st_uid != ::geteuid()) {
        why = "belongs to uid " + std::to_string(info.st_uid) + ", not to this user";
    } else if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        why = std::string("may be used by group or others (mode ") + mode + ")";
    }
    if (!why.empty()) {
        ::close(fd);
        return RefuseFolder(folder, why);
    }
    return fd;
}

// A name is one file name: not empty, no '/', not "." or "..", at most NAME_MAX bytes.
bool IsObjectName(std::string_view name)
{
    return !name.empty() && name.size() <= NAME_MAX && name.find('/') == std::string_view::npos &&
           name != "." && name != "..";
}

class MutexObject : public KernelObject {
public:
    static constexpr ObjectKind KIND = ObjectKind::Mutex;
    explicit MutexObject(int fd) : KernelObject(KIND), m_fd(fd) {}
    ~MutexObject() override { ::close(m_fd); }  // also drops the lock
    MutexObject(const MutexObject&) = delete;
    MutexObject& operator=(const MutexObject&) = delete;

    // WAIT_OBJECT_0 when this thread owns the mutex now (again: ownership counts), WAIT_TIMEOUT
    // while another owner holds it, WAIT_FAILED when the lock cannot be asked for.
    DWORD TryTake()
    {
        std::lock_guard lock(m_mutex);
        const std::thread::id self = std::this_thread::get_id();
        if (m_count > 0) {
            if (m_owner != self) {
                return WAIT_TIMEOUT;
            }
            ++m_count;
            return WAIT_OBJECT_0;
        }
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) {
                return WAIT_TIMEOUT;
            }
            SetLastError(ERROR_GEN_FAILURE);
            return WAIT_FAILED;
        }
        m_owner = self;
        m_count = 1;
        return WAIT_OBJECT_0;
    }

    bool Release()
    {
        std::lock_guard lock(m_mutex);
        if (m_count == 0 || m_owner != std::this_thread::get_id()) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--m_count == 0) {
            ::flock(m_fd, LOCK_UN);
            m_owner = {};
        }
        return true;
    }

private:
    const int m_fd;
    std::mutex m_mutex;
    std::thread::id m_owner;
    unsigned long m_count = 0;  // ownerships taken by m_owner and not yet released
};

}  // namespace

std::string InstallNamedObjectFolder(const std::string& folder)
{
    std::lock_guard lock(g_installedFolderMutex);
    std::string previous = folder;
    g_installedFolder.swap(previous);
    return previous;
}

std::string InstalledNamedObjectFolder()
{
    std::lock_guard lock(g_installedFolderMutex);
    return g_installedFolder;
}

bool IsMutexHandle(HANDLE handle)
{
    auto object = LookUpHandle(handle);
    return object && object->Kind() == ObjectKind::Mutex;
}

DWORD WaitForMutex(HANDLE handle, DWORD milliseconds)
{
    auto mutex = LookUpHandleAs<MutexObject>(handle);
    if (!mutex) {
        return WAIT_FAILED;
    }
    const auto start = std::chrono::steady_clock::now();
    // Bounded by the time limit; INFINITE waits as long as another owner holds the mutex.
    for (;;) {
        const DWORD result = mutex->TryTake();
        if (result != WAIT_TIMEOUT) {
            return result;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (milliseconds != INFINITE && waited >= std::chrono::milliseconds(milliseconds)) {
            return WAIT_TIMEOUT;
        }
        std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
    }
}

}  // namespace platform

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* /*attributes*/, BOOL initialOwner, LPCSTR name)
{
    // Only named mutexes without an initial owner are served: the lock is taken by a wait.
    if (initialOwner != FALSE || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!platform::IsObjectName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const int folder = platform::OpenPrivateFolder(platform::FolderOfNamedObjects());
    if (folder < 0) {
        return nullptr;
    }
    // No symbolic link is followed, and nothing but a regular file is taken; O_NONBLOCK keeps a
    // FIFO from blocking the open.
    const int fd =
        ::openat(folder, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                 platform::LOCK_FILE_MODE);
    const int openError = errno;
    ::close(folder);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        SetLastError(fd < 0 && openError == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE handle = platform::CreateHandleFor<platform::MutexObject>(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        ::close(fd);
        return nullptr;
    }
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex)
{
    auto object = platform::LookUpHandleAs<platform::MutexObject>(mutex);
    return object && object->Release() ? TRUE : FALSE;
}
