// The scripted adapter and bus: answers to the requests of node enumeration.
#include "tests/bus/scripted_bus.h"

#include <algorithm>

#include "bus/bus_requests.h"
#include "bus/byte_fields.h"
#include "tests/bus/adapter_answers.h"

namespace test {

// Plays an adapter and its bus by answering driver requests from the public script fields. The
// driver passes each request to Answer, which replies from those fields, hands it to a more
// specific answer method, or falls back to otherRequest. Fields are read at request time, so a
// test may change the script between requests, while the read and request counters keep adding up.
// The callback captures this, so the object must stay at one address.
ScriptedBus::ScriptedBus(const GUID& interfaceClass, const std::string& name)
    : m_driver(
          interfaceClass,
          [this](DWORD code, std::vector<BYTE>& buffer) { return Answer(code, buffer); }, name)
{}

std::vector<DWORD> ScriptedBus::SelfIds() const
{
    std::vector<DWORD> quadlets;
    for (const auto& node : nodes) {
        quadlets.push_back(
            SelfIdPacket0(node.number, node.linkActive, node.continuationPackets > 0));
        // Two continuation packets give three quadlets: the first, then i = 0 with the last
        // argument true and i = 1 with it false, which ends the chain.
        for (unsigned i = 0; i < node.continuationPackets; ++i) {
            quadlets.push_back(
                SelfIdContinuation(node.number, i, i + 1 < node.continuationPackets));
        }
    }
    return quadlets;
}

unsigned ScriptedBus::RomReads(BYTE node) const
{
    auto it = m_romReads.find(node);
    return it == m_romReads.end() ? 0 : it->second;
}

unsigned ScriptedBus::LocalRequests(DWORD subcommand) const
{
    auto it = m_localRequests.find(subcommand);
    return it == m_localRequests.end() ? 0 : it->second;
}

DWORD ScriptedBus::Answer(DWORD code, std::vector<BYTE>& buffer)
{
    switch (code) {
    case IOCTL_BUS_LOCAL_REQUEST: return AnswerLocalRequest(buffer);
    case IOCTL_BUS_GET_LOCAL_NODE_ID:
        if (localNodeNumberStatus == ERROR_SUCCESS) {
            PutLocalNodeId(buffer, localNode);
        }
        return localNodeNumberStatus;
    case IOCTL_BUS_ASYNC_READ: return AnswerAsyncRead(buffer);
    default: break;
    }
    const AsyncTarget target = TargetOf(buffer);
    return otherRequest ? otherRequest(code, target.node, target.adrHi, target.adrLo, buffer)
                        : ERROR_SEM_TIMEOUT;
}

// Counts the request before looking at any status, so failed ones count too. Any sub-command other
// than the unique ID gets the topology map.
DWORD ScriptedBus::AnswerLocalRequest(std::vector<BYTE>& buffer)
{
    const DWORD subcommand = LoadLe32(buffer.data() + LocalRequest::SUBCOMMAND);
    ++m_localRequests[subcommand];
    if (subcommand == LOCAL_REQ_UNIQUE_ID) {
        if (localUniqueIdStatus == ERROR_SUCCESS) {
            PutLocalUniqueId(buffer, localUniqueId);
        }
        return localUniqueIdStatus;
    }
    if (topologyMapStatus != ERROR_SUCCESS) {
        return topologyMapStatus;
    }
    const std::vector<DWORD> selfIds = SelfIds();
    // The count overrides change only the count fields; the self-ID list passed along stays
    // complete, which is how a map comes to contradict itself.
    PutTopologyMap(buffer, {generation, nodeCountField.value_or(static_cast<WORD>(nodes.size())),
                            selfIdCountField.value_or(static_cast<WORD>(selfIds.size())), selfIds});
    return ERROR_SUCCESS;
}

// The pointer goes into nodes, so it holds only until that vector is changed. With duplicate
// numbers the first node wins.
ScriptedNode* ScriptedBus::FindNode(WORD number)
{
    auto it = std::find_if(nodes.begin(), nodes.end(),
                           [number](const ScriptedNode& node) { return node.number == number; });
    return it == nodes.end() ? nullptr : &*it;
}

DWORD ScriptedBus::AnswerAsyncRead(std::vector<BYTE>& buffer)
{
    const AsyncTarget target = TargetOf(buffer);
    ScriptedNode* node = FindNode(target.node);
    BYTE* payload = buffer.data() + AsyncRequest::PAYLOAD;
    if (node != nullptr && target.adrHi == CSR_ADR_HI) {
        switch (target.adrLo) {
        case CONFIG_ROM_ADR_LO: {
            // Failed reads also advance the script. With two answers, reads 0, 1, 2 take answers
            // 0, 1, 1; romAnswers must hold at least one, or size() - 1 wraps round.
            const unsigned read = m_romReads[target.node]++;
            const RomAnswer& answer =
                node->romAnswers[std::min<std::size_t>(read, node->romAnswers.size() - 1)];
            if (answer.status == ERROR_SUCCESS) {
                // The first byte is the quadlet's top byte: 4 becomes 0x04000000.
                StoreQuadlet(payload, DWORD{answer.firstByte} << 24);
            }
            return answer.status;
        }
        case UNIQUE_ID_HIGH_ADR_LO:
            StoreQuadlet(payload, static_cast<DWORD>(node->uniqueId >> 32));
            return node->uniqueIdStatus;
        case UNIQUE_ID_LOW_ADR_LO:
            StoreQuadlet(payload, static_cast<DWORD>(node->uniqueId));
            return node->uniqueIdStatus;
        default: break;
        }
    }
    // Reached for an unknown node and also for a known node read at an unscripted address.
    return otherRequest
               ? otherRequest(IOCTL_BUS_ASYNC_READ, target.node, target.adrHi, target.adrLo, buffer)
               : ERROR_SEM_TIMEOUT;
}

}  // namespace test
