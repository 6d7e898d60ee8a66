// A fake kernel of FireWire device files for a whole program, loaded beside it with LD_PRELOAD:
// the C library's calls on /dev/fw* (open, ioctl, read, poll, close) and the listing of /dev
// are served by a FakeFirewireKernel whose cards are the adapters of a running ieee1394-bus-sim,
// so the shipped updater reaches the simulated devices through its kernel backend, unchanged.
//
//   IEEE1394_FAKE_KERNEL_REGISTRY=<the simulator's registry directory>
//   [IEEE1394_FAKE_KERNEL_TIMING=linux]
//   LD_PRELOAD=build/lib/libfu_fake_firewire_preload.so ieee1394-fw-updater
//
// With IEEE1394_FAKE_KERNEL_TIMING=linux the fake is as late as the kernel (late bus reset
// events, departed files that linger, a reset's window: FakeKernelAsLateAsLinux); otherwise it
// does everything at once. Its clock runs with the real one.
//
// The variable is this library's own: the program must not see IEEE1394_BUS_DIR, which switches
// its kernel backend off. Every other path and descriptor goes to the C library untouched; the
// fake's descriptors are real ones (of /dev/null), so they never clash with the program's.
// Only the calls this library interposes leave it (firewire_preload.map); inside, it binds to
// its own copy of the platform.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "platform/firewire/testing/fake_firewire_kernel.h"
#include "platform/firewire/testing/simulated_firewire_bus.h"

namespace {

using platform::testing::FakeFirewireKernel;
using platform::testing::SimulatedFirewireBus;

constexpr const char* REGISTRY_VARIABLE = "IEEE1394_FAKE_KERNEL_REGISTRY";
constexpr const char* TIMING_VARIABLE = "IEEE1394_FAKE_KERNEL_TIMING";
constexpr std::string_view TIMING_OF_LINUX = "linux";
constexpr std::string_view DEVICE_DIRECTORY = "/dev";
constexpr std::string_view SYSFS_FIREWIRE = "/sys/bus/firewire/";
constexpr std::string_view DEVICE_FILE_PREFIX = "/dev/fw";
constexpr const char* DESCRIPTOR_STAND_IN = "/dev/null";
// Descriptors below this bound are told apart from the program's without a lock.
constexpr int MAX_TRACKED_DESCRIPTOR = 65536;

template <typename Function>
Function Real(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);
using CloseFunction = int (*)(int);
using IoctlFunction = int (*)(int, unsigned long, ...);
using ReadFunction = ssize_t (*)(int, void*, size_t);
using PollFunction = int (*)(pollfd*, nfds_t, int);
using OpendirFunction = DIR* (*)(const char*);
using ReaddirFunction = dirent* (*)(DIR*);
using ClosedirFunction = int (*)(DIR*);

std::array<std::atomic<bool>, MAX_TRACKED_DESCRIPTOR> g_fakeDescriptors{};

bool IsFakeDescriptor(int fd)
{
    return fd >= 0 && fd < MAX_TRACKED_DESCRIPTOR && g_fakeDescriptors[fd].load();
}

platform::testing::FakeKernelOptions OptionsFromEnvironment()
{
    const char* timing = std::getenv(TIMING_VARIABLE);
    platform::testing::FakeKernelOptions options;
    if (timing != nullptr && TIMING_OF_LINUX == timing) {
        options = platform::testing::FakeKernelAsLateAsLinux();
    } else if (timing != nullptr && *timing != '\0') {
        std::fprintf(stderr, "fake FireWire kernel: %s=%s is not \"%s\"; no delays\n",
                     TIMING_VARIABLE, timing, TIMING_OF_LINUX.data());
    }
    options.realTime = true;
    return options;
}

// The simulator's adapters as the fake kernel's cards, set up at the first call that needs them.
struct PreloadedKernel {
    FakeFirewireKernel kernel{OptionsFromEnvironment()};
    std::vector<std::unique_ptr<SimulatedFirewireBus>> buses;

