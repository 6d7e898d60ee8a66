// Reading scenarios from JSON. Every field is checked where it enters, and the first problem is
// reported with the source name and the field's path ("scenario.json: adapters[0].nodes[2].rom:
// expected an array of quadlets"). Unknown fields are errors, so a misspelt one is not ignored.
#include "sim/scenario/scenario.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sim/model/loader_registers.h"
#include "sim/model/self_id.h"

namespace sim {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxSocketNameLength = 64;
// One hour, the cap for loader timings and for the length of a scripted hang.
constexpr std::uint32_t kMaxDurationMs = 3'600'000;
constexpr std::uint32_t kMaxBusyPolls = 1'000'000;
// The simulator serves one request at a time, so a long answer time would stall every adapter.
constexpr std::uint32_t kMaxAnswerMs = 1000;
constexpr std::uint32_t kMaxBootReads = 1'000'000;
constexpr std::uint32_t kDefaultFaultBusStatus = 121;  // ERROR_SEM_TIMEOUT

// Index and Field build the paths shown in messages: Index("adapters", 0) gives "adapters[0]", and
// Field of that with "nodes" gives "adapters[0].nodes".
std::string Index(const std::string& path, std::size_t i)
{
    return path + "[" + std::to_string(i) + "]";
}

std::string Field(const std::string& path, std::string_view key)
{
    // At the root the path is empty and the key stands alone, without a leading dot.
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Field checks; each records the first error and returns false.
class Reader {
public:
    explicit Reader(std::string source) : m_source(std::move(source)) {}

    const std::string& Error() const { return m_error; }

    // Returns false so that a check can report and leave in one statement, and the callers' &&
    // chains stop there. The emptiness test is a sound "no error yet" mark, because a recorded
    // message holds at least the ": " after the source name.
    bool Fail(const std::string& path, const std::string& message)
    {
        if (m_error.empty()) {
            m_error = m_source + ": " + (path.empty() ? "" : path + ": ") + message;
        }
        return false;
    }

    // Runs before the fields of an object are read. The Optional... readers below take a missing
    // key as "keep the default", so a misspelt key would pass unnoticed without this check. A
    // field added to a reader has to be added to its list of known keys too.
    bool CheckObject(const json& value, const std::string& path,
                     std::initializer_list<std::string_view> known)
    {
        if (!value.is_object()) {
            return Fail(path, "expected an object");
        }
        for (const auto& item : value.items()) {
            if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
                return Fail(Field(path, item.key()), "unknown field");
            }
        }
        return true;
    }

    // An unsigned number: a JSON integer, or a string in decimal or with a 0x prefix.
    bool Unsigned(const json& value, const std::string& path, std::uint64_t max, std::uint64_t& out)
    {
        std::uint64_t number = 0;
        // The parser stores whole numbers without a minus sign as unsigned, so what reaches the
        // next branch was written with one. Fractions, exponents such as 1e3 and integers too
        // large for 64 bits are stored as floating point and end in "expected a number".
        if (value.is_number_unsigned()) {
            number = value.get<std::uint64_t>();
        } else if (value.is_number_integer()) {
            return Fail(path, "expected a number from 0 to " + std::to_string(max));
        } else if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            std::string_view digits = text;
            int base = 10;
            // A bare "0x" is too short to lose its prefix; it is then read as decimal, stops at
            // the x and is refused. "0x00C0FE" becomes "00C0FE" in base 16, that is 49406. A
            // leading zero alone does not mean octal: "010" is ten.
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
                digits.remove_prefix(2);
                base = 16;
            }
            auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
            // from_chars stops at the first character that is no digit, so the end has to be
            // compared as well, or "12ab" would pass as 12. It takes no sign or leading space for
            // an unsigned number, and reports a value beyond 64 bits through ec.
            if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
                return Fail(path, "expected a number, got \"" + text + "\"");
            }
        } else {
            return Fail(path, "expected a number");
        }
        if (number > max) {
            return Fail(path, "must be at most " + std::to_string(max));
        }
        // Written only after all checks, so a refused value leaves the caller's default as it was.
        out = number;
        return true;
    }

    // A missing key succeeds and leaves out untouched, so callers put the default there first. T
    // may also be a std::optional, as for a fault rule's adapter and node, which then stays empty
    // when the key is missing.
    template <typename T>
    bool OptionalUnsigned(const json& object, std::string_view key, const std::string& path,
                          std::uint64_t max, T& out)
    {
        auto it = object.find(key);
        if (it == object.end()) {
            return true;
        }
        std::uint64_t number = 0;
        if (!Unsigned(*it, Field(path, key), max, number)) {
            return false;
        }
        // The cast does not check the range: max must be a value that T can hold.
        out = static_cast<T>(number);
        return true;
    }

    bool OptionalSigned32(const json& object, std::string_view key, const std::string& path,
                          std::int32_t& out)
    {
        auto it = object.find(key);
        if (it == object.end()) {
            return true;
        }
        if (!it->is_number_integer()) {
            return Fail(Field(path, key), "expected a whole number");
        }
        std::int64_t number = it->get<std::int64_t>();
        // This test has to come before the signed one. A number above the signed 64-bit range
        // wraps when read as signed: 18446744073709551615 turns into -1, which would pass the
        // range check below.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0x7FFF'FFFF) {
            return Fail(Field(path, key), "does not fit 32 bits");
        }
        if (number < -0x8000'0000LL || number > 0x7FFF'FFFF) {
            return Fail(Field(path, key), "does not fit 32 bits");
        }
        out = static_cast<std::int32_t>(number);
        return true;
    }

    bool OptionalText(const json& object, std::string_view key, const std::string& path,
                      std::size_t maxLength, std::string& out)
    {
        auto it = object.find(key);
        if (it == object.end()) {
            return true;
        }
        if (!it->is_string()) {
            return Fail(Field(path, key), "expected a string");
        }
        const std::string& text = it->get_ref<const std::string&>();
        // Counts bytes of UTF-8, not characters, unlike OptionalDeviceText.
        if (text.size() > maxLength) {
            return Fail(Field(path, key), "longer than " + std::to_string(maxLength) + " bytes");
        }
        if (text.find('\0') != std::string::npos) {
            return Fail(Field(path, key), "contains a NUL character");
        }
        out = text;
        return true;
    }

    // A text the device stores (a nickname, a ROM's name), written in the scenario's UTF-8 and
    // stored in Latin-1 (ISO 8859-1), the encoding in which the updater shows the device's
    // bytes; maxLength counts the stored bytes, one a character.
    bool OptionalDeviceText(const json& object, std::string_view key, const std::string& path,
                            std::size_t maxLength, std::string& out)
    {
        auto it = object.find(key);
        if (it == object.end()) {
            return true;
        }
        if (!it->is_string()) {
            return Fail(Field(path, key), "expected a string");
        }
        std::string latin1;
        // Converts into a local string, so out keeps its default when a character is refused.
        if (const std::optional<Refused> refused =
                ToLatin1(it->get_ref<const std::string&>(), latin1)) {
            return Fail(Field(path, key), "character " + std::to_string(refused->position) + " (" +
                                              refused->codePoint +
                                              ") cannot be stored: the device keeps its texts in "
                                              "Latin-1, which holds U+0000 to U+00FF only");
        }
        // Measured after the conversion: an "é" takes two bytes in the scenario but counts as one
        // here.
        if (latin1.size() > maxLength) {
            return Fail(Field(path, key),
                        "longer than " + std::to_string(maxLength) + " characters");
        }
        if (latin1.find('\0') != std::string::npos) {
            return Fail(Field(path, key), "contains a NUL character");
        }
        out = std::move(latin1);
        return true;
    }

