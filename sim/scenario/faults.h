// Scripted faults: each rule names an operation, where it applies and which of the matching
// events (the k-th to the n-th, counted from 1 per rule) it spoils.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class FaultKind {
    ReadError,      // matching async reads answer `status`
    WriteError,     // matching async writes answer `status` (121: a write time-out)
    LoaderBusy,     // matching busy checks find the execute bit set
    LoaderStatus,   // matching loader commands of `opcode` finish with `status`, doing nothing
    LoaderHang,     // matching loader commands of `opcode` keep the execute bit set
    WrongSum,       // matching upload sums answer the sum plus `delta`
    LockTaken,      // matching reads of the lock word find it taken
    RepairIgnored,  // matching writes of the stored vendor ID are acknowledged but dropped
    Vanish,         // the node stops answering after `after` requests
    BusReset,       // the bus resets when its `at`-th request arrives
    LostAck,        // matching async writes take effect, but answer `status` (121): no ack came
    Unplug,         // the node leaves the bus after `after` requests: a bus reset without it
    DriverStall,    // the driver takes the matching request and answers it and every later one
                    // of the adapter never
};

std::string_view FaultKindName(FaultKind kind);
std::optional<FaultKind> FaultKindFromName(std::string_view name);

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kWholeAddressSpace = 0xFFFF'FFFF'FFFF;

struct FaultRule {
    FaultKind kind = FaultKind::ReadError;
    std::optional<std::size_t> adapter;  // none: every adapter
    std::optional<std::uint8_t> node;    // none: every node the kind applies to
    std::uint64_t from = 1;              // first matching event spoiled, counted from 1
    std::uint64_t to = kUnlimited;       // last matching event spoiled
    std::uint64_t addressFirst = 0;      // read and write errors: inclusive address range
    std::uint64_t addressLast = kWholeAddressSpace;
    std::uint32_t status = 0;
    std::optional<std::uint32_t> opcode;  // loader faults and driver stalls: none means every
                                          // opcode (a stall: every request)
    std::uint32_t delta = 1;              // wrong sum
    std::uint64_t after = 0;              // vanish, unplug
    std::uint64_t at = 0;                 // bus reset
    std::uint32_t durationMs = 0;         // loader hang: 0 = never finishes
};

// Where an event happens.
struct FaultSite {
    std::size_t adapter = 0;
    std::uint8_t node = 0;
};

// The rules of a run and how many matching events each has seen.
class FaultPlan {
public:
    FaultPlan() = default;
    explicit FaultPlan(std::vector<FaultRule> rules);

    // Counts the event against every rule of `kind` that matches the site (and the address
    // range or opcode, where given) and returns the first rule whose window holds its count.
    const FaultRule* Hit(FaultKind kind, const FaultSite& site,
                         std::optional<std::uint64_t> addressFirst = std::nullopt,
                         std::uint64_t addressLast = 0,
                         std::optional<std::uint32_t> opcode = std::nullopt);

    // Rules of `kind` that apply to the site, without counting (vanish and bus reset, whose
    // thresholds the caller compares with its own counters).
    std::vector<const FaultRule*> RulesFor(FaultKind kind, const FaultSite& site) const;

private:
    struct Entry {
        FaultRule rule;
        std::uint64_t seen = 0;
    };
    static bool Applies(const FaultRule& rule, const FaultSite& site);
    std::vector<Entry> m_entries;
};

}  // namespace sim
