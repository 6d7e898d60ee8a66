// Reading and writing the state file (JSON):
//   { "devices": { "0x00B7C40100001A2B": { "images": [ { "name": "dice", "major": 1,
//     "minor": 2, "length": 0, "value1": 0, "value2": 0 } ], "settings": "<256 hex digits>",
//     "upload": "<hex digits, optional>" } } }
#include "sim/model/device_state.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/model/loader_registers.h"

namespace sim {
namespace {

using nlohmann::json;

// A state file is small: 32 images, 128 bytes and an upload of at most 1 MiB per device.
// Anything far larger is not ours.
constexpr std::size_t kMaxStateFileSize = 16 * 1024 * 1024;
// Load refuses a file with more devices than this before it reads any of them.
constexpr std::size_t kMaxStoredDevices = 1024;

// Formats the key with a fixed width of 16 digits, so 0x1A2B becomes "0x0000000000001A2B". With
// the prefix and the final NUL that takes 19 of the 24 characters.
std::string HexKey(std::uint64_t eui64)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(eui64));
    return text;
}

// Two lower-case digits per byte, high nibble first: 0x0F becomes "0f". FromHex reads this back.
std::string ToHex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// Fills `bytes` from exactly twice as many digits of either case; the caller sizes the span first.
// On failure the bytes before the bad digit have already been overwritten, so the caller must
// discard them.
bool FromHex(const std::string& text, std::span<std::uint8_t> bytes)
{
    if (text.size() != 2 * bytes.size()) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int high = nibble(text[2 * i]);
        int low = nibble(text[2 * i + 1]);
        // Tested before the nibbles are combined, since -1 marks a character that is no hex digit.
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return true;
}

// Takes only JSON integers: a missing key, a string or a number such as 1.0 returns false and
// leaves `out` as it was.
template <typename T>
bool GetNumber(const json& object, const char* key, T& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return false;
    }
    out = it->get<T>();
    return true;
}

// Fills `device` from one entry and returns an empty string on success. Otherwise it returns a
// message that starts with the failing member, which Load appends to the device's path in the
// file. The device may then be half filled, and Load drops it.
std::string ReadDevice(const json& entry, StoredDevice& device)
{
    auto images = entry.find("images");
    auto settings = entry.find("settings");
    // A device holds at most 32 images.
    if (!entry.is_object() || images == entry.end() || !images->is_array() ||
        images->size() > kMaxImages) {
        return "images: expected an array of at most 32 images";
    }
    for (std::size_t i = 0; i < images->size(); ++i) {
        const json& item = (*images)[i];
        FlashImage image;
        // An item that is no object gets its own end iterator, so `nameOk` turns false before
        // anything is dereferenced.
        auto name = item.is_object() ? item.find("name") : item.end();
        bool nameOk = name != item.end() && name->is_string() &&
                      !name->get_ref<const std::string&>().empty() &&
                      name->get_ref<const std::string&>().size() <= kMaxImageNameLength;
        if (!nameOk || !GetNumber(item, "major", image.major) ||
            !GetNumber(item, "minor", image.minor) || !GetNumber(item, "length", image.length) ||
            !GetNumber(item, "value1", image.value1) || !GetNumber(item, "value2", image.value2)) {
            return "images[" + std::to_string(i) +
                   "]: expected name, major, minor, length, value1 and value2";
        }
        image.name = name->get<std::string>();
        device.images.push_back(std::move(image));
    }
    // The settings are required and must fill the whole area: 128 bytes are 256 digits, no fewer
    // and no more.
    if (settings == entry.end() || !settings->is_string() ||
        !FromHex(settings->get<std::string>(), device.settings)) {
        return "settings: expected 256 hexadecimal digits";
    }
    // The upload is optional; it holds at most the loader's 1 MiB buffer.
    if (auto upload = entry.find("upload"); upload != entry.end()) {
        const std::size_t digits =
            upload->is_string() ? upload->get_ref<const std::string&>().size() : 0;
        // Checked before the buffer is allocated. An odd count cannot form whole bytes, and a 1
        // MiB buffer allows 2,097,152 digits.
        if (digits % 2 != 0 || digits > 2 * kUploadBufferSize) {
            return "upload: expected at most 2 MiB of hexadecimal digits";
        }
        // FromHex compares the text with the size of its target, so the vector must have its final
        // length first.
        device.upload.resize(digits / 2);
        if (!FromHex(upload->get<std::string>(), device.upload)) {
            return "upload: expected at most 2 MiB of hexadecimal digits";
        }
    }
    return "";
}

}  // namespace

