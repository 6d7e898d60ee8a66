// The FireWire backend's entry in the table of device-interface backends: the cards found among
// the FireWire device files, and the way to a handle on one of them.
#include "platform/firewire/firewire_backend.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/firewire/firewire_node_file.h"
#include "platform/win32/kernel.h"

namespace platform {
namespace {

constexpr std::string_view DEVICE_PATH_PREFIX = "/dev/fw";
// Device files looked at per listing: bounds the walk over what the kernel lists.
constexpr std::size_t MAX_LISTED_DEVICE_FILES = 256;
constexpr const char* UDEV_RULE_FILE = "70-ieee1394-fw-updater.rules";

bool IsGoneError(int error) { return error == ENOENT || error == ENODEV || error == ENXIO; }

bool IsPermissionError(int error) { return error == EACCES || error == EPERM; }

// What a listing found among the device files, for a discovery that has to say why it found no
// bus.
std::string DescribeListing(std::size_t files, std::size_t cards, const std::string& refused,
                            int refusal)
{
    std::string note = "/dev/fw*: ";
    if (files == 0) {
        return note +
               "no FireWire device files (no card, or its driver firewire-ohci is not loaded)";
    }
    if (cards != 0) {
        return note + std::to_string(cards) + (cards == 1 ? " card" : " cards");
    }
    note += std::to_string(files) + (files == 1 ? " device file" : " device files") +
            ", no card among them";
    if (refused.empty()) {
        return note;
    }
    note += " that could be opened (" + refused + ": " + std::strerror(refusal);
    if (IsPermissionError(refusal)) {
        note += std::string("; the udev rule ") + UDEV_RULE_FILE + " lets you open it";
    }
    return note + ")";
}

}  // namespace

bool IsFirewireDevicePath(LPCSTR path)
{
    const std::string_view text = path;
    if (!text.starts_with(DEVICE_PATH_PREFIX) || text.size() == DEVICE_PATH_PREFIX.size()) {
        return false;
    }
    const std::string_view number = text.substr(DEVICE_PATH_PREFIX.size());
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> FirewireDeviceBackend::ListInterfaces(const GUID& classGuid)
{
    if (!(classGuid == FIREWIRE_CARD_INTERFACE_CLASS)) {
        return {};
    }
    FirewireCalls& calls = CurrentFirewireCalls();
    const auto files = calls.ListDeviceFiles();
    std::vector<std::pair<std::uint32_t, std::string>> cards;  // card index, local node file
    const std::size_t count = std::min(files.size(), MAX_LISTED_DEVICE_FILES);
    std::string refused;  // the first card file that could not be opened
    int refusal = 0;      // and why
    for (std::size_t i = 0; i < count; ++i) {
        const FirewireDeviceFile& file = files[i];
        if (file.role == NodeFileRole::RemoteNode) {
            continue;  // sysfs says it is no card
        }
        auto opening = firewire::NodeFile::Open(calls, file.path);
        if (opening.file) {
            if (opening.file->IsLocalNode()) {
                cards.emplace_back(opening.file->Card(), file.path);
            }
        } else if (opening.error != 0 && !IsGoneError(opening.error)) {
            ReportUnopenableCard(file, opening.error);
            if (refused.empty()) {
                refused = file.path;
                refusal = opening.error;
            }
        }
    }
    NoteListedPlace(DescribeListing(count, cards.size(), refused, refusal));
    std::stable_sort(cards.begin(), cards.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> paths;
    for (auto& card : cards) {
        paths.push_back(std::move(card.second));
    }
    return paths;
}

// One line per device file and process: the listing runs at every discovery, and the fix does
// not change between them.
void FirewireDeviceBackend::ReportUnopenableCard(const FirewireDeviceFile& file, int error)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_reported.insert(file.path).second) {
            return;
        }
    }
    const char* what = file.role == NodeFileRole::LocalNode ? "the local node of a FireWire card"
                                                            : "possibly a FireWire card";
    if (IsPermissionError(error)) {
        std::fprintf(stderr,
                     "ieee1394 kernel backend: %s (%s) cannot be opened (%s), so its card is not "
                     "listed; install the udev rule %s (cmake --install puts it in "
                     "lib/udev/rules.d), then plug the card in again or log in anew\n",
                     file.path.c_str(), what, std::strerror(error), UDEV_RULE_FILE);
    } else {
        std::fprintf(stderr,
                     "ieee1394 kernel backend: %s (%s) cannot be opened (%s), so its card is not "
                     "listed\n",
                     file.path.c_str(), what, std::strerror(error));
    }
}

bool FirewireDeviceBackend::OwnsPath(LPCSTR path) { return IsFirewireDevicePath(path); }

HANDLE FirewireDeviceBackend::Open(LPCSTR path)
{
    return OpenFirewireDevice(CurrentFirewireCalls(), path);
}

DeviceBackend& FirewireBackend()
{
    static FirewireDeviceBackend backend;
    return backend;
}

}  // namespace platform
