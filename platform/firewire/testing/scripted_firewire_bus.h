// A card's bus scripted in memory for request-level tests: nodes with their configuration ROM,
// speed and memory regions, answers queued for the next transactions, and every transaction
// recorded as it reached the bus.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/firewire/testing/fake_firewire_kernel.h"

namespace platform::testing {

struct ScriptedNode {
    std::uint8_t number = 0;
    std::vector<std::uint32_t> rom;  // empty: no device file
    int speed = FAKE_SPEED_S400;
    bool linkActive = true;
    std::uint64_t identity = 0;  // 0: the EUI-64 of the ROM
};

// A transaction as it reached the bus, and the device that took it: its identity, the EUI-64
// of its ROM unless the node gives one (0: no node had that number).
struct ScriptedReceipt {
    std::uint64_t device = 0;
    FakeTransaction transaction;
    bool operator==(const ScriptedReceipt&) const = default;
};

class ScriptedFirewireBus : public FakeFirewireBus {
public:
    explicit ScriptedFirewireBus(std::uint32_t generation = 1) : m_generation(generation) {}

    // Adds a node; the local node is the card itself. Self-IDs follow the nodes' numbers.
    void AddNode(const ScriptedNode& node, bool local = false);
    void RemoveNode(std::uint8_t number);
    // Gives a node (and its memory) a new number, as a bus reset may.
    void Renumber(std::uint8_t from, std::uint8_t to);
    // Two nodes (and their memory) take each other's number.
    void Swap(std::uint8_t a, std::uint8_t b);
    void SetGeneration(std::uint32_t generation);
    // Self-ID packets after those of the nodes (continuation packets, or more than a map holds).
    void AppendSelfIds(std::vector<std::uint32_t> packets);
    // Memory of a node: reads inside a region return its bytes, writes inside it land there;
    // the ROM reads as the node's ROM; anything else is an address error.
    void MapMemory(std::uint8_t node, std::uint64_t address, std::vector<BYTE> bytes);
    std::vector<BYTE> Memory(std::uint8_t node, std::uint64_t address) const;
    // The next transactions are answered from this queue first, in order.
    void QueueAnswer(FakeAnswer answer);
    std::vector<FakeTransaction> Transactions() const;
    std::vector<ScriptedReceipt> Receipts() const;
    void ClearTransactions();

    FakeBusTopology Topology() override;
    FakeAnswer Transact(const FakeTransaction& transaction) override;

private:
    void RenumberLocked(std::uint8_t from, std::uint8_t to);
    FakeAnswer FromMemory(const FakeTransaction& transaction);

    mutable std::mutex m_mutex;
    std::uint32_t m_generation;
    std::uint8_t m_local = 0;
    std::vector<ScriptedNode> m_nodes;
    std::vector<std::uint32_t> m_extraSelfIds;
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::vector<BYTE>> m_memory;
    std::deque<FakeAnswer> m_answers;
    std::vector<ScriptedReceipt> m_receipts;
};

}  // namespace platform::testing
