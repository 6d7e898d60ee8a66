// The kernel backend's one seam to the system: every call it makes on the kernel's FireWire
// character devices (/dev/fw*). Programs use the C library (firewire_libc.cpp); tests install a
// fake kernel of the device files in its place, so the backend's own code paths are the ones
// tested. Results are values: a descriptor, count or event mask, or a negative errno value.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// What sysfs says of a device file before it is opened.
enum class NodeFileRole { LocalNode, RemoteNode, Unknown };

struct FirewireDeviceFile {
    std::string path;  // "/dev/fw<n>"
    NodeFileRole role = NodeFileRole::Unknown;
};

class FirewireCalls {
public:
    virtual ~FirewireCalls() = default;
    // The FireWire device files present now, in the order of their numbers; none on a machine
    // without the kernel's FireWire stack. May throw std::bad_alloc.
    virtual std::vector<FirewireDeviceFile> ListDeviceFiles() = 0;
    // open(2): the descriptor, or -errno.
    virtual int Open(const char* path, int flags) = 0;
    // close(2): 0 or -errno.
    virtual int Close(int fd) = 0;
    // ioctl(2): its non-negative result, or -errno.
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    // read(2): the byte count, or -errno.
    virtual long Read(int fd, void* buffer, std::size_t size) = 0;
    // poll(2) of one descriptor: the events that are set (0 once timeoutMs has passed), or
    // -errno.
    virtual int Poll(int fd, short events, int timeoutMs) = 0;
};

// Installs the calls (nullptr: the C library's again). The object must outlive every call
// that may reach it; a connection keeps the calls it was opened with.
void InstallFirewireCalls(FirewireCalls* calls);
FirewireCalls& CurrentFirewireCalls();

}  // namespace platform
