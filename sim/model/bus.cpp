// The simulated bus: nodes in self-ID order on a daisy chain whose root is the last node, and
// the routing of transactions to them.
#include "sim/model/bus.h"

#include <algorithm>

#include "sim/model/bytes.h"
#include "sim/model/config_rom.h"
#include "sim/model/crc16.h"
#include "sim/model/self_id.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

// Answers transactions as a bus of scenario-defined nodes would, with scripted faults mixed in.
// Nodes keep their scenario order for good, while node numbers are worked out on demand by
// counting the present ones, so a join or unplug renumbers those behind it. Such a change goes
// through Reset, which raises the generation that Route compares with the one in a request.
// BeginRequest counts a request and applies its scripted resets and joins, so it has to come
// before the request's transaction. AsyncRead and AsyncWrite both pass through Route, then consult
// the error faults, then reach the config ROM or the device.
constexpr std::uint64_t kTopologyMapSize = 0x400;  // the CSR's 1 KiB

// Compares by subtraction, so an address near the top of the 64-bit range cannot wrap round. With
// a size of 20, offset 16 and length 4 fit (4 <= 20 - 16), but length 8 does not. A zero length is
// accepted right up to the end.
bool Inside(std::uint64_t address, std::size_t length, std::uint64_t base, std::uint64_t size)
{
    return address >= base && address - base <= size && length <= size - (address - base);
}

}  // namespace

// Everything known of one node. It stays in the list when unplugged, so its scenario place never
// changes, unlike the node number that NumberOf derives.
struct Bus::Node {
    NodeKind kind = NodeKind::Other;
    std::uint8_t number = 0;  // its place in the scenario: faults name it by this
    bool present = true;      // in the self-IDs now
    // The request count at which the node joins; 0 means present from the start.
    std::uint64_t joinsAt = 0;
    std::uint64_t eui64 = 0;
    // Quadlets as host integers, put into big-endian order by ReadRom. Empty for a link-inactive
    // or silent node unless the scenario supplies one.
    std::vector<std::uint32_t> rom;
    // How many more reads starting in the first ROM quadlet still answer zero there.
    std::uint32_t bootReadsLeft = 0;
    std::size_t ports = 0;
    std::uint8_t speed = 0;
    // Route raises it only for transactions that get through, and the unplug fault compares
    // against it too.
    std::uint64_t requests = 0;  // transactions it has been sent, for the vanish fault
    // Null for every kind but NodeKind::Device.
    std::unique_ptr<TargetDevice> device;
};

// Builds the nodes in scenario order, so index, scenario place and fault site are the same number.
// If the setup names more than one local node, the last one counts.
Bus::Bus(std::size_t index, const AdapterSetup& setup, const Timings& timings, FaultPlan& faults,
         DeviceStore& store, EventSink& events)
    : m_index(index),
      m_socketName(setup.socketName),
      m_altInterface(setup.altInterface),
      m_generation(setup.generation),
      m_gapCount(setup.gapCount),
      m_answerDelay(timings.answerMs),
      m_faults(faults),
      m_events(events)
{
    for (std::size_t i = 0; i < setup.nodes.size(); ++i) {
        const NodeSetup& nodeSetup = setup.nodes[i];
        auto node = std::make_unique<Node>();
        node->kind = nodeSetup.kind;
        node->number = static_cast<std::uint8_t>(i);
        node->eui64 = nodeSetup.identity.eui64;
        node->bootReadsLeft = nodeSetup.bootReads;
        node->ports = nodeSetup.ports;
        node->speed = nodeSetup.speed;
        node->joinsAt = nodeSetup.joinsAt;
        node->present = nodeSetup.joinsAt == 0;
        // A ROM given in the scenario wins over a generated one for any kind of node.
        if (nodeSetup.rom) {
            node->rom = *nodeSetup.rom;
        } else if (nodeSetup.kind == NodeKind::MinimalRom) {
            node->rom = BuildMinimalRom(nodeSetup.identity.vendorId);
        } else if (nodeSetup.kind != NodeKind::LinkInactive && nodeSetup.kind != NodeKind::Silent) {
            node->rom = BuildConfigRom(nodeSetup.identity);
        }
        if (nodeSetup.kind == NodeKind::Local) {
            m_localNode = i;
        }
        if (nodeSetup.kind == NodeKind::Device) {
            // The device's fault site uses the scenario place, as the lookups in this file do, so
            // a rule keeps hitting the same device after a renumbering.
            DeviceContext context{&faults, {index, node->number}, &events};
            node->device = std::make_unique<TargetDevice>(nodeSetup, timings, context, store);
        }
        m_nodes.push_back(std::move(node));
    }
}

Bus::~Bus() = default;

