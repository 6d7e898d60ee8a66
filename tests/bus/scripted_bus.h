// Test helper for node enumeration: one host adapter and its bus, played by a fake driver from
// a script of what the adapter reports. It answers the enumeration's requests (topology map,
// local node number and unique ID, configuration ROM quadlet 0 and the unique ID halves of
// remote nodes) from a description of the nodes, and passes every other asynchronous request
// to a callback. The script can say what a real bus rarely does and the enumeration must
// survive: self-IDs in any order and with continuation packets, map counts that disagree with
// the packets, a failing answer to each of the adapter's own requests, and a node whose ROM
// answers change from one read to the next. tests/device/fake_bus.h models the nodes' memory
// instead, for the device protocol above.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus/node_enumeration.h"
#include "platform/win32/testing/fake_driver.h"

namespace test {

// One answer of a remote node to a read of its ROM's first quadlet: a failure status, or
// status 0 and the ROM's first byte (1 minimal, 4 general).
struct RomAnswer {
    DWORD status = ERROR_SUCCESS;
    BYTE firstByte = 4;
};

struct ScriptedNode {
    BYTE number = 0;
    bool linkActive = true;
    unsigned continuationPackets = 0;  // self-ID quadlets after the first
    // Answers to successive ROM reads; the last one repeats.
    std::vector<RomAnswer> romAnswers{RomAnswer{}};
    ULONGLONG uniqueId = 0;
    DWORD uniqueIdStatus = ERROR_SUCCESS;  // status of every read of the unique ID halves
};

class ScriptedBus {
public:
    using OtherRequest = std::function<DWORD(DWORD code, WORD node, WORD adrHi, DWORD adrLo,
                                             std::vector<BYTE>& buffer)>;

    explicit ScriptedBus(const GUID& interfaceClass = GUID_BUS_INTERFACE,
                         const std::string& name = {});
    ScriptedBus(const ScriptedBus&) = delete;
    ScriptedBus& operator=(const ScriptedBus&) = delete;

    // The bus. nodes are in self-ID order; the local node is the one numbered localNode.
    DWORD generation = 1;
    BYTE localNode = 0;
    ULONGLONG localUniqueId = 0x0000AAAA00000001;
    DWORD localUniqueIdStatus = ERROR_SUCCESS;
    DWORD topologyMapStatus = ERROR_SUCCESS;
    DWORD localNodeNumberStatus = ERROR_SUCCESS;
    std::vector<ScriptedNode> nodes;
    // Count fields of the map; by default the number of nodes and of self-ID quadlets.
    std::optional<WORD> nodeCountField;
    std::optional<WORD> selfIdCountField;
    // Every asynchronous request the model does not answer itself; by default 121, as a bus
    // on which nobody answers.
    OtherRequest otherRequest;

    platform::testing::FakeDriver& Driver() { return m_driver; }
    // The self-ID quadlets of the map, built from nodes.
    std::vector<DWORD> SelfIds() const;
    // Reads of a node's ROM quadlet 0, and local requests of a sub-command, so far.
    unsigned RomReads(BYTE node) const;
    unsigned LocalRequests(DWORD subcommand) const;

private:
    DWORD Answer(DWORD code, std::vector<BYTE>& buffer);
    DWORD AnswerLocalRequest(std::vector<BYTE>& buffer);
    DWORD AnswerAsyncRead(std::vector<BYTE>& buffer);
    ScriptedNode* FindNode(WORD number);

    std::map<WORD, unsigned> m_romReads;
    std::map<DWORD, unsigned> m_localRequests;
    platform::testing::FakeDriver m_driver;
};

}  // namespace test
