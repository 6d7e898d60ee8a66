// The fake adapter and bus: answers to the requests of node enumeration.
#include "tests/bus/fake_bus.h"

#include <algorithm>

#include "bus/bus_requests.h"
#include "bus/byte_fields.h"

namespace test {

// The node number fills the bits from 24 up, so it must stay below 64 to keep clear of bit 30.
// Node 2 with an active link and no further packet gives 0x82400000.
DWORD SelfIdPacket0(BYTE phyId, bool linkActive, bool more)
{
    return 0x80000000u | (DWORD{phyId} << 24) | (linkActive ? 0x00400000u : 0u) |
           (more ? 1u : 0u);
}

// Bit 23 tells a continuation from packet 0. The sequence is cut to three bits, so a ninth
// continuation would be numbered 0 again. Node 4, sequence 1, last packet: 0x84900000.
DWORD SelfIdContinuation(BYTE phyId, unsigned sequence, bool more)
{
    return 0x80000000u | (DWORD{phyId} << 24) | 0x00800000u | ((sequence & 7u) << 20) |
           (more ? 1u : 0u);
}

// The callback holds this, so the bus must stay at its address for as long as the driver can call
// it.
FakeBus::FakeBus(const GUID& interfaceClass, const std::string& name)
    : m_driver(interfaceClass,
               [this](DWORD code, std::vector<BYTE>& buffer) { return Answer(code, buffer); },
               name)
{
}

std::vector<DWORD> FakeBus::SelfIds() const
{
    std::vector<DWORD> quadlets;
    for (const auto& node : nodes) {
        quadlets.push_back(
            SelfIdPacket0(node.number, node.linkActive, node.continuationPackets > 0));
        // The more bit is set on each packet but the node's last: two continuations give packets
        // with the bit 1, 1, 0.
        for (unsigned i = 0; i < node.continuationPackets; ++i) {
            quadlets.push_back(
                SelfIdContinuation(node.number, i, i + 1 < node.continuationPackets));
        }
    }
    return quadlets;
}

unsigned FakeBus::RomReads(BYTE node) const
{
    auto it = m_romReads.find(node);
    return it == m_romReads.end() ? 0 : it->second;
}

unsigned FakeBus::LocalRequests(DWORD subcommand) const
{
    auto it = m_localRequests.find(subcommand);
    return it == m_localRequests.end() ? 0 : it->second;
}

// Answers are written in place over the request in the buffer; the return value is a Win32 status.
DWORD FakeBus::Answer(DWORD code, std::vector<BYTE>& buffer)
{
    switch (code) {
    case IOCTL_BUS_LOCAL_REQUEST: return AnswerLocalRequest(buffer);
    case IOCTL_BUS_GET_LOCAL_NODE_ID:
        if (localNodeNumberStatus == ERROR_SUCCESS) {
            // The upper ten bits are the local bus number 0x3FF, the lower six the node: node 1
            // gives 0xFFC1.
            StoreLe16(buffer.data(), static_cast<WORD>(0xFFC0 | localNode));
        }
        return localNodeNumberStatus;
    case IOCTL_BUS_ASYNC_READ: return AnswerAsyncRead(buffer);
    default: break;
    }
    // The mask drops the bus number. The destination is loaded even when otherRequest is empty, so
    // the buffer must reach that field for other codes too.
    const WORD node = LoadLe16(buffer.data() + AsyncRequest::DESTINATION_ID) & 0x3F;
    return otherRequest ? otherRequest(code, node, LoadLe16(buffer.data() + AsyncRequest::ADR_HI),
                                       LoadLe32(buffer.data() + AsyncRequest::ADR_LO), buffer)
                        : ERROR_SEM_TIMEOUT;
}

DWORD FakeBus::AnswerLocalRequest(std::vector<BYTE>& buffer)
{
    const DWORD subcommand = LoadLe32(buffer.data() + LocalRequest::SUBCOMMAND);
    // Counted before the status is looked at, so failed requests count as well.
    ++m_localRequests[subcommand];
    if (subcommand == LOCAL_REQ_UNIQUE_ID) {
        if (localUniqueIdStatus == ERROR_SUCCESS) {
            StoreLe32(buffer.data() + LocalRequest::UNIQUE_ID_LOW,
                      static_cast<DWORD>(localUniqueId));
            StoreLe32(buffer.data() + LocalRequest::UNIQUE_ID_HIGH,
                      static_cast<DWORD>(localUniqueId >> 32));
        }
        return localUniqueIdStatus;
    }
    // Each subcommand other than the unique id is answered with the topology map.
    if (topologyMapStatus != ERROR_SUCCESS) {
        return topologyMapStatus;
    }
    const std::vector<DWORD> selfIds = SelfIds();
    BYTE* data = buffer.data() + LocalRequest::READ_DATA;
    StoreLe32(data + TopologyMap::GENERATION, generation);
    // The count fields can be overridden to announce more than the map holds; the packets written
    // below stay those of the real nodes.
    StoreLe16(data + TopologyMap::NODE_COUNT,
              nodeCountField.value_or(static_cast<WORD>(nodes.size())));
    StoreLe16(data + TopologyMap::SELF_ID_COUNT,
              selfIdCountField.value_or(static_cast<WORD>(selfIds.size())));
    // Packets past the map's array are dropped, while the count field above still announces them.
    const std::size_t fits = std::min<std::size_t>(selfIds.size(), TopologyMap::MAX_SELF_IDS);
    for (std::size_t j = 0; j < fits; ++j) {
        StoreQuadlet(data + TopologyMap::SELF_IDS + 4 * j, selfIds[j]);
    }
    return ERROR_SUCCESS;
}

// The first match wins when numbers repeat. The pointer goes stale once nodes is resized.
FakeNode* FakeBus::FindNode(WORD number)
{
    auto it = std::find_if(nodes.begin(), nodes.end(),
                           [number](const FakeNode& node) { return node.number == number; });
    return it == nodes.end() ? nullptr : &*it;
}

DWORD FakeBus::AnswerAsyncRead(std::vector<BYTE>& buffer)
{
    const WORD number = LoadLe16(buffer.data() + AsyncRequest::DESTINATION_ID) & 0x3F;
    const WORD adrHi = LoadLe16(buffer.data() + AsyncRequest::ADR_HI);
    const DWORD adrLo = LoadLe32(buffer.data() + AsyncRequest::ADR_LO);
    FakeNode* node = FindNode(number);
    BYTE* payload = buffer.data() + AsyncRequest::PAYLOAD;
    if (node != nullptr && adrHi == CSR_ADR_HI) {
        switch (adrLo) {
        case CONFIG_ROM_ADR_LO: {
            // The n-th read takes the n-th answer, and the last one repeats: answers A, B serve
            // reads as A, B, B. romAnswers must not be empty, or size() - 1 wraps around.
            const unsigned read = m_romReads[number]++;
            const RomAnswer& answer =
                node->romAnswers[std::min<std::size_t>(read, node->romAnswers.size() - 1)];
            if (answer.status == ERROR_SUCCESS) {
                // The byte goes into the top of the quadlet: 4 becomes 0x04000000.
                StoreQuadlet(payload, DWORD{answer.firstByte} << 24);
            }
            return answer.status;
        }
        case UNIQUE_ID_HIGH_ADR_LO:
            // Stored whatever uniqueIdStatus says; the status alone tells whether the half counts.
            StoreQuadlet(payload, static_cast<DWORD>(node->uniqueId >> 32));
            return node->uniqueIdStatus;
        case UNIQUE_ID_LOW_ADR_LO:
            StoreQuadlet(payload, static_cast<DWORD>(node->uniqueId));
            return node->uniqueIdStatus;
        default: break;
        }
    }
    // An unknown node or address goes to the test's own handler, or else times out like a node
    // that is silent.
    return otherRequest ? otherRequest(IOCTL_BUS_ASYNC_READ, number, adrHi, adrLo, buffer)
                        : ERROR_SEM_TIMEOUT;
}

}  // namespace test
