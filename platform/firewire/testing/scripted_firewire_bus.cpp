// The scripted bus: nodes and memory in maps, answers from the queue or from the memory.
#include "platform/firewire/testing/scripted_firewire_bus.h"

#include <algorithm>
#include <linux/firewire-constants.h>

#include "platform/win32/bus_driver.h"

namespace platform::testing {
namespace {

// Plays a FireWire bus out of containers in memory: tests lay out nodes, memory and answers, and
// Topology and Transact report them to the caller. Transact files a receipt, then answers from the
// queue if it holds anything, and otherwise passes the request to FromMemory, which looks at the
// node, its ROM and its mapped memory in that order. One mutex guards the state that both sides
// share. RenumberLocked and FromMemory take no lock themselves, so they must be called with it
// held.
bool IsWrite(std::uint32_t tcode)
{
    return tcode == TCODE_WRITE_QUADLET_REQUEST || tcode == TCODE_WRITE_BLOCK_REQUEST;
}

// A number no node has while two swap theirs: the broadcast address.
constexpr std::uint8_t SWAP_NUMBER = 63;

// An identity set on the node wins; otherwise quadlets 3 and 4 of the ROM are joined, so
// 0x00112233 and 0x44556677 give 0x0011223344556677. A ROM of fewer than five quadlets gives 0.
std::uint64_t IdentityOf(const ScriptedNode& node)
{
    constexpr std::size_t EUI64_HIGH = 3;
    constexpr std::size_t EUI64_LOW = 4;
    if (node.identity != 0 || node.rom.size() <= EUI64_LOW) {
        return node.identity;
    }
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
    return (static_cast<std::uint64_t>(node.rom[EUI64_HIGH]) << 32) | node.rom[EUI64_LOW];
}

FakeAnswer Rcode(std::uint32_t rcode)
{
    FakeAnswer answer;
    answer.rcode = rcode;
    return answer;
}

}  // namespace

void ScriptedFirewireBus::AddNode(const ScriptedNode& node, bool local)
{
    std::lock_guard lock(m_mutex);
    // Numbers are not compared here: if two nodes share one, the lookups find the one added first.
    m_nodes.push_back(node);
    if (local) {
        m_local = node.number;
    }
}

void ScriptedFirewireBus::RemoveNode(std::uint8_t number)
{
    std::lock_guard lock(m_mutex);
    // Only the node goes. Its memory stays under the number, and Transact reaches it again once a
    // node with that number exists.
    std::erase_if(m_nodes, [&](const ScriptedNode& node) { return node.number == number; });
}

void ScriptedFirewireBus::Renumber(std::uint8_t from, std::uint8_t to)
{
    std::lock_guard lock(m_mutex);
    RenumberLocked(from, to);
}

void ScriptedFirewireBus::Swap(std::uint8_t a, std::uint8_t b)
{
    std::lock_guard lock(m_mutex);
    // Swapping 1 and 2 runs 1 to 63, 2 to 1, 63 to 2. Without the detour both nodes would share a
    // number after the first step and could not be told apart. The lock spans all three steps, so
    // no caller sees the number 63.
    RenumberLocked(a, SWAP_NUMBER);
    RenumberLocked(b, a);
    RenumberLocked(SWAP_NUMBER, b);
}

void ScriptedFirewireBus::RenumberLocked(std::uint8_t from, std::uint8_t to)
{
    for (auto& node : m_nodes) {
        if (node.number == from) {
            node.number = to;
        }
    }
    if (m_local == from) {
        m_local = to;
    }
    // The memory belongs to the device, whatever its number.
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::vector<BYTE>> moved;
    for (auto& [key, bytes] : m_memory) {
        // Map keys cannot be changed in place, so the map is rebuilt. The number moved to should
        // have no memory of its own: two regions with the same address would fall on one key and
        // only one would remain.
        moved[{key.first == from ? to : key.first, key.second}] = std::move(bytes);
    }
    m_memory = std::move(moved);
}

void ScriptedFirewireBus::SetGeneration(std::uint32_t generation)
{
    std::lock_guard lock(m_mutex);
    m_generation = generation;
}

void ScriptedFirewireBus::AppendSelfIds(std::vector<std::uint32_t> packets)
{
    std::lock_guard lock(m_mutex);
    // Replaces the packets of an earlier call; it does not add to them.
    m_extraSelfIds = std::move(packets);
}

void ScriptedFirewireBus::MapMemory(std::uint8_t node, std::uint64_t address,
                                    std::vector<BYTE> bytes)
{
    std::lock_guard lock(m_mutex);
    // A region with the same start is replaced. Regions that overlap from different starts are
    // both kept, and FromMemory tries the lower start first.
    m_memory[{node, address}] = std::move(bytes);
}

std::vector<BYTE> ScriptedFirewireBus::Memory(std::uint8_t node, std::uint64_t address) const
{
    std::lock_guard lock(m_mutex);
    // Finds a region only by its exact start; an address further inside it gives an empty vector.
    auto it = m_memory.find({node, address});
    return it != m_memory.end() ? it->second : std::vector<BYTE>{};
}

void ScriptedFirewireBus::QueueAnswer(FakeAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

std::vector<FakeTransaction> ScriptedFirewireBus::Transactions() const
{
    std::lock_guard lock(m_mutex);
    std::vector<FakeTransaction> transactions;
    for (const auto& receipt : m_receipts) {
        transactions.push_back(receipt.transaction);
    }
    return transactions;
}

std::vector<ScriptedReceipt> ScriptedFirewireBus::Receipts() const
{
    std::lock_guard lock(m_mutex);
    return m_receipts;
}

void ScriptedFirewireBus::ClearTransactions()
{
    std::lock_guard lock(m_mutex);
    // Only the record is emptied; queued answers and memory stay.
    m_receipts.clear();
}

FakeBusTopology ScriptedFirewireBus::Topology()
{
    std::lock_guard lock(m_mutex);
    FakeBusTopology topology;
    topology.generation = m_generation;
    topology.localNode = m_local;
    // Sorting a copy leaves m_nodes in the order of adding, on which lookups by number depend.
    std::vector<ScriptedNode> ordered = m_nodes;
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.number < b.number; });
    // Counts the nodes alone; the extra self-ID packets appended below do not raise it.
    topology.nodeCount = static_cast<std::uint16_t>(ordered.size());
    for (const auto& node : ordered) {
        topology.selfIds.push_back(FakeSelfId(node.number, node.linkActive, node.speed));
        topology.nodes.push_back({node.number, node.rom, node.speed, node.identity});
    }
    topology.selfIds.insert(topology.selfIds.end(), m_extraSelfIds.begin(), m_extraSelfIds.end());
    return topology;
}

