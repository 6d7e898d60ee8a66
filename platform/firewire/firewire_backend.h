// The kernel backend: real FireWire cards through the Linux kernel's character devices
// (/dev/fw*), in process. It lists one interface per card, the card's local node file, under the
// bus interface class, in the order of the cards' indexes; a handle on it serves the four bus
// driver requests as a driver program does, through the device files of the card's nodes.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/device_backends.h"
#include "platform/firewire/firewire_calls.h"

namespace platform {

// The interface class the cards are listed under: the bus driver's.
constexpr GUID FIREWIRE_CARD_INTERFACE_CLASS = {
    0x1EE622A9, 0x0025, 0x4619, {0xAF, 0xCB, 0xC4, 0x22, 0xB9, 0x4B, 0xE2, 0xDD}};

class FirewireDeviceBackend : public DeviceBackend {
public:
    // Cards whose local node file cannot be opened are left out, each named once on standard
    // error with the way to let the user open it.
    std::vector<std::string> ListInterfaces(const GUID& classGuid) override;
    bool OwnsPath(LPCSTR path) override;
    HANDLE Open(LPCSTR path) override;
    const char* Name() const override { return "kernel"; }

private:
    void ReportUnopenableCard(const FirewireDeviceFile& file, int error);

    std::mutex m_mutex;
    std::set<std::string> m_reported;  // device files already named on standard error
};

// The backend the shipped programs register.
DeviceBackend& FirewireBackend();

// --- Inside the backend -------------------------------------------------------------------
// True for "/dev/fw" followed by a card or node number.
bool IsFirewireDevicePath(LPCSTR path);
// Opens a connection on a card's local node file (firewire_connection.cpp).
HANDLE OpenFirewireDevice(FirewireCalls& calls, LPCSTR path);

}  // namespace platform
