// What the simulator plays: adapters, the nodes on each bus, the target devices' identity and
// flash, loader timings and scripted faults. Read from JSON, or the built-in default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/config_rom.h"
#include "sim/scenario/faults.h"

namespace sim {

enum class NodeKind {
    Local,         // the adapter's own node
    Device,        // a target device: ROM, register space, vendor block, firmware loader
    Other,         // any other device: ROM only
    MinimalRom,    // a ROM of one quadlet, first byte 1
    LinkInactive,  // self-ID link-active bit clear; sends no answers
    Silent,        // link active but never answers
};

// The accepted identifiers a target device carries by default.
constexpr std::uint32_t kMakerVendorId = 0x00B7C4;
constexpr std::uint32_t kFaultyVendorId = 0x00B700;
constexpr std::uint32_t kModelIdA = 0x130009;
constexpr std::uint32_t kModelIdB = 0x140022;

// Limits the scenario reader enforces where the data enters.
constexpr std::size_t kMaxAdapters = 16;
constexpr std::size_t kMaxNodesPerBus = 63;
constexpr std::size_t kMaxImages = 32;
constexpr std::size_t kMaxImageNameLength = 15;
constexpr std::size_t kMaxNicknameLength = 255;
constexpr std::size_t kMaxFaults = 256;

struct ImageSetup {
    std::string name;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::uint32_t length = 0;
};

struct DeviceSetup {
    std::string nickname;
    std::uint32_t storedVendorId = kMakerVendorId;  // kept least significant byte first
    std::vector<ImageSetup> images;
    bool exactImageNames = false;  // the loader tells "DICE" from "dice"
};

struct NodeSetup {
    NodeKind kind = NodeKind::Other;
    RomIdentity identity;
    std::optional<std::vector<std::uint32_t>> rom;  // replaces the built ROM when given
    std::uint32_t bootReads = 0;  // reads of the first ROM quadlet that still find byte 0 zero
    std::size_t ports = 3;
    std::uint8_t speed = 2;
    std::uint64_t joinsAt = 0;  // the adapter's request at which it plugs in; 0: there from the
                                // start
    DeviceSetup device;         // kind Device only
};

struct AdapterSetup {
    std::string socketName;
    bool altInterface = false;
    std::uint32_t generation = 1;
    std::uint8_t gapCount = 63;
    std::vector<NodeSetup> nodes;
};

struct Timings {
    std::uint32_t deleteMs = 2000;
    std::uint32_t createMs = 3000;
    std::uint32_t commandMs = 0;  // every other loader command
    std::uint32_t busyPolls = 0;  // reads of the command register that still see the execute bit
    std::uint32_t answerMs = 0;   // every request waits this long before it is served: a slow bus
};

struct Scenario {
    std::vector<AdapterSetup> adapters;
    Timings timings;
    std::vector<FaultRule> faults;
};

// A parse result: the value, or an error message that names the source and the field or line.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;
};

Parsed<Scenario> ParseScenario(const std::string& text, const std::string& sourceName);
// Faults given on the command line: one JSON object or an array of them.
Parsed<std::vector<FaultRule>> ParseFaults(const std::string& text, const std::string& sourceName);

// The built-in demo scenario, as JSON text.
const std::string& DefaultScenarioText();

}  // namespace sim