    PreloadedKernel()
    {
        kernel.SetDescriptorSource(
            [](int flags) {
                const int fd =
                    Real<OpenFunction>("open")(DESCRIPTOR_STAND_IN, O_RDONLY | (flags & O_CLOEXEC));
                if (fd >= MAX_TRACKED_DESCRIPTOR) {
                    Real<CloseFunction>("close")(fd);
                    return -1;
                }
                if (fd >= 0) {
                    g_fakeDescriptors[fd] = true;
                }
                return fd;
            },
            [](int fd) {
                g_fakeDescriptors[fd] = false;
                Real<CloseFunction>("close")(fd);
            });
        const char* registry = std::getenv(REGISTRY_VARIABLE);
        if (registry == nullptr || *registry == '\0') {
            std::fprintf(stderr, "fake FireWire kernel: %s is not set; no card\n",
                         REGISTRY_VARIABLE);
            return;
        }
        for (const auto& socket : platform::testing::SimulatorAdapterSockets(registry)) {
            auto bus = std::make_unique<SimulatedFirewireBus>(socket);
            if (bus->Connected()) {
                kernel.AddCard(*bus);
                buses.push_back(std::move(bus));
            }
        }
        if (buses.empty()) {
            std::fprintf(stderr, "fake FireWire kernel: no simulator adapter in %s; no card\n",
                         registry);
        }
    }
};

FakeFirewireKernel& Kernel()
{
    static PreloadedKernel* preloaded = new PreloadedKernel;  // lives until exit
    return preloaded->kernel;
}

bool IsFakePath(const char* path)
{
    return path != nullptr && std::string_view(path).starts_with(DEVICE_FILE_PREFIX);
}

// sysfs knows nothing of the fake's files, and may know the machine's real ones by the same
// names: the program learns nothing from it.
bool IsFirewireSysfsPath(const char* path)
{
    return path != nullptr && std::string_view(path).starts_with(SYSFS_FIREWIRE);
}

bool IsDeviceDirectory(const char* path)
{
    return path != nullptr && (DEVICE_DIRECTORY == path || std::string_view(path) == "/dev/");
}

int Result(long value)
{
    if (value < 0) {
        errno = static_cast<int>(-value);
        return -1;
    }
    return static_cast<int>(value);
}

bool NeedsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int OpenAny(const char* real, const char* path, int flags, mode_t mode)
{
    if (IsFakePath(path)) {
        return Result(Kernel().Open(path, flags));
    }
    if (IsFirewireSysfsPath(path)) {
        errno = ENOENT;
        return -1;
    }
    return Real<OpenFunction>(real)(path, flags, mode);
}

// A listing of /dev that holds the fake's device files alone.
struct FakeDirectory {
    std::vector<std::string> names;
    std::size_t next = 0;
    dirent entry{};
};

std::mutex g_directoriesMutex;
std::vector<FakeDirectory*> g_directories;

FakeDirectory* FindDirectory(DIR* directory)
{
    std::lock_guard lock(g_directoriesMutex);
    for (FakeDirectory* fake : g_directories) {
        if (reinterpret_cast<DIR*>(fake) == directory) {
            return fake;
        }
    }
    return nullptr;
}

dirent* NextEntry(FakeDirectory& directory)
{
    if (directory.next >= directory.names.size()) {
        return nullptr;
    }
    const std::string& name = directory.names[directory.next++];
    directory.entry = {};
    directory.entry.d_type = DT_CHR;
    std::snprintf(directory.entry.d_name, sizeof directory.entry.d_name, "%s", name.c_str());
    return &directory.entry;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return OpenAny("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return OpenAny("open64", path, flags, mode);
}

int __open_2(const char* path, int flags) { return OpenAny("open", path, flags, 0); }
int __open64_2(const char* path, int flags) { return OpenAny("open64", path, flags, 0); }

int close(int fd)
{
    if (IsFakeDescriptor(fd)) {
        return Result(Kernel().Close(fd));
    }
    return Real<CloseFunction>("close")(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (IsFakeDescriptor(fd)) {
        return Result(Kernel().Ioctl(fd, request, argument));
    }
    return Real<IoctlFunction>("ioctl")(fd, request, argument);
}

ssize_t read(int fd, void* buffer, size_t size)
{
    if (IsFakeDescriptor(fd)) {
        return Result(Kernel().Read(fd, buffer, size));
    }
    return Real<ReadFunction>("read")(fd, buffer, size);
}

ssize_t __read_chk(int fd, void* buffer, size_t size, size_t /*bufferSize*/)
{
    return read(fd, buffer, size);
}

int poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    bool anyFake = false;
    for (nfds_t i = 0; i < count; ++i) {
        anyFake |= IsFakeDescriptor(fds[i].fd);
    }
    if (!anyFake) {
        return Real<PollFunction>("poll")(fds, count, timeoutMs);
    }
    // The fake answers at once; the program's own descriptors are asked without waiting.
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (IsFakeDescriptor(fds[i].fd)) {
            const int events = Kernel().Poll(fds[i].fd, fds[i].events, timeoutMs);
            if (events < 0) {
                return Result(events);
            }
            fds[i].revents = static_cast<short>(events);
        } else {
            pollfd single = fds[i];
            Real<PollFunction>("poll")(&single, 1, 0);
            fds[i].revents = single.revents;
        }
        ready += fds[i].revents != 0 ? 1 : 0;
    }
    return ready;
}

int __poll_chk(pollfd* fds, nfds_t count, int timeoutMs, size_t /*fdsSize*/)
{
    return poll(fds, count, timeoutMs);
}

DIR* opendir(const char* path)
{
    if (!IsDeviceDirectory(path)) {
        return Real<OpendirFunction>("opendir")(path);
    }
    auto* directory = new FakeDirectory;
    for (const auto& file : Kernel().ListDeviceFiles()) {
        directory->names.push_back(file.path.substr(DEVICE_DIRECTORY.size() + 1));
    }
    std::lock_guard lock(g_directoriesMutex);
    g_directories.push_back(directory);
    return reinterpret_cast<DIR*>(directory);
}

dirent* readdir(DIR* directory)
{
    if (FakeDirectory* fake = FindDirectory(directory)) {
        return NextEntry(*fake);
    }
    return Real<ReaddirFunction>("readdir")(directory);
}

dirent64* readdir64(DIR* directory)
{
    if (FakeDirectory* fake = FindDirectory(directory)) {
        return reinterpret_cast<dirent64*>(NextEntry(*fake));
    }
    return Real<dirent64* (*)(DIR*)>("readdir64")(directory);
}

int closedir(DIR* directory)
{
    if (FakeDirectory* fake = FindDirectory(directory)) {
        std::lock_guard lock(g_directoriesMutex);
        std::erase(g_directories, fake);
        delete fake;
        return 0;
    }
    return Real<ClosedirFunction>("closedir")(directory);
}

}  // extern "C"
