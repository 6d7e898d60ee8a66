// Creating and checking the registry directory.
#include "sim/driver/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

constexpr mode_t kPrivateDirMode = 0700;

// An existing directory is accepted, since an earlier run or another driver may have made it, and
// the stat call then decides whether the path really is a directory. Only the last path component
// is created, so the parent must exist.
bool MakeOrCheckDir(const std::string& dir, bool checkOwnership, std::string& error)
{
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
        error = dir + ": cannot create: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = dir + ": not a directory";
        return false;
    }
    // Compared with the effective user, who is also the owner of what this process creates.
    if (checkOwnership && info.st_uid != ::geteuid()) {
        error = dir + ": belongs to another user";
        return false;
    }
    if (checkOwnership && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = dir + ": writable by group or others (it must be mode 0700)";
        return false;
    }
    return true;
}

}  // namespace

std::string ResolveRegistryDir(const std::string& option)
{
    if (!option.empty()) {
        return option;
    }
    const char* busDir = std::getenv("IEEE1394_BUS_DIR");
    if (busDir != nullptr && *busDir != '\0') {
        return busDir;
    }
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr) {
        return std::string(runtimeDir) + "/ieee1394-bus";
    }
    return "/tmp/ieee1394-bus-" + std::to_string(::getuid());
}

bool PrepareRegistryDir(const std::string& dir, std::string& error)
{
    return MakeOrCheckDir(dir, true, error);
}

// Skips the ownership checks, so it expects a registry directory that has already passed
// PrepareRegistryDir. The path is stored in classDir even when the call fails.
bool PrepareClassDir(const std::string& dir, const char* guid, std::string& classDir,
                     std::string& error)
{
    classDir = dir + "/" + guid;
    return MakeOrCheckDir(classDir, false, error);
}

}  // namespace sim
