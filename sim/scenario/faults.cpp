// Matching events against the scripted fault rules.
#include "sim/scenario/faults.h"

#include <array>
#include <utility>

namespace sim {
namespace {

// Both lookups walk this table, so a new kind needs an entry here and the array size raised with
// it; without an entry it prints as "unknown" and cannot be named in a scenario.
constexpr std::array<std::pair<FaultKind, std::string_view>, 13> kKindNames{{
    {FaultKind::ReadError, "read_error"},
    {FaultKind::WriteError, "write_error"},
    {FaultKind::LoaderBusy, "loader_busy"},
    {FaultKind::LoaderStatus, "loader_status"},
    {FaultKind::LoaderHang, "loader_hang"},
    {FaultKind::WrongSum, "wrong_sum"},
    {FaultKind::LockTaken, "lock_taken"},
    {FaultKind::RepairIgnored, "repair_ignored"},
    {FaultKind::Vanish, "vanish"},
    {FaultKind::BusReset, "bus_reset"},
    {FaultKind::LostAck, "lost_ack"},
    {FaultKind::Unplug, "unplug"},
    {FaultKind::DriverStall, "driver_stall"},
}};

}  // namespace

std::string_view FaultKindName(FaultKind kind)
{
    for (const auto& [k, name] : kKindNames) {
        if (k == kind) {
            return name;
        }
    }
    return "unknown";
}

std::optional<FaultKind> FaultKindFromName(std::string_view name)
{
    for (const auto& [kind, n] : kKindNames) {
        if (n == name) {
            return kind;
        }
    }
    return std::nullopt;
}

FaultPlan::FaultPlan(std::vector<FaultRule> rules)
{
    for (auto& rule : rules) {
        m_entries.push_back({std::move(rule), 0});
    }
}

bool FaultPlan::Applies(const FaultRule& rule, const FaultSite& site)
{
    // An unset adapter or node matches whatever the site holds there.
    return (!rule.adapter || *rule.adapter == site.adapter) &&
           (!rule.node || *rule.node == site.node);
}

const FaultRule* FaultPlan::Hit(FaultKind kind, const FaultSite& site,
                                std::optional<std::uint64_t> addressFirst,
                                std::uint64_t addressLast, std::optional<std::uint32_t> opcode)
{
    const FaultRule* fired = nullptr;
    for (auto& entry : m_entries) {
        const FaultRule& rule = entry.rule;
        if (rule.kind != kind || !Applies(rule, site)) {
            continue;
        }
        // Both ranges are inclusive and an overlap is enough: a request for 100 to 107 meets a
        // rule for 104 to 104. An event without an address skips this test.
        if (addressFirst && (addressLast < rule.addressFirst || *addressFirst > rule.addressLast)) {
            continue;
        }
        if (rule.opcode && (!opcode || *rule.opcode != *opcode)) {
            continue;
        }
        // Counting goes on after an earlier rule has fired, so windows stay in step. With rules
        // for events 1 to 1 and 2 to 2, the first event fires the first rule and the second event
        // the second.
        ++entry.seen;
        if (fired == nullptr && entry.seen >= rule.from && entry.seen <= rule.to) {
            fired = &rule;
        }
    }
    return fired;
}

std::vector<const FaultRule*> FaultPlan::RulesFor(FaultKind kind, const FaultSite& site) const
{
    std::vector<const FaultRule*> rules;
    for (const auto& entry : m_entries) {
        if (entry.rule.kind == kind && Applies(entry.rule, site)) {
            // The pointers lead into m_entries and hold as long as the plan keeps its entries.
            rules.push_back(&entry.rule);
        }
    }
    return rules;
}

}  // namespace sim