private:
    // The first character of a text that Latin-1 cannot hold: its place from 1, and U+XXXX.
    struct Refused {
        std::size_t position = 0;
        std::string codePoint;
    };

    // The parser let only valid UTF-8 through: a lead byte tells the sequence's length.
    static std::optional<Refused> ToLatin1(const std::string& utf8, std::string& latin1)
    {
        // Counts characters while i counts bytes, so the message points to the character a reader
        // would count to: in "é€" the refused one is character 2, though it starts at byte offset
        // 2 counted from 0.
        std::size_t position = 0;
        // Bounded by the text: each pass takes one whole character.
        for (std::size_t i = 0; i < utf8.size(); ++position) {
            const auto lead = static_cast<unsigned char>(utf8[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F
            // for three, 0x07 for four. Each further byte then adds six bits. "é" is C3 A9: C3
            // gives 3, and 3 shifted by six with 0x29 added gives 0xE9.
            char32_t code = length == 1 ? lead : lead & (0x7F >> length);
            for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
                code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            }
            // Latin-1 has the same numbers as the first 256 code points, so a code up to 0xFF is
            // stored as it is. "€" (E2 82 AC) decodes to 0x20AC and is refused as "U+20AC".
            if (code > 0xFF) {
                char text[16];
                std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
                return Refused{position + 1, text};
            }
            latin1.push_back(static_cast<char>(code));
            i += length;
        }
        return std::nullopt;
    }

    std::string m_source;
    std::string m_error;
};

// What a node kind of the scenario starts with, before the node's own fields replace parts of it.
// Several names may share one NodeKind: "booting" is an Other node that differs in its model and
// in its one boot read.
struct KindDefaults {
    std::string_view name;
    NodeKind kind;
    std::uint32_t vendorId;
    std::uint32_t modelId;
    const char* vendorName;
    const char* modelName;
    std::uint32_t bootReads;
};

