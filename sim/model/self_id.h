// Self-ID packets as IEEE 1394 lays them out, and the topology map a bus reset leaves behind.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// Port status codes of a self-ID packet.
enum class PortStatus : std::uint8_t {
    NotPresent = 0,
    NotConnected = 1,
    ConnectedToParent = 2,
    ConnectedToChild = 3,
};

// Packet 0 carries ports 0..2; each extended packet carries eight more, up to port 26.
constexpr std::size_t kPortsInPacketZero = 3;
constexpr std::size_t kPortsPerExtendedPacket = 8;
constexpr std::size_t kMaxPorts = 27;

struct SelfIdNode {
    std::uint8_t phyId = 0;
    bool linkActive = true;
    std::uint8_t gapCount = 63;
    std::uint8_t speed = 2;  // 0 = S100, 1 = S200, 2 = S400
    bool contender = false;
    std::uint8_t powerClass = 0;
    std::vector<PortStatus> ports;  // at most kMaxPorts
};

// Packet 0 of a node followed by its extended packets; every packet but the last has the
// more-packets bit set.
std::vector<std::uint32_t> BuildSelfIdPackets(const SelfIdNode& node);

// The ports of the node at `position` on a daisy chain of `nodeCount` nodes whose root is the
// last node (self-ID order): port 0 faces the lower neighbour, the next free port the parent.
std::vector<PortStatus> ChainPorts(std::size_t position, std::size_t nodeCount,
                                   std::size_t portCount);

// Ports a node at `position` needs to sit on that chain.
std::size_t ChainPortsNeeded(std::size_t position, std::size_t nodeCount);

}  // namespace sim
