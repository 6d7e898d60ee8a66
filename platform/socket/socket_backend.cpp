// The socket backend's entry in the table of device-interface backends.
#include "platform/socket/socket_backend.h"

namespace platform {
namespace {

class SocketDeviceBackend : public DeviceBackend {
public:
    std::vector<std::string> ListInterfaces(const GUID& classGuid) override
    {
        return ListSocketInterfaces(classGuid);
    }
    bool OwnsPath(LPCSTR path) override { return IsSocketDevicePath(path); }
    HANDLE Open(LPCSTR path) override { return OpenSocketDevice(path); }
    const char* Name() const override { return "socket"; }
};

}  // namespace

DeviceBackend& SocketBackend()
{
    static SocketDeviceBackend backend;
    return backend;
}

}  // namespace platform