constexpr KindDefaults kKinds[] = {
    {"local", NodeKind::Local, 0x00FACE, 0x000001, "Host", "IEEE 1394 Host Adapter", 0},
    {"device", NodeKind::Device, kMakerVendorId, kModelIdA, "Ostrana", "Tessel 810 Audio Interface",
     0},
    {"other", NodeKind::Other, 0x00C0FE, 0x000210, "Tiber Audio", "Patchbay 16", 0},
    {"booting", NodeKind::Other, 0x00C0FE, 0x000211, "Tiber Audio", "Patchbay 32", 1},
    {"minimal_rom", NodeKind::MinimalRom, 0x00C0FE, 0, "", "", 0},
    {"link_inactive", NodeKind::LinkInactive, 0, 0, "", "", 0},
    {"silent", NodeKind::Silent, 0, 0, "", "", 0},
};

// Matches the exact spelling, including case. The result points into the static table, so it needs
// no release; null means an unknown name.
const KindDefaults* FindKind(std::string_view name)
{
    for (const auto& kind : kKinds) {
        if (kind.name == name) {
            return &kind;
        }
    }
    return nullptr;
}

// The names stand for the codes 0, 1 and 2. A speed given as a string has to be one of these
// names, so "1" in quotes is refused here although other number fields take it; the plain number 1
// goes through OptionalUnsigned and means S200.
bool ReadSpeed(Reader& reader, const json& node, const std::string& path, std::uint8_t& speed)
{
    auto it = node.find("speed");
    if (it == node.end()) {
        return true;
    }
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (text == "S100" || text == "S200" || text == "S400") {
            speed = static_cast<std::uint8_t>(text == "S100" ? 0 : text == "S200" ? 1 : 2);
            return true;
        }
        return reader.Fail(Field(path, "speed"), "expected S100, S200 or S400");
    }
    return reader.OptionalUnsigned(node, "speed", path, 2, speed);
}

