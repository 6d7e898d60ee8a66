// Self-ID packets: packet 0 and its extended packets, bit for bit as IEEE 1394 defines them.
#include "sim/model/self_id.h"

namespace sim {
namespace {

// Encodes a node's self-ID as quadlets and works out port states for a node on a daisy chain.
// Packet 0 takes the node's fields and its first three ports; further ports go into extended
// packets that repeat the tag and PHY ID. Nothing here keeps state, and fields wider than their
// slot are masked.
constexpr std::uint32_t kSelfIdTag = 0x2u << 30;  // packet identifier 10b
constexpr std::uint32_t kExtendedBit = 1u << 23;
constexpr std::uint32_t kLinkActiveBit = 1u << 22;
constexpr std::uint32_t kContenderBit = 1u << 11;
constexpr std::uint32_t kMorePacketsBit = 1u;
constexpr int kPhyIdShift = 24;
constexpr int kGapCountShift = 16;
constexpr int kSpeedShift = 14;
constexpr int kPowerClassShift = 8;
constexpr int kSequenceShift = 20;

// A port past the end of the list reads as 0, which is NotPresent, so packet slots can be filled
// without checking the count.
std::uint32_t PortBits(const std::vector<PortStatus>& ports, std::size_t port)
{
    return port < ports.size() ? static_cast<std::uint32_t>(ports[port]) : 0u;
}

}  // namespace

std::vector<std::uint32_t> BuildSelfIdPackets(const SelfIdNode& node)
{
    std::uint32_t phy = static_cast<std::uint32_t>(node.phyId & 0x3F) << kPhyIdShift;
    std::uint32_t first = kSelfIdTag | phy |
                          (static_cast<std::uint32_t>(node.gapCount & 0x3F) << kGapCountShift) |
                          (static_cast<std::uint32_t>(node.speed & 0x3) << kSpeedShift) |
                          (static_cast<std::uint32_t>(node.powerClass & 0x7) << kPowerClassShift);
    if (node.linkActive) {
        first |= kLinkActiveBit;
    }
    if (node.contender) {
        first |= kContenderBit;
    }
    for (std::size_t port = 0; port < kPortsInPacketZero; ++port) {
        // Two bits a port, downwards from bit 7: shifts 6, 4 and 2 for ports 0, 1 and 2.
        first |= PortBits(node.ports, port) << (6 - 2 * port);
    }

    std::vector<std::uint32_t> packets{first};
    std::size_t portCount = node.ports.size() < kMaxPorts ? node.ports.size() : kMaxPorts;
    for (std::size_t base = kPortsInPacketZero, sequence = 0; base < portCount;
         base += kPortsPerExtendedPacket, ++sequence) {
        // Set on the packet before the new one, so the last stays clear. Four ports give one
        // extended packet; 27 give three, with sequences 0 to 2.
        packets.back() |= kMorePacketsBit;
        std::uint32_t extended = kSelfIdTag | phy | kExtendedBit |
                                 (static_cast<std::uint32_t>(sequence) << kSequenceShift);
        for (std::size_t i = 0; i < kPortsPerExtendedPacket; ++i) {
            extended |= PortBits(node.ports, base + i) << (16 - 2 * i);
        }
        packets.push_back(extended);
    }
    return packets;
}

std::size_t ChainPortsNeeded(std::size_t position, std::size_t nodeCount)
{
    return (position > 0 ? 1u : 0u) + (position + 1 < nodeCount ? 1u : 0u);
}

std::vector<PortStatus> ChainPorts(std::size_t position, std::size_t nodeCount,
                                   std::size_t portCount)
{
    std::vector<PortStatus> ports(portCount, PortStatus::NotConnected);
    std::size_t next = 0;
    // Node 0 has no child, so its parent link lands on port 0 instead of port 1.
    if (position > 0 && next < portCount) {
        ports[next++] = PortStatus::ConnectedToChild;
    }
    if (position + 1 < nodeCount && next < portCount) {
        ports[next++] = PortStatus::ConnectedToParent;
    }
    return ports;
}

}  // namespace sim