// The count goes up first because resets and joins are matched against it. A rule at 3 fires on
// the call that raises the count to 3, before that request is routed, so a client still using the
// previous generation is refused at once.
void Bus::BeginRequest(TimePoint now)
{
    ++m_requestCount;
    for (const FaultRule* rule : m_faults.RulesFor(FaultKind::BusReset, {m_index, 0})) {
        if (rule->at == m_requestCount) {
            Reset("scripted at request " + std::to_string(m_requestCount));
        }
    }
    JoinScheduledNodes();
    Advance(now);
}

void Bus::JoinScheduledNodes()
{
    for (auto& node : m_nodes) {
        // Tests for equality, not for a count already reached: an unplugged node has its join
        // behind it and would otherwise come back at the next request.
        if (!node->present && node->joinsAt == m_requestCount) {
            node->present = true;
            Reset("node " + std::to_string(node->number) + " joined as node " +
                  std::to_string(NumberOf(*node)));
        }
    }
}

// The nodes behind it move down by one number, and the reset tells clients that the numbers they
// hold are out of date. The node object and its device live on.
void Bus::Unplug(Node& node)
{
    const std::uint8_t wasNumber = NumberOf(node);
    node.present = false;
    Reset("node " + std::to_string(node.number) + " (node number " + std::to_string(wasNumber) +
          ") unplugged");
}

// Finds a node by its current number, or returns null if fewer nodes are present. With the second
// of three nodes absent, number 1 is the third node.
Bus::Node* Bus::PresentNode(std::uint16_t number) const
{
    std::uint16_t position = 0;
    for (const auto& node : m_nodes) {
        // The position advances only for present nodes, because && skips the increment for the
        // others.
        if (node->present && position++ == number) {
            return node.get();
        }
    }
    return nullptr;
}

// The reverse of PresentNode: counts the present nodes ahead of this one. For an absent node it
// gives the number the node would take on joining.
std::uint8_t Bus::NumberOf(const Node& node) const
{
    std::uint8_t number = 0;
    for (const auto& other : m_nodes) {
        if (other.get() == &node) {
            break;
        }
        number += other->present ? 1 : 0;
    }
    return number;
}

// Changes when a node ahead of the local one joins or leaves, so the result holds only for the
// current generation.
std::uint8_t Bus::LocalNodeNumber() const { return NumberOf(*m_nodes[m_localNode]); }

// Once a rule has hit, the stall lasts: the plan is not asked again, and each later call returns
// true and adds the note. A request without a destination is judged at the local node.
bool Bus::Stalls(std::optional<std::uint16_t> destination, std::optional<std::uint32_t> command,
                 std::string& note)
{
    if (!m_stalled) {
        const Node* node = m_nodes[m_localNode].get();
        if (destination) {
            node = PresentNode(*destination & 0x3F);
        }
        // A destination that no present node has is looked up under the number 63, so it cannot
        // match a real node by accident.
        const std::uint8_t site = node != nullptr ? node->number : kBroadcastNode;
        m_stalled = m_faults.Hit(FaultKind::DriverStall, {m_index, site}, std::nullopt, 0,
                                 command) != nullptr;
        if (m_stalled) {
            m_events.Event("adapter=" + std::to_string(m_index) +
                           " driver stalled: no request is answered from now on");
        }
    }
    if (m_stalled) {
        note += " fault=driver_stall";
    }
    return m_stalled;
}

// Callers change a node's presence first, so that the new generation and the new topology are seen
// together.
void Bus::Reset(const std::string& reason)
{
    ++m_generation;
    if (m_generation == 0) {
        m_generation = 1;  // never 0: a request's generation 0 carries no generation check
    }
    m_events.Event("adapter=" + std::to_string(m_index) + " bus reset: generation " +
                   std::to_string(m_generation) + " (" + reason + ")");
}

std::uint64_t Bus::LocalUniqueId() const { return m_nodes[m_localNode]->eui64; }

