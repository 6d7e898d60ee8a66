// The registry directory of driver sockets. D is $IEEE1394_BUS_DIR when set and not empty,
// else $XDG_RUNTIME_DIR/ieee1394-bus, else /tmp/ieee1394-bus-<uid>. D must be a directory of
// the current user that group and others cannot write to; otherwise it lists nothing and says
// why in one line on standard error, once per discovery. Each class has a subdirectory named
// by its GUID; every Unix stream socket directly in it that accepts a connection is one present
// interface, listed in the byte order of the file names, with the socket's absolute path as
// device path.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/socket/registry_directory.h"
#include "platform/socket/socket_backend.h"
#include "platform/win32/device_backends.h"
#include "platform/win32/kernel.h"
#include "platform/win32/thread_state.h"

namespace platform {
namespace {

constexpr const char* RUNTIME_DIR_VARIABLE = "XDG_RUNTIME_DIR";
constexpr const char* RUNTIME_SUBDIRECTORY = "/ieee1394-bus";
constexpr const char* FALLBACK_DIR_PREFIX = "/tmp/ieee1394-bus-";

// Directory entries looked at per class: bounds the walk over a directory that others fill.
constexpr std::size_t MAX_CLASS_DIRECTORY_ENTRIES = 1024;

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

std::string ConfiguredRegistryDirectory()
{
    if (RegistryDirectoryConfigured()) {
        return std::getenv(REGISTRY_DIR_VARIABLE);
    }
    // An empty XDG_RUNTIME_DIR counts as unset: it would put D at the root directory.
    const char* runtime = std::getenv(RUNTIME_DIR_VARIABLE);
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + RUNTIME_SUBDIRECTORY;
    }
    return FALLBACK_DIR_PREFIX + std::to_string(::getuid());
}

// The refusal last said on this thread, and the thread's pauses when it was said.
struct SaidRefusal {
    std::string line;
    unsigned long long pauses = 0;
};
thread_local SaidRefusal t_saidRefusal;

std::nullopt_t RefuseRegistry(const std::string& directory, const std::string& why)
{
    NoteListedPlace(directory + ": " + why);
    std::string line =
        "ieee1394 bus registry " + directory + ": " + why + "; no device interfaces are listed\n";
    // A discovery lists the registry twice without a pause between (to choose the interface
    // class, then for the class chosen), and pauses before it lists: a refusal said since the
    // thread last paused is this discovery's own and is not said again.
    const unsigned long long pauses = PausesOfThisThread();
    if (line != t_saidRefusal.line || pauses != t_saidRefusal.pauses) {
        std::fputs(line.c_str(), stderr);
        t_saidRefusal = {std::move(line), pauses};
    }
    return std::nullopt;
}

// The registry directory as an absolute path, when it is safe to take interfaces from.
std::optional<std::string> SafeRegistryDirectory()
{
    const std::string directory = ConfiguredRegistryDirectory();
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        const int error = errno;
        // A missing default directory is no danger, just a machine with no driver program.
        if (error == ENOENT && !RegistryDirectoryConfigured()) {
            NoteListedPlace(directory + ": no registry directory (no bus driver program runs)");
            return std::nullopt;
        }
        return RefuseRegistry(directory, error == ENOENT ? "does not exist" : std::strerror(error));
    }
    // A symbolic link could be turned to another directory after this check.
    if (S_ISLNK(info.st_mode)) {
        return RefuseRegistry(directory, "is a symbolic link, not a directory");
    }
    if (!S_ISDIR(info.st_mode)) {
        return RefuseRegistry(directory, "is not a directory");
    }
    if (info.st_uid != ::geteuid()) {
        return RefuseRegistry(directory, "belongs to uid " + std::to_string(info.st_uid) +
                                             ", not to this user (uid " +
                                             std::to_string(::geteuid()) + ")");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return RefuseRegistry(directory,
                              std::string("is writable by group or others (mode ") + mode + ")");
    }
    char absolute[PATH_MAX];
    if (::realpath(directory.c_str(), absolute) == nullptr) {
        return RefuseRegistry(directory, std::strerror(errno));
    }
    return std::string(absolute);
}

// Socket names directly in the class directory, in byte order. Other kinds of file are not
// interfaces and are passed over.
std::vector<std::string> SocketNames(const std::string& classDirectory)
{
    std::vector<std::string> names;
    DirectoryHandle directory(::opendir(classDirectory.c_str()));
    if (!directory) {
        // No driver has registered this class.
        NoteListedPlace(classDirectory + ": no adapters (" + std::strerror(errno) + ")");
        return names;
    }
    for (std::size_t examined = 0; examined < MAX_CLASS_DIRECTORY_ENTRIES; ++examined) {
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        const std::string path = classDirectory + "/" + entry->d_name;
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            names.emplace_back(name);
        }
    }
    // std::string compares as unsigned char: the byte order of the names.
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        NoteListedPlace(classDirectory + ": no adapters (no sockets)");
    }
    return names;
}

// An empty setting would be easy to take for one that names a directory.
void NoteEmptySetting()
{
    const char* configured = std::getenv(REGISTRY_DIR_VARIABLE);
    if (configured != nullptr && *configured == '\0') {
        NoteListedPlace(std::string(REGISTRY_DIR_VARIABLE) +
                        ": set but empty, so taken as unset (the kernel's cards and the default "
                        "registry directory are listed)");
    }
}

}  // namespace

bool RegistryDirectoryConfigured()
{
    const char* configured = std::getenv(REGISTRY_DIR_VARIABLE);
    return configured != nullptr && *configured != '\0';
}

std::vector<std::string> ListSocketInterfaces(const GUID& classGuid)
{
    std::vector<std::string> paths;
    NoteEmptySetting();
    const auto directory = SafeRegistryDirectory();
    if (!directory) {
        return paths;
    }
    const std::string classDirectory = *directory + "/" + ClassDirectoryName(classGuid);
    for (const auto& name : SocketNames(classDirectory)) {
        std::string path = classDirectory + "/" + name;
        int refusal = 0;
        if (SocketAcceptsConnection(path, &refusal)) {
            NoteListedPlace(path + ": an adapter");
            paths.push_back(std::move(path));
        } else {
            // A driver that ended without removing its socket, or one that was killed.
            NoteListedPlace(path + ": nobody listens (" + std::strerror(refusal) + ")");
        }
    }
    return paths;
}

}  // namespace platform
