// The answers a host adapter's driver gives the same way whatever the bus behind it: self-ID
// packets as IEEE 1394 lays them out, the topology map in the reply to a local request, the
// local node's unique ID and node ID, and where an asynchronous request is addressed. Both fake
// buses (tests/bus for node enumeration, tests/device for the device protocol) answer with them.
#pragma once

#include <vector>

#include "platform/win32/win_types.h"

namespace test {

// Self-ID packet 0: identifier 10b, the PHY ID in bits 29..24, link active in bit 22, gap count
// 63 in bits 21..16 and "more packets" in bit 0. A continuation packet sets bit 23 and carries
// its sequence number in bits 22..20.
DWORD SelfIdPacket0(BYTE phyId, bool linkActive, bool more);
DWORD SelfIdContinuation(BYTE phyId, unsigned sequence, bool more);

// A topology map's counts (which may disagree with its packets) and its self-ID packets.
struct TopologyMapData {
    DWORD generation = 1;
    WORD nodeCount = 0;
    WORD selfIdCount = 0;
    std::vector<DWORD> selfIds;
};
// Writes the map into a local request's reply buffer; packets past the map's data are left out.
void PutTopologyMap(std::vector<BYTE>& buffer, const TopologyMapData& map);
// Writes the local node's unique ID into a local request's reply buffer.
void PutLocalUniqueId(std::vector<BYTE>& buffer, ULONGLONG uniqueId);
// Writes the local node's ID (the local bus, the node number) as GET_LOCAL_NODE_ID answers it.
void PutLocalNodeId(std::vector<BYTE>& buffer, WORD nodeNumber);

// Where an asynchronous request goes: the node number and the 48-bit address's two parts.
struct AsyncTarget {
    WORD node;
    WORD adrHi;
    DWORD adrLo;
};
AsyncTarget TargetOf(const std::vector<BYTE>& request);

}  // namespace test