// Built afresh from the present nodes on each call, so it matches the current generation.
std::vector<std::uint8_t> Bus::TopologyMap() const
{
    const auto nodeCount = static_cast<std::size_t>(
        std::count_if(m_nodes.begin(), m_nodes.end(), [](const auto& n) { return n->present; }));
    std::vector<std::uint32_t> selfIds;
    std::uint8_t number = 0;
    for (const auto& node : m_nodes) {
        if (!node->present) {
            continue;
        }
        SelfIdNode packet;
        packet.phyId = number;
        packet.linkActive = node->kind != NodeKind::LinkInactive;
        packet.gapCount = m_gapCount;
        packet.speed = node->speed;
        packet.contender = node->kind == NodeKind::Local;
        // Takes the number among present nodes and their count, so the chain closes up over an
        // absent node.
        packet.ports = ChainPorts(number, nodeCount, node->ports);
        // Takes however many quadlets the node's packets need, which is why node count and self-ID
        // count are kept apart.
        for (std::uint32_t quadlet : BuildSelfIdPackets(packet)) {
            selfIds.push_back(quadlet);
        }
        ++number;
    }
    // The CRC covers the map's quadlets after the first, as they stand in the CSR.
    std::vector<std::uint32_t> crcInput{
        m_generation,
        (static_cast<std::uint32_t>(nodeCount) << 16) | static_cast<std::uint32_t>(selfIds.size())};
    crcInput.insert(crcInput.end(), selfIds.begin(), selfIds.end());
    // Counts the quadlets the CRC covers: generation, counts and self-IDs. Three nodes with one
    // quadlet each give 2 + 3 = 5, and a counts quadlet of 0x00030003.
    auto length = static_cast<std::uint32_t>(crcInput.size());

    std::vector<std::uint8_t> map(topology_reply::kSelfIds + 4 * selfIds.size(), 0);
    PutLe32(map, topology_reply::kLengthAndCrc, (length << 16) | Crc16(crcInput));
    PutLe32(map, topology_reply::kGeneration, m_generation);
    PutLe16(map, topology_reply::kNodeCount, static_cast<std::uint16_t>(nodeCount));
    PutLe16(map, topology_reply::kSelfIdCount, static_cast<std::uint16_t>(selfIds.size()));
    for (std::size_t i = 0; i < selfIds.size(); ++i) {
        // The self-IDs are stored big-endian, unlike the little-endian fields ahead of them.
        PutBe32(map, topology_reply::kSelfIds + 4 * i, selfIds[i]);
    }
    return map;
}

// Serves the topology map or, at other addresses, the local node's config ROM, without routing or
// generation check.
std::uint32_t Bus::ReadLocalCsr(std::uint64_t address, std::span<std::uint8_t> out)
{
    if (address >= kTopologyMapAddress && address < kTopologyMapAddress + kTopologyMapSize) {
        std::vector<std::uint8_t> map = TopologyMap();
        auto offset = static_cast<std::size_t>(address - kTopologyMapAddress);
        // The map is usually shorter than its window, so the part of a read beyond its end
        // succeeds with zeros.
        std::fill(out.begin(), out.end(), 0);
        for (std::size_t i = 0; i < out.size() && offset + i < map.size(); ++i) {
            out[i] = map[offset + i];
        }
        return kStatusSuccess;
    }
    // This path has no log text to add to, so what ReadRom notes is dropped; a boot read is still
    // used up.
    std::string note;
    return ReadRom(*m_nodes[m_localNode], address, out, note);
}

// Finds the node a transaction reaches, or returns null with the reason in `status`. The order
// matters: a stale generation is reported ahead of a missing node, since the number may have meant
// another node before the reset.
Bus::Node* Bus::Route(std::uint16_t destination, std::uint32_t generation, std::uint32_t& status,
                      std::string& note)
{
    // The upper ten bits are the bus, the lower six the node: 0xFFC2 splits into bus 0x3FF and
    // node 2.
    std::uint16_t busId = destination >> 6;
    std::uint16_t number = destination & 0x3F;
    Node* addressed = busId == kLocalBusId ? PresentNode(number) : nullptr;
    // An unplugged node leaves with a bus reset, which makes this request's generation stale.
    if (addressed != nullptr && addressed->kind != NodeKind::Local) {
        for (const FaultRule* rule :
             m_faults.RulesFor(FaultKind::Unplug, {m_index, addressed->number})) {
            // With `after` at 3, three transactions get through and the fourth finds the node
            // gone.
            if (addressed->requests >= rule->after) {
                note += " fault=unplug";
                Unplug(*addressed);
                // The node behind may have moved into this number, and a request with generation 0
                // then goes to that one. The break is needed because the remaining rules belong to
                // the node that left.
                addressed = PresentNode(number);
                break;
            }
        }
    }
    // Generation 0 carries no generation check: the driver sends the request at the bus's
    // current generation, whichever that is when it serves the request, so it is never refused
    // as stale.
    if (generation != 0 && generation != m_generation) {
        note += " stale-generation";
        status = kErrorStaleGeneration;
        return nullptr;
    }
    // Covers all the failures below, which look the same to a client: nobody answered.
    status = ERROR_SEM_TIMEOUT;
    if (addressed == nullptr || number == kBroadcastNode) {
        note += " no-such-node";
        return nullptr;
    }
    Node& node = *addressed;
    if (node.kind == NodeKind::LinkInactive || node.kind == NodeKind::Silent) {
        note += " no-answer";
        return nullptr;
    }
    for (const FaultRule* rule : m_faults.RulesFor(FaultKind::Vanish, {m_index, node.number})) {
        // Unlike an unplug there is no reset, and the node stays in the topology map. The count no
        // longer rises from here on, so the node stays silent.
        if (node.requests >= rule->after) {
            note += " fault=vanish";
            return nullptr;
        }
    }
    ++node.requests;
    status = kStatusSuccess;
    return &node;
}