// Returns either a complete store or a message, never a partly read store: the first bad entry
// ends the load. With an empty path the store starts empty and lives in memory only.
Parsed<DeviceStore> DeviceStore::Load(const std::string& path)
{
    DeviceStore store;
    store.m_path = path;
    if (path.empty()) {
        return {std::move(store), ""};
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // Only a missing file counts as an empty store. Any other failure to open is reported,
        // because going on with an empty store would let the next Save replace a file that could
        // not be read.
        if (errno == ENOENT) {
            return {std::move(store), ""};
        }
        return {std::nullopt, path + ": " + std::strerror(errno)};
    }
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    if (text.size() > kMaxStateFileSize) {
        return {std::nullopt, path + ": larger than a state file can be"};
    }
    // With exceptions turned off, malformed text gives a discarded value. That is no object, so
    // `devices` becomes the end iterator and the check below rejects it.
    json root = json::parse(text, nullptr, false);
    auto devices = root.is_object() ? root.find("devices") : root.end();
    if (root.is_discarded() || devices == root.end() || !devices->is_object() ||
        devices->size() > kMaxStoredDevices) {
        return {std::nullopt,
                path + ": not a simulator state file (expected {\"devices\": {...}})"};
    }
    for (const auto& item : devices->items()) {
        std::uint64_t eui64 = 0;
        const std::string& key = item.key();
        // std::from_chars does not accept a "0x" prefix in base 16, so parsing starts behind it,
        // and a key without digits is refused up front.
        auto [end, ec] = key.size() > 2 && key.starts_with("0x")
                             ? std::from_chars(key.data() + 2, key.data() + key.size(), eui64, 16)
                             : std::from_chars_result{key.data(), std::errc::invalid_argument};
        // The number must reach the end of the key: "0x1G" stops at the G and fails. A value
        // beyond 64 bits fails through `ec`.
        if (ec != std::errc() || end != key.data() + key.size()) {
            return {std::nullopt, path + ": devices." + item.key() + ": expected an EUI-64 key"};
        }
        StoredDevice device;
        std::string error = ReadDevice(item.value(), device);
        if (!error.empty()) {
            return {std::nullopt, path + ": devices." + item.key() + "." + error};
        }
        // Keys are compared as numbers, so "0x1A" and "0x001A" name the same device and the one
        // read later replaces the other.
        store.m_devices[eui64] = std::move(device);
    }
    return {std::move(store), ""};
}

// Hands out a copy; changes to it reach the store only through Save.
std::optional<StoredDevice> DeviceStore::Find(std::uint64_t eui64) const
{
    auto it = m_devices.find(eui64);
    if (it == m_devices.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Updates the entry in memory first, then writes every device, not just this one, since the file
// is replaced as a whole. When writing fails, the new state stays in memory and goes out with the
// next Save that succeeds.
bool DeviceStore::Save(std::uint64_t eui64, const StoredDevice& state, std::string& error)
{
    m_devices[eui64] = state;
    if (m_path.empty()) {
        return true;
    }
    json devices = json::object();
    for (const auto& [key, device] : m_devices) {
        json images = json::array();
        for (const auto& image : device.images) {
            // The JSON library turns a list of pairs that each begin with a string into an object,
            // so this adds one object per image. The member names must match those ReadDevice
            // looks up.
            images.push_back({{"name", image.name},
                              {"major", image.major},
                              {"minor", image.minor},
                              {"length", image.length},
                              {"value1", image.value1},
                              {"value2", image.value2}});
        }
        devices[HexKey(key)] = {{"images", images}, {"settings", ToHex(device.settings)}};
        // An empty upload is left out; ReadDevice takes a missing member as empty.
        if (!device.upload.empty()) {
            devices[HexKey(key)]["upload"] = ToHex(device.upload);
        }
    }
    json root = {{"devices", devices}};
    // Written beside the file and renamed over it, so that a simulator killed in the middle of a
    // save (as a device losing power) leaves the previous state or the new one, never half.
    const std::string temporary = m_path + ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        // Names can hold bytes that are not valid UTF-8, on which dump would throw by default. The
        // replace handler writes a substitute character instead.
        file << root.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
        // Flushing here brings out a write error, such as a full disk, while the previous state
        // file is still untouched.
        if (!file.flush()) {
            error = temporary + ": " + std::strerror(errno);
            return false;
        }
    }
    if (std::rename(temporary.c_str(), m_path.c_str()) != 0) {
        error = m_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace sim
