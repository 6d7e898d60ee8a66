// Self-ID packets, the topology map and the local node's answers, as a bus driver gives them.
#include "tests/bus/adapter_answers.h"

#include <algorithm>

#include "bus/bus_requests.h"
#include "bus/byte_fields.h"
#include "bus/node_record.h"

namespace test {
namespace {

constexpr DWORD kSelfIdIdentifier = 0x80000000u;  // bits 31..30: 10b
constexpr unsigned kPhyIdShift = 24;
constexpr DWORD kLinkActive = 0x00400000u;
constexpr DWORD kGapCount63 = 0x003F0000u;
constexpr DWORD kContinuation = 0x00800000u;
constexpr unsigned kSequenceShift = 20;
constexpr unsigned kSequenceMask = 7;
constexpr DWORD kMorePackets = 1u;

// The mask keeps an oversized number from spilling into the identifier bits: 0x47 becomes 7.
DWORD PhyIdBits(BYTE phyId) { return static_cast<DWORD>(phyId & NODE_NUMBER_MASK) << kPhyIdShift; }

}  // namespace

// PHY 2 with an active link and no further packet gives 0x827F0000.
DWORD SelfIdPacket0(BYTE phyId, bool linkActive, bool more)
{
    return kSelfIdIdentifier | PhyIdBits(phyId) | (linkActive ? kLinkActive : 0u) | kGapCount63 |
           (more ? kMorePackets : 0u);
}

// PHY 2, sequence 1 and more to follow give 0x82900001. A sequence above 7 is cut to three bits so
// that it cannot reach the continuation flag.
DWORD SelfIdContinuation(BYTE phyId, unsigned sequence, bool more)
{
    return kSelfIdIdentifier | PhyIdBits(phyId) | kContinuation |
           ((sequence & kSequenceMask) << kSequenceShift) | (more ? kMorePackets : 0u);
}

void PutTopologyMap(std::vector<BYTE>& buffer, const TopologyMapData& map)
{
    BYTE* data = buffer.data() + LocalRequest::READ_DATA;
    // The three header fields are written as given, so a test can announce more packets than it
    // supplies.
    StoreLe32(data + TopologyMap::GENERATION, map.generation);
    StoreLe16(data + TopologyMap::NODE_COUNT, map.nodeCount);
    StoreLe16(data + TopologyMap::SELF_ID_COUNT, map.selfIdCount);
    // Limits the copy only; the caller's buffer must still have room for the header and for every
    // packet that fits.
    const std::size_t fits = std::min<std::size_t>(map.selfIds.size(), TopologyMap::MAX_SELF_IDS);
    for (std::size_t j = 0; j < fits; ++j) {
        StoreQuadlet(data + TopologyMap::SELF_IDS + QUADLET_SIZE * j, map.selfIds[j]);
    }
}

void PutLocalUniqueId(std::vector<BYTE>& buffer, ULONGLONG uniqueId)
{
    // 0x000A1B2C3D4E5F60 is split into the low half 0x3D4E5F60 and the high half 0x000A1B2C.
    StoreLe32(buffer.data() + LocalRequest::UNIQUE_ID_LOW, static_cast<DWORD>(uniqueId));
    StoreLe32(buffer.data() + LocalRequest::UNIQUE_ID_HIGH, static_cast<DWORD>(uniqueId >> 32));
}

void PutLocalNodeId(std::vector<BYTE>& buffer, WORD nodeNumber)
{
    // Node 2 on the local bus becomes 0xFFC2, stored as the bytes C2 FF.
    StoreLe16(buffer.data(), static_cast<WORD>((LOCAL_BUS_ID << NODE_NUMBER_BITS) |
                                               (nodeNumber & NODE_NUMBER_MASK)));
}

AsyncTarget TargetOf(const std::vector<BYTE>& request)
{
    // The bus number in the upper ten bits is dropped, so 0xFFC2 yields node 2.
    return {static_cast<WORD>(LoadLe16(&request[AsyncRequest::DESTINATION_ID]) & NODE_NUMBER_MASK),
            LoadLe16(&request[AsyncRequest::ADR_HI]), LoadLe32(&request[AsyncRequest::ADR_LO])};
}

}  // namespace test
