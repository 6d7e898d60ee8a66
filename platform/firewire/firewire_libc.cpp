// The kernel backend's calls on the C library: the device files listed from /dev, their role
// from sysfs, and the system calls themselves.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/firewire/firewire_calls.h"

namespace platform {
namespace {

constexpr const char* DEVICE_DIRECTORY = "/dev";
constexpr std::string_view DEVICE_FILE_PREFIX = "fw";
// sysfs: /sys/bus/firewire/devices/fw<n>/is_local holds "1" for a card's local node.
constexpr const char* SYSFS_DEVICES = "/sys/bus/firewire/devices/";
constexpr const char* SYSFS_IS_LOCAL = "/is_local";
// Entries of /dev looked at: bounds the walk over a directory that the system fills.
constexpr std::size_t MAX_DEVICE_DIRECTORY_ENTRIES = 16384;

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// The number of a device file's name "fw<n>", or -1 for any other name.
long DeviceFileNumber(std::string_view name)
{
    // The bare prefix "fw" is turned down here, so there is at least one character to parse below.
    if (!name.starts_with(DEVICE_FILE_PREFIX) || name.size() == DEVICE_FILE_PREFIX.size()) {
        return -1;
    }
    const std::string_view digits = name.substr(DEVICE_FILE_PREFIX.size());
    long number = -1;
    // The whole rest of the name must be digits: "fw12" gives 12, while "fw1a" stops at the "a"
    // and gives -1. A number too large for long is an error and gives -1 too.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && end == digits.data() + digits.size() ? number : -1;
}

NodeFileRole RoleFromSysfs(const std::string& name)
{
    const std::string path = SYSFS_DEVICES + name + SYSFS_IS_LOCAL;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return NodeFileRole::Unknown;  // older kernels lack the attribute
    }
    char flag = 0;
    const ssize_t got = ::read(fd, &flag, 1);
    ::close(fd);
    if (got != 1) {
        return NodeFileRole::Unknown;
    }
    return flag == '1' ? NodeFileRole::LocalNode : NodeFileRole::RemoteNode;
}

class LibcFirewireCalls : public FirewireCalls {
public:
    std::vector<FirewireDeviceFile> ListDeviceFiles() override
    {
        // Paired with the number so that the sort is numeric: fw2 comes before fw10, which sorting
        // by name would reverse.
        std::vector<std::pair<long, std::string>> numbered;
        std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(DEVICE_DIRECTORY));
        if (!directory) {
            return {};
        }
        // Every entry counts towards the bound, including those that are no device file.
        for (std::size_t examined = 0; examined < MAX_DEVICE_DIRECTORY_ENTRIES; ++examined) {
            // Null means the end of the directory or a read error; either way the files found so
            // far are still returned.
            const dirent* entry = ::readdir(directory.get());
            if (entry == nullptr) {
                break;
            }
            if (const long number = DeviceFileNumber(entry->d_name); number >= 0) {
                // The name is copied into a string because the next readdir may overwrite the
                // entry.
                numbered.emplace_back(number, entry->d_name);
            }
        }
        std::sort(numbered.begin(), numbered.end());
        std::vector<FirewireDeviceFile> files;
        for (const auto& [number, name] : numbered) {
            files.push_back({std::string(DEVICE_DIRECTORY) + "/" + name, RoleFromSysfs(name)});
        }
        return files;
    }

    int Open(const char* path, int flags) override
    {
        const int fd = ::open(path, flags);
        // errno comes back negated, here and in the calls below, so one return value carries both
        // result and error; NodeFile turns the sign again.
        return fd >= 0 ? fd : -errno;
    }

    int Close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }

    int Ioctl(int fd, unsigned long request, void* argument) override
    {
        const int result = ::ioctl(fd, request, argument);
        // Results of zero and above pass through unchanged, as NodeFile reads the speed code from
        // this value.
        return result >= 0 ? result : -errno;
    }

    long Read(int fd, void* buffer, std::size_t size) override
    {
        const ssize_t got = ::read(fd, buffer, size);
        return got >= 0 ? static_cast<long>(got) : -errno;
    }

    int Poll(int fd, short events, int timeoutMs) override
    {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0) {
            return -errno;
        }
        // Zero stands for a time-out. Otherwise the caller gets the event bits, which may hold
        // POLLHUP or POLLERR without POLLIN, though not asked for.
        return ready == 0 ? 0 : entry.revents;
    }
};

LibcFirewireCalls g_libcCalls;
std::atomic<FirewireCalls*> g_installedCalls{nullptr};

}  // namespace

// Only the pointer is stored; null brings back the C library's calls. A NodeFile keeps the
// reference it was opened with, so the object must outlive such files even after another is
// installed.
void InstallFirewireCalls(FirewireCalls* calls) { g_installedCalls.store(calls); }

FirewireCalls& CurrentFirewireCalls()
{
    FirewireCalls* installed = g_installedCalls.load();
    return installed != nullptr ? *installed : g_libcCalls;
}

}  // namespace platform