FakeAnswer ScriptedFirewireBus::Transact(const FakeTransaction& transaction)
{
    std::lock_guard lock(m_mutex);
    const auto node = std::find_if(m_nodes.begin(), m_nodes.end(), [&](const ScriptedNode& n) {
        return n.number == transaction.node;
    });
    // Recorded before any answer is chosen, with the identity of the device holding the number
    // now, so a later Renumber does not alter old receipts.
    m_receipts.push_back({node != m_nodes.end() ? IdentityOf(*node) : 0, transaction});
    // A queued answer goes out whatever the request was: the node need not exist, and a write
    // answered this way changes no memory.
    if (!m_answers.empty()) {
        FakeAnswer answer = std::move(m_answers.front());
        m_answers.pop_front();
        return answer;
    }
    return FromMemory(transaction);
}

FakeAnswer ScriptedFirewireBus::FromMemory(const FakeTransaction& transaction)
{
    constexpr std::uint32_t RCODE_TYPE = RCODE_TYPE_ERROR;
    const auto node = std::find_if(m_nodes.begin(), m_nodes.end(), [&](const ScriptedNode& n) {
        return n.number == transaction.node;
    });
    if (node == m_nodes.end() || !node->linkActive) {
        return Rcode(RCODE_NO_ACK);
    }
    const std::uint64_t first = transaction.offset;
    const std::uint64_t end = first + transaction.length;
    const std::uint64_t romEnd = CONFIG_ROM_ADDRESS + 4 * node->rom.size();
    // The whole request must lie in the ROM. With 5 quadlets the ROM ends at byte 20: 4 bytes from
    // 16 fit, while 8 bytes from 16 are looked up in the mapped memory instead.
    if (first >= CONFIG_ROM_ADDRESS && end <= romEnd) {
        if (IsWrite(transaction.tcode)) {
            return Rcode(RCODE_TYPE);
        }
        FakeAnswer answer;
        for (std::uint64_t at = first - CONFIG_ROM_ADDRESS; at < end - CONFIG_ROM_ADDRESS; ++at) {
            const std::uint32_t quadlet = node->rom[at / 4];
            // Quadlets go out most significant byte first: byte 5 is in rom[1], shifted right by
            // 16, so 0x11223344 yields 0x22.
            answer.data.push_back(static_cast<BYTE>(quadlet >> (24 - 8 * (at % 4))));
        }
        return answer;
    }
    for (auto& [key, bytes] : m_memory) {
        // One region must hold the whole request; a request running across two adjacent regions
        // matches neither.
        const bool inside = first >= key.second && end <= key.second + bytes.size();
        if (key.first != transaction.node || !inside) {
            continue;
        }
        const std::size_t at = first - key.second;
        FakeAnswer answer;
        if (IsWrite(transaction.tcode)) {
            // The bounds check used the transaction's length, but the copy takes all of its data,
            // so the data must not be longer than that length.
            std::copy(transaction.data.begin(), transaction.data.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
            answer.data.assign(from, from + transaction.length);
        }
        return answer;
    }
    return Rcode(RCODE_ADDRESS_ERROR);
}

}  // namespace platform::testing
