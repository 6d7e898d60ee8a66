// What a target device keeps across restarts of the simulator: its flash images, its vendor
// settings area, and the bytes of its last complete upload. A state file holds it for every
// device, keyed by EUI-64, so that a finished update still shows after the simulator restarts,
// and an update whose driver was restarted under it can still be finished.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim {

constexpr std::size_t kSettingsAreaSize = 128;

struct FlashImage {
    std::string name;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::uint32_t length = 0;
    std::uint32_t value1 = 0;  // the two values CREATE_IMAGE was given
    std::uint32_t value2 = 0;
};

struct StoredDevice {
    std::vector<FlashImage> images;
    std::array<std::uint8_t, kSettingsAreaSize> settings{};
    // The loader's upload buffer up to the length of the last upload sum: RAM that a restart of
    // the driver (the simulator) leaves alone, as the device stays powered.
    std::vector<std::uint8_t> upload;
};

// The state file: read once at start, rewritten whole in place whenever a device's state
// changes (the simulator writes no other file beside it). Without a path nothing is written.
class DeviceStore {
public:
    // Reads the file when it exists; a missing file is an empty store.
    static Parsed<DeviceStore> Load(const std::string& path);

    std::optional<StoredDevice> Find(std::uint64_t eui64) const;
    // Records the device's state and rewrites the file; false with a message when writing failed.
    bool Save(std::uint64_t eui64, const StoredDevice& state, std::string& error);

private:
    std::string m_path;
    std::map<std::uint64_t, StoredDevice> m_devices;
};

}  // namespace sim