// Reads all or nothing: a range that leaves the node's own ROM is refused without touching `out`.
// Only a read accepted by that test can use up a boot read.
std::uint32_t Bus::ReadRom(Node& node, std::uint64_t address, std::span<std::uint8_t> out,
                           std::string& note)
{
    std::size_t romBytes = 4 * node.rom.size();
    if (!Inside(address, out.size(), kConfigRomAddress, romBytes)) {
        return kErrorAddressUnmapped;
    }
    auto offset = static_cast<std::size_t>(address - kConfigRomAddress);
    std::vector<std::uint8_t> bytes(romBytes);
    for (std::size_t i = 0; i < node.rom.size(); ++i) {
        PutBe32(bytes, 4 * i, node.rom[i]);
    }
    // With two boot reads, the first two such reads get zeros and the third the real quadlet. A
    // read starting at offset 4 is unaffected, and the stored ROM is not changed.
    if (offset < 4 && node.bootReadsLeft > 0) {
        // Still booting: the first quadlet reads as zero (information length 0).
        --node.bootReadsLeft;
        std::fill_n(bytes.begin(), 4, 0);
        note += " booting";
    }
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return kStatusSuccess;
}

std::uint32_t Bus::AsyncRead(std::uint16_t destination, std::uint64_t address,
                             std::uint32_t generation, std::span<std::uint8_t> out, TimePoint now,
                             std::string& note)
{
    std::uint32_t status = kStatusSuccess;
    Node* node = Route(destination, generation, status, note);
    if (node == nullptr) {
        return status;
    }
    // The last address is inclusive: 8 bytes at 0x1000 end at 0x1007. An empty read counts as its
    // one address, so a scripted error can still hit it before it succeeds below.
    std::uint64_t last = address + (out.empty() ? 0 : out.size() - 1);
    if (const FaultRule* rule =
            m_faults.Hit(FaultKind::ReadError, {m_index, node->number}, address, last)) {
        note += " fault=read_error";
        return rule->status;
    }
    if (out.empty()) {
        return kStatusSuccess;
    }
    // The ROM window belongs to the bus for every kind of node, so a device is not asked for these
    // addresses. Addresses in the window but past the node's ROM answer as unmapped.
    if (address >= kConfigRomAddress && address < kConfigRomAddress + 4 * kConfigRomMaxQuadlets) {
        return ReadRom(*node, address, out, note);
    }
    if (node->device) {
        return node->device->Read(address, out, now, note);
    }
    return kErrorAddressUnmapped;
}

// Follows the same path as AsyncRead, except that the whole ROM window refuses writes, even where
// the node's ROM is shorter.
std::uint32_t Bus::AsyncWrite(std::uint16_t destination, std::uint64_t address,
                              std::uint32_t generation, std::span<const std::uint8_t> data,
                              TimePoint now, std::string& note)
{
    std::uint32_t status = kStatusSuccess;
    Node* node = Route(destination, generation, status, note);
    if (node == nullptr) {
        return status;
    }
    std::uint64_t last = address + (data.empty() ? 0 : data.size() - 1);
    if (const FaultRule* rule =
            m_faults.Hit(FaultKind::WriteError, {m_index, node->number}, address, last)) {
        note += " fault=write_error";
        return rule->status;
    }
    if (data.empty()) {
        return kStatusSuccess;
    }
    if (address >= kConfigRomAddress && address < kConfigRomAddress + 4 * kConfigRomMaxQuadlets) {
        note += " read-only";
        return kErrorReadOnly;
    }
    if (node->device) {
        const FaultRule* lost =
            m_faults.Hit(FaultKind::LostAck, {m_index, node->number}, address, last);
        status = node->device->Write(address, data, now, note);
        // Only a write the device accepted can lose its acknowledgement; a refused one keeps the
        // device's own status. The client sees an error although the data has been taken, so a
        // retry reaches the device a second time.
        if (lost != nullptr && status == kStatusSuccess) {
            // The device took the write; its acknowledgement never reached the driver.
            note += " fault=lost_ack";
            return lost->status;
        }
        return status;
    }
    return kErrorAddressUnmapped;
}

// Absent nodes are included, so an unplugged device still keeps up with the clock.
void Bus::Advance(TimePoint now)
{
    for (auto& node : m_nodes) {
        if (node->device) {
            node->device->Advance(now);
        }
    }
}

// The earliest deadline among the devices, or none if no device is waiting for anything.
std::optional<TimePoint> Bus::NextDeadline() const
{
    std::optional<TimePoint> next;
    for (const auto& node : m_nodes) {
        if (node->device) {
            if (auto due = node->device->NextDeadline(); due && (!next || *due < *next)) {
                next = due;
            }
        }
    }
    return next;
}

}  // namespace sim