bool ReadRom(Reader& reader, const json& node, const std::string& path, NodeSetup& setup)
{
    auto it = node.find("rom");
    if (it == node.end()) {
        return true;
    }
    std::string romPath = Field(path, "rom");
    // A ROM holds at most 256 quadlets (1 KiB).
    if (!it->is_array() || it->empty() || it->size() > kConfigRomMaxQuadlets) {
        return reader.Fail(romPath, "expected an array of quadlets (1 to 256)");
    }
    // Collected apart and moved over at the end, so a bad quadlet leaves setup.rom as it was. Its
    // message carries the index, as in "rom[3]".
    std::vector<std::uint32_t> rom;
    for (std::size_t i = 0; i < it->size(); ++i) {
        std::uint64_t quadlet = 0;
        if (!reader.Unsigned((*it)[i], Index(romPath, i), 0xFFFF'FFFF, quadlet)) {
            return false;
        }
        rom.push_back(static_cast<std::uint32_t>(quadlet));
    }
    setup.rom = std::move(rom);
    return true;
}

bool ReadImages(Reader& reader, const json& node, const std::string& path, DeviceSetup& device)
{
    auto it = node.find("images");
    if (it == node.end()) {
        return true;
    }
    std::string imagesPath = Field(path, "images");
    if (!it->is_array()) {
        return reader.Fail(imagesPath, "expected an array of images");
    }
    // The limit is written out in the message as well, so the text has to change together with
    // kMaxImages.
    if (it->size() > kMaxImages) {
        return reader.Fail(imagesPath, "holds more than 32 images");
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
        const json& image = (*it)[i];
        std::string imagePath = Index(imagesPath, i);
        ImageSetup setup;
        if (!reader.CheckObject(image, imagePath, {"name", "major", "minor", "length"}) ||
            !reader.OptionalText(image, "name", imagePath, kMaxImageNameLength, setup.name) ||
            !reader.OptionalSigned32(image, "major", imagePath, setup.major) ||
            !reader.OptionalSigned32(image, "minor", imagePath, setup.minor) ||
            !reader.OptionalUnsigned(image, "length", imagePath, 0xFFFF'FFFF, setup.length)) {
            return false;
        }
        // OptionalText checks just the upper length, so an explicit "" gets through it and has to
        // be stopped here.
        if (setup.name.empty()) {
            return reader.Fail(Field(imagePath, "name"), "expected a name of 1 to 15 characters");
        }
        device.images.push_back(std::move(setup));
    }
    return true;
}

// How the loader compares image names: "ignore_case" (the default) or "exact".
bool ReadImageNames(Reader& reader, const json& node, const std::string& path, DeviceSetup& device)
{
    auto it = node.find("image_names");
    if (it == node.end()) {
        return true;
    }
    // Comparing the JSON value itself covers wrong types too: a number or a list equals neither
    // string and gets the same message.
    if (*it != "ignore_case" && *it != "exact") {
        return reader.Fail(Field(path, "image_names"), "expected \"ignore_case\" or \"exact\"");
    }
    device.exactImageNames = *it == "exact";
    return true;
}

// Needs setup.kind to be set already. 0 stands for a node present from the start, so a local node
// may spell out 0 but no other value.
bool ReadJoinsAt(Reader& reader, const json& node, const std::string& path, NodeSetup& setup)
{
    if (!reader.OptionalUnsigned(node, "joins_at", path, kUnlimited - 1, setup.joinsAt)) {
        return false;
    }
    if (setup.joinsAt != 0 && setup.kind == NodeKind::Local) {
        return reader.Fail(Field(path, "joins_at"), "the local node is on its bus from the start");
    }
    return true;
}

// Works in a fixed order: the kind is read first, since both the defaults and the allowed fields
// depend on it; then the defaults are filled in; last, the node's own fields replace them. Adapter
// and position serve just for the default EUI-64.
bool ReadNode(Reader& reader, const json& node, const std::string& path, std::size_t adapter,
              std::size_t position, NodeSetup& setup)
{
    if (!node.is_object()) {
        return reader.Fail(path, "expected an object");
    }
    // Looked up before the check for unknown fields, because the list of known fields cannot be
    // chosen without it.
    auto kindIt = node.find("kind");
    if (kindIt == node.end() || !kindIt->is_string()) {
        return reader.Fail(Field(path, "kind"),
                           "expected one of local, device, other, booting, minimal_rom, "
                           "link_inactive, silent");
    }
    const KindDefaults* kind = FindKind(kindIt->get_ref<const std::string&>());
    if (kind == nullptr) {
        return reader.Fail(Field(path, "kind"),
                           "unknown node kind \"" + kindIt->get_ref<const std::string&>() + "\"");
    }
    setup.kind = kind->kind;
    setup.identity.vendorId = kind->vendorId;
    setup.identity.modelId = kind->modelId;
    setup.identity.vendorName = kind->vendorName;
    setup.identity.modelName = kind->modelName;
    // Keeps the default EUI-64 values distinct: the kind's vendor ID fills the top 24 bits, the
    // adapter starts at bit 16 and the position, from 1, sits at the bottom. The third node of
    // adapter 1 with kind "other" gets 0x00C0FE0000010003. A vendor_id in the scenario does not
    // change this value; a scenario that wants the two to agree gives eui64 as well.
    setup.identity.eui64 = (static_cast<std::uint64_t>(kind->vendorId) << 40) |
                           (static_cast<std::uint64_t>(adapter) << 16) | (position + 1);
    setup.bootReads = kind->bootReads;

    // A "booting" node counts here too, as its NodeKind is Other. The first list also names the
    // fields of a target device, so that the check after it can refuse them on other nodes with a
    // clearer message than "unknown field".
    bool hasRom = setup.kind == NodeKind::Local || setup.kind == NodeKind::Device ||
                  setup.kind == NodeKind::Other;
    bool ok = hasRom ? reader.CheckObject(
                           node, path,
                           {"kind", "vendor_id", "model_id", "eui64", "vendor_name", "model_name",
                            "rom", "boot_reads", "ports", "speed", "capabilities", "nickname",
                            "stored_vendor_id", "images", "image_names", "joins_at"})
              : setup.kind == NodeKind::MinimalRom
                  ? reader.CheckObject(
                        node, path,
                        {"kind", "vendor_id", "rom", "boot_reads", "ports", "speed", "joins_at"})
                  : reader.CheckObject(node, path, {"kind", "ports", "speed", "joins_at"});
    if (!ok) {
        return false;
    }
    // Catches the local and other nodes, whose list let these fields through. The kinds with the
    // shorter lists have been stopped by CheckObject already.
    if (setup.kind != NodeKind::Device) {
        for (std::string_view deviceOnly :
             {"nickname", "stored_vendor_id", "images", "image_names"}) {
            if (node.contains(deviceOnly)) {
                return reader.Fail(Field(path, deviceOnly),
                                   "only a target device (kind device) "
                                   "has this field");
            }
        }
    }
    if (setup.kind == NodeKind::Device) {
        // Set before the fields are read, so a nickname in the scenario replaces it, even an empty
        // one.
        setup.device.nickname = "Studio Rack A";
    }
    // The chain stops at the first field that fails, and that one is reported. Fields the node
    // leaves out keep the values set above. The ports get just their upper bound here; whether
    // they are enough is checked in ReadAdapter, once the number of nodes is known.
    return reader.OptionalUnsigned(node, "vendor_id", path, 0xFFFFFF, setup.identity.vendorId) &&
           reader.OptionalUnsigned(node, "model_id", path, 0xFFFFFF, setup.identity.modelId) &&
           reader.OptionalUnsigned(node, "eui64", path, ~std::uint64_t{0}, setup.identity.eui64) &&
           reader.OptionalDeviceText(node, "vendor_name", path, kRomTextMaxLength,
                                     setup.identity.vendorName) &&
           reader.OptionalDeviceText(node, "model_name", path, kRomTextMaxLength,
                                     setup.identity.modelName) &&
           reader.OptionalUnsigned(node, "capabilities", path, 0xFFFF'FFFF,
                                   setup.identity.busCapabilities) &&
           ReadRom(reader, node, path, setup) &&
           reader.OptionalUnsigned(node, "boot_reads", path, kMaxBootReads, setup.bootReads) &&
           reader.OptionalUnsigned(node, "ports", path, kMaxPorts, setup.ports) &&
           ReadSpeed(reader, node, path, setup.speed) &&
           reader.OptionalDeviceText(node, "nickname", path, kMaxNicknameLength,
                                     setup.device.nickname) &&
           reader.OptionalUnsigned(node, "stored_vendor_id", path, 0xFFFFFF,
                                   setup.device.storedVendorId) &&
           ReadImages(reader, node, path, setup.device) &&
           ReadImageNames(reader, node, path, setup.device) &&
           ReadJoinsAt(reader, node, path, setup);
}

// Reads one adapter, then checks its nodes as a whole. The index gives the default name and goes
// into the nodes' default EUI-64 values.
bool ReadAdapter(Reader& reader, const json& adapter, const std::string& path, std::size_t index,
                 AdapterSetup& setup)
{
    if (!reader.CheckObject(adapter, path,
                            {"name", "interface", "generation", "gap_count", "nodes"})) {
        return false;
    }
    setup.socketName = "adapter" + std::to_string(index);
    if (!reader.OptionalText(adapter, "name", path, kMaxSocketNameLength, setup.socketName)) {
        return false;
    }
    // Applies to the name after defaults. With '/' outside the allowed set and a leading '.'
    // refused, a name cannot be ".", ".." or a path with several parts.
    bool nameOk = !setup.socketName.empty() && setup.socketName[0] != '.' &&
                  std::all_of(setup.socketName.begin(), setup.socketName.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
                  });
    if (!nameOk) {
        return reader.Fail(Field(path, "name"), "expected letters, digits, '-', '_' or '.'");
    }
    if (auto it = adapter.find("interface"); it != adapter.end()) {
        // Like image_names, this compares the JSON value, so a value that is not a string falls
        // into the error branch.
        if (*it == "primary" || *it == "alt") {
            setup.altInterface = *it == "alt";
        } else {
            return reader.Fail(Field(path, "interface"), "expected \"primary\" or \"alt\"");
        }
    }
    if (!reader.OptionalUnsigned(adapter, "generation", path, 0xFFFF'FFFF, setup.generation) ||
        !reader.OptionalUnsigned(adapter, "gap_count", path, 63, setup.gapCount)) {
        return false;
    }
    if (setup.generation == 0) {
        return reader.Fail(Field(path, "generation"), "must not be 0 (0 means \"any\")");
    }
    // Unlike most of the adapter's fields, nodes is required: an adapter without it has no bus to
    // simulate.
    auto nodes = adapter.find("nodes");
    std::string nodesPath = Field(path, "nodes");
    // A bus holds at most 63 nodes.
    if (nodes == adapter.end() || !nodes->is_array() || nodes->empty() ||
        nodes->size() > kMaxNodesPerBus) {
        return reader.Fail(nodesPath, "expected an array of 1 to 63 nodes");
    }
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        NodeSetup node;
        // The node's place in the array is handed on as its position, so reordering the array also
        // changes the default EUI-64 values.
        if (!ReadNode(reader, (*nodes)[i], Index(nodesPath, i), index, i, node)) {
            return false;
        }
        setup.nodes.push_back(std::move(node));
    }
    // A second pass, because the ports a node needs depend on its place and on the length of the
    // whole chain. The message names the node's ports field even where the scenario leaves it out
    // and the default is too small.
    for (std::size_t i = 0; i < setup.nodes.size(); ++i) {
        std::size_t needed = ChainPortsNeeded(i, setup.nodes.size());
        if (setup.nodes[i].ports < needed) {
            return reader.Fail(Field(Index(nodesPath, i), "ports"),
                               "the node needs " + std::to_string(needed) +
                                   " ports to sit on the bus's daisy chain");
        }
    }
    // Refuses both a bus without a local node and one with two.
    auto locals = std::count_if(setup.nodes.begin(), setup.nodes.end(),
                                [](const NodeSetup& n) { return n.kind == NodeKind::Local; });
    if (locals != 1) {
        return reader.Fail(nodesPath, "needs exactly one node of kind local");
    }
    return true;
}

// Leaves the timings at their defaults when the object is missing, and takes a partial object:
// {"delete_ms": 50} changes that one value.
bool ReadTimings(Reader& reader, const json& root, Timings& timings)
{
    auto it = root.find("timings");
    if (it == root.end()) {
        return true;
    }
    const std::string path = "timings";
    return reader.CheckObject(
               *it, path, {"delete_ms", "create_ms", "command_ms", "busy_polls", "answer_ms"}) &&
           reader.OptionalUnsigned(*it, "delete_ms", path, kMaxDurationMs, timings.deleteMs) &&
           reader.OptionalUnsigned(*it, "create_ms", path, kMaxDurationMs, timings.createMs) &&
           reader.OptionalUnsigned(*it, "command_ms", path, kMaxDurationMs, timings.commandMs) &&
           reader.OptionalUnsigned(*it, "busy_polls", path, kMaxBusyPolls, timings.busyPolls) &&
           reader.OptionalUnsigned(*it, "answer_ms", path, kMaxAnswerMs, timings.answerMs);
}

// Takes one address or a pair of inclusive bounds. Without the field the rule keeps its default
// range, the whole address space, and so matches at every address.
bool ReadAddressRange(Reader& reader, const json& fault, const std::string& path, FaultRule& rule)
{
    auto it = fault.find("address");
    if (it == fault.end()) {
        return true;
    }
    std::string addressPath = Field(path, "address");
    if (it->is_array()) {
        if (it->size() != 2) {
            return reader.Fail(addressPath, "expected an address or [first, last]");
        }
        if (!reader.Unsigned((*it)[0], Index(addressPath, 0), kWholeAddressSpace,
                             rule.addressFirst) ||
            !reader.Unsigned((*it)[1], Index(addressPath, 1), kWholeAddressSpace,
                             rule.addressLast)) {
            return false;
        }
        // A reversed range could hardly overlap a request as meant in FaultPlan::Hit, so it is
        // refused here; equal bounds are fine and mean one address.
        if (rule.addressFirst > rule.addressLast) {
            return reader.Fail(addressPath, "first address lies above the last");
        }
        return true;
    }
    if (!reader.Unsigned(*it, addressPath, kWholeAddressSpace, rule.addressFirst)) {
        return false;
    }
    // A single address is a range of one. Without this line the end would stay at the top of the
    // address space, and the rule would cover everything from the address upwards.
    rule.addressLast = rule.addressFirst;
    return true;
}

bool ReadOpcode(Reader& reader, const json& fault, const std::string& path, FaultRule& rule)
{
    auto it = fault.find("opcode");
    if (it == fault.end()) {
        return true;
    }
    // A string is tried as a command name first. When it is none, it falls through to Unsigned,
    // which still accepts "12" or "0x0C" and refuses the rest as not a number.
    if (it->is_string()) {
        if (auto opcode = LoaderOpcodeFromName(it->get_ref<const std::string&>())) {
            rule.opcode = *opcode;
            return true;
        }
    }
    std::uint64_t number = 0;
    if (!reader.Unsigned(*it, Field(path, "opcode"), 0x7FFF'FFFF, number)) {
        return false;
    }
    rule.opcode = static_cast<std::uint32_t>(number);
    return true;
}

// Settles which matching events a rule spoils. Without to or count the window stays open, as
// rule.to keeps kUnlimited; a written to ends one below that value. Kinds whose field list has no
// from, to or count pass through here with the defaults.
bool ReadWindow(Reader& reader, const json& fault, const std::string& path, FaultRule& rule)
{
    std::uint64_t count = 0;
    if (!reader.OptionalUnsigned(fault, "from", path, kUnlimited - 1, rule.from) ||
        !reader.OptionalUnsigned(fault, "to", path, kUnlimited - 1, rule.to) ||
        !reader.OptionalUnsigned(fault, "count", path, kUnlimited / 2, count)) {
        return false;
    }
    if (rule.from == 0) {
        return reader.Fail(Field(path, "from"), "events are counted from 1");
    }
    // Asks for the key rather than for a nonzero count, so that an explicit 0 is told apart from a
    // missing field and refused.
    if (fault.contains("count")) {
        if (fault.contains("to")) {
            return reader.Fail(Field(path, "count"), "give either to or count");
        }
        if (count == 0) {
            return reader.Fail(Field(path, "count"), "must be at least 1");
        }
        // Both ends are inclusive, hence the -1: from 3 with count 2 gives to 4, the third and
        // fourth events. A sum that wraps past 64 bits comes out below from and is refused by the
        // next check.
        rule.to = rule.from + count - 1;
    }
    if (rule.to < rule.from) {
        return reader.Fail(Field(path, "to"), "lies below from");
    }
    return true;
}

// Reads the kind, then the fields that kind allows, then those shared by several kinds. Each case
// sets the kind's default status, where it has one, before the status field is read further down.
bool ReadFault(Reader& reader, const json& fault, const std::string& path, FaultRule& rule)
{
    if (!fault.is_object()) {
        return reader.Fail(path, "expected an object");
    }
    auto kindIt = fault.find("kind");
    // Stays empty for a missing kind, one that is not a string and an unknown name alike, so the
    // three share one message.
    std::optional<FaultKind> kind;
    if (kindIt != fault.end() && kindIt->is_string()) {
        kind = FaultKindFromName(kindIt->get_ref<const std::string&>());
    }
    if (!kind) {
        return reader.Fail(Field(path, "kind"),
                           "expected one of read_error, write_error, loader_busy, loader_status, "
                           "loader_hang, wrong_sum, lock_taken, repair_ignored, vanish, bus_reset, "
                           "lost_ack, unplug, driver_stall");
    }
    rule.kind = *kind;
    // A new FaultKind needs a case in this switch as well as its name in the table of faults.cpp:
    // ok starts as false, so a kind without a case is refused.
    bool ok = false;
    switch (rule.kind) {
    case FaultKind::ReadError:
    case FaultKind::WriteError:
    case FaultKind::LostAck:
        rule.status = kDefaultFaultBusStatus;
        ok = reader.CheckObject(
                 fault, path,
                 {"kind", "adapter", "node", "from", "to", "count", "address", "status"}) &&
             ReadAddressRange(reader, fault, path, rule);
        break;
    case FaultKind::LoaderStatus:
        // A default other than 0, so that a loader_status rule without a status still makes the
        // command fail.
        rule.status = kLoaderStatusFlashError;
        ok = reader.CheckObject(
                 fault, path,
                 {"kind", "adapter", "node", "from", "to", "count", "opcode", "status"}) &&
             ReadOpcode(reader, fault, path, rule);
        break;
    case FaultKind::LoaderHang:
        ok = reader.CheckObject(
                 fault, path,
                 {"kind", "adapter", "node", "from", "to", "count", "opcode", "duration_ms"}) &&
             ReadOpcode(reader, fault, path, rule) &&
             reader.OptionalUnsigned(fault, "duration_ms", path, kMaxDurationMs, rule.durationMs);
        break;
    case FaultKind::WrongSum:
        ok = reader.CheckObject(fault, path,
                                {"kind", "adapter", "node", "from", "to", "count", "delta"}) &&
             reader.OptionalUnsigned(fault, "delta", path, 0xFFFF'FFFF, rule.delta);
        // Adding 0 would leave the sum right, so the rule would count its events and spoil none. A
        // missing delta keeps the default 1.
        if (ok && rule.delta == 0) {
            return reader.Fail(Field(path, "delta"), "must not be 0");
        }
        break;
    case FaultKind::LoaderBusy:
    case FaultKind::LockTaken:
    case FaultKind::RepairIgnored:
        ok = reader.CheckObject(fault, path, {"kind", "adapter", "node", "from", "to", "count"});
        break;
    case FaultKind::Vanish:
    case FaultKind::Unplug:
        ok = reader.CheckObject(fault, path, {"kind", "adapter", "node", "after"});
        // Required, since a missing field would keep the default 0 and silently mean a node gone
        // before its first request. An explicit 0 is accepted.
        if (ok && !fault.contains("after")) {
            return reader.Fail(Field(path, "after"), "expected the number of requests answered");
        }
        // vanish may leave the node out and then applies to all nodes, but an unplug has to name
        // the one that leaves the bus.
        if (ok && rule.kind == FaultKind::Unplug && !fault.contains("node")) {
            return reader.Fail(Field(path, "node"), "expected the node that is unplugged");
        }
        ok = ok && reader.OptionalUnsigned(fault, "after", path, kUnlimited - 1, rule.after);
        break;
    case FaultKind::DriverStall:
        // Takes no to or count: after the first hit the adapter's later requests go unanswered
        // too, so an end would have no meaning.
        ok = reader.CheckObject(fault, path, {"kind", "adapter", "node", "from", "opcode"}) &&
             ReadOpcode(reader, fault, path, rule);
        break;
    case FaultKind::BusReset:
        // Takes no node, because a reset concerns the whole bus. Requests count from 1, so the
        // default 0 cannot stand in for a missing at.
        ok = reader.CheckObject(fault, path, {"kind", "adapter", "at"});
        if (ok && !fault.contains("at")) {
            return reader.Fail(Field(path, "at"), "expected the number of the request");
        }
        ok = ok && reader.OptionalUnsigned(fault, "at", path, kUnlimited - 1, rule.at);
        if (ok && rule.at == 0) {
            return reader.Fail(Field(path, "at"), "requests are counted from 1");
        }
        break;
    }
    if (!ok) {
        return false;
    }
    // CheckObject has already refused status for the kinds that do not use it. The test for 0 sits
    // inside this block, as those kinds keep status 0 and must not fail on it.
    if (fault.contains("status")) {
        if (!reader.OptionalUnsigned(fault, "status", path, 0xFFFF'FFFF, rule.status)) {
            return false;
        }
        if (rule.status == 0) {
            return reader.Fail(Field(path, "status"), "a failure needs a status other than 0");
        }
    }
    // The bounds are the largest indexes a scenario may have, not those of the scenario at hand:
    // ParseFaults reads rules without one, so there is nothing closer to compare with. Left out,
    // adapter and node stay empty and match all.
    return reader.OptionalUnsigned(fault, "adapter", path, kMaxAdapters - 1, rule.adapter) &&
           reader.OptionalUnsigned(fault, "node", path, kMaxNodesPerBus - 1, rule.node) &&
           ReadWindow(reader, fault, path, rule);
}

// The single-object form is reached through ParseFaults; ParseScenario insists on an array before
// it calls this. Rules read before a failure stay in the vector, so callers discard it when the
// result is false.
bool ReadFaultList(Reader& reader, const json& faults, const std::string& path,
                   std::vector<FaultRule>& rules)
{
    if (faults.is_object()) {
        FaultRule rule;
        if (!ReadFault(reader, faults, path, rule)) {
            return false;
        }
        rules.push_back(rule);
        return true;
    }
    if (!faults.is_array()) {
        return reader.Fail(path, "expected a fault object or an array of them");
    }
    for (std::size_t i = 0; i < faults.size(); ++i) {
        FaultRule rule;
        // Checked before the next rule is read, so 256 rules pass and the 257th is refused
        // whatever it holds.
        if (rules.size() >= kMaxFaults) {
            return reader.Fail(path, "holds more than 256 faults");
        }
        if (!ReadFault(reader, faults[i], Index(path, i), rule)) {
            return false;
        }
        rules.push_back(rule);
    }
    return true;
}

// Parses the text, with comments allowed; a syntax error names its line and column.
std::optional<json> ParseJson(Reader& reader, const std::string& text)
{
    try {
        // The arguments after the text are: no callback, throw on errors, and skip comments. The
        // throw is what brings the position of a syntax error into the message.
        return json::parse(text, nullptr, true, true);
    } catch (const json::parse_error& error) {
        std::string message = error.what();
        if (auto end = message.find("] ");
            message.starts_with("[json.exception") && end != std::string::npos) {
            message.erase(0, end + 2);
        }
        reader.Fail("", message);
        return std::nullopt;
    }
}

}  // namespace

// Returns either a scenario with an empty error or no scenario with the first error, never a
// partly filled one. The adapters come first, then the check across them, then timings and faults,
// so with several mistakes the one reported follows this order and not the order in the text.
Parsed<Scenario> ParseScenario(const std::string& text, const std::string& sourceName)
{
    Reader reader(sourceName);
    std::optional<json> root = ParseJson(reader, text);
    if (!root) {
        return {std::nullopt, reader.Error()};
    }
    Scenario scenario;
    if (!reader.CheckObject(*root, "", {"adapters", "timings", "faults"})) {
        return {std::nullopt, reader.Error()};
    }
    // The one required field at the root; without timings or faults the defaults and an empty rule
    // list apply.
    auto adapters = root->find("adapters");
    if (adapters == root->end() || !adapters->is_array() || adapters->empty() ||
        adapters->size() > kMaxAdapters) {
        reader.Fail("adapters", "expected an array of 1 to 16 adapters");
        return {std::nullopt, reader.Error()};
    }
    for (std::size_t i = 0; i < adapters->size(); ++i) {
        AdapterSetup adapter;
        if (!ReadAdapter(reader, (*adapters)[i], Index("adapters", i), i, adapter)) {
            return {std::nullopt, reader.Error()};
        }
        scenario.adapters.push_back(std::move(adapter));
    }
    // Compares each adapter with those before it, so the later one of a pair is reported. The same
    // name is allowed once per interface. Default names take part: if the first adapter has no
    // name and the second is called "adapter0", they clash when their interfaces match.
    for (std::size_t i = 0; i < scenario.adapters.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (scenario.adapters[i].socketName == scenario.adapters[j].socketName &&
                scenario.adapters[i].altInterface == scenario.adapters[j].altInterface) {
                reader.Fail(Field(Index("adapters", i), "name"), "used by another adapter");
                return {std::nullopt, reader.Error()};
            }
        }
    }
    if (!ReadTimings(reader, *root, scenario.timings)) {
        return {std::nullopt, reader.Error()};
    }
    if (auto faults = root->find("faults"); faults != root->end()) {
        if (!faults->is_array()) {
            reader.Fail("faults", "expected an array of faults");
            return {std::nullopt, reader.Error()};
        }
        if (!ReadFaultList(reader, *faults, "faults", scenario.faults)) {
            return {std::nullopt, reader.Error()};
        }
    }
    return {std::move(scenario), ""};
}

// Reads fault rules on their own, without a scenario around them. The root has an empty path, so
// messages start at the rule itself: "kind" for a single object, "[0].kind" in an array.
Parsed<std::vector<FaultRule>> ParseFaults(const std::string& text, const std::string& sourceName)
{
    Reader reader(sourceName);
    std::optional<json> root = ParseJson(reader, text);
    std::vector<FaultRule> rules;
    // The order matters: when the text does not parse, root is empty and must not be dereferenced,
    // and the reader already holds the syntax error.
    if (!root || !ReadFaultList(reader, *root, "", rules)) {
        return {std::nullopt, reader.Error()};
    }
    return {std::move(rules), ""};
}

}  // namespace sim
