// Fuzz target: node enumeration over arbitrary topology maps. One or two fake adapters answer
// the map, the local node number and unique ID, and every remote node's ROM and unique-ID
// reads from the input (layout in fuzz_layouts.h). ScanBus classifies the nodes; with the
// input's flag, CTessel_Main::Open builds the tables and GetNodeList hands them out. Checked:
// the scan addresses only what it may, its loops and waits stay bounded, and the list holds
// exactly the nodes of the map, each as it describes.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "bus/byte_fields.h"
#include "bus/node_enumeration.h"
#include "platform/win32/testing/fake_driver.h"
#include "platform/win32/kernel.h"
#include "tests/fuzz/fuzz_layouts.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Layout = fuzz::TopologyInput;

// The low half is all ones, while a remote ID carries just a node number from 0 to 63 there, so a
// local and a remote ID can never be equal and a mix-up shows in CheckRecord.
constexpr ULONGLONG LOCAL_UNIQUE_ID = 0x0011B7C4FFFFFFFFull;
constexpr ULONGLONG REMOTE_ID_BASE = 0x0011B7C400000000ull;  // plus the node number
// Per scan: 4 passes over at most 63 positions, each a ROM read and two unique-ID reads.
constexpr unsigned MAX_REMOTE_READS_PER_SCAN = SCAN_MAX_PASSES * MAX_NODES * 3;
// Used on the first byte of a self-ID packet and on a destination ID alike; the result runs from 0
// to 63.
constexpr BYTE SELF_ID_PHY_MASK = 0x3F;
constexpr BYTE SELF_ID_LINK_ACTIVE = 0x40;   // in byte 1
constexpr BYTE SELF_ID_MORE_PACKETS = 0x01;  // in byte 3

// The low half of the base is zero, so the OR acts as an addition: node 5 gives
// 0x0011B7C400000005.
ULONGLONG RemoteId(WORD node) { return REMOTE_ID_BASE | node; }

// One adapter: the bus of the input, and what its driver was asked.
class AdapterModel {
public:
    // Keeps a reference to the input and hands the driver a callback bound to this object, so the
    // input must outlive the model and the model must stay at one address.
    explicit AdapterModel(const std::vector<BYTE>& input)
        : m_input(input),
          m_driver(GUID_BUS_INTERFACE,
                   [this](DWORD code, std::vector<BYTE>& buffer) { return Answer(code, buffer); })
    {
        m_driver.RecordRequests(false);  // hundreds per input, never read back
    }

    platform::testing::FakeDriver& Driver() { return m_driver; }
    unsigned MapReads() const { return m_mapReads; }
    unsigned LocalNodeReads() const { return m_localNodeReads; }

private:
    BYTE Flags() const { return m_input[Layout::FLAGS]; }

    // The buffer holds the request on entry and the reply on return; the result is a Win32 error
    // code.
    DWORD Answer(DWORD code, std::vector<BYTE>& buffer)
    {
        switch (code) {
        case IOCTL_BUS_LOCAL_REQUEST: return AnswerLocalRequest(buffer);
        case IOCTL_BUS_GET_LOCAL_NODE_ID:
            // Counted before the failure flag is looked at, so a request that is made to fail
            // counts too.
            ++m_localNodeReads;
            fuzz::Check(buffer.size() == LOCAL_NODE_ID_SIZE, "local node number buffer size");
            if ((Flags() & Layout::FLAG_LOCAL_NODE_FAILS) != 0) {
                return ERROR_SEM_TIMEOUT;
            }
            // The byte goes out as the input has it, high bits included. The expected number is
            // masked with NODE_NUMBER_MASK, so the scan has to drop those bits as well.
            buffer[0] = m_input[Layout::LOCAL_NODE_REPLY];
            return ERROR_SUCCESS;
        case IOCTL_BUS_ASYNC_READ: return AnswerRemoteRead(buffer);
        default: fuzz::Check(false, "the scan sends only reads and local requests");
        }
        // Follows the default branch alone, since every other case returns.
        return ERROR_NOT_SUPPORTED;
    }

    DWORD AnswerLocalRequest(std::vector<BYTE>& buffer)
    {
        fuzz::Check(buffer.size() >= LocalRequest::HEADER_SIZE, "local request size");
        const DWORD subcommand = LoadLe32(buffer.data() + LocalRequest::SUBCOMMAND);
        if (subcommand == LOCAL_REQ_READ_CSR) {
            ++m_mapReads;
            fuzz::Check(buffer.size() == TOPOLOGY_MAP_BUFFER_SIZE, "topology map buffer size");
            if ((Flags() & Layout::FLAG_MAP_FAILS) != 0) {
                return ERROR_SEM_TIMEOUT;
            }
            // The map is handed over raw: its counts, generation and self-IDs are whatever the
            // input holds, so the scan has to limit the counts by itself.
            std::copy_n(m_input.begin() + Layout::MAP_DATA, TOPOLOGY_MAP_DATA_SIZE,
                        buffer.begin() + LocalRequest::READ_DATA);
            return ERROR_SUCCESS;
        }
        fuzz::Check(subcommand == LOCAL_REQ_UNIQUE_ID, "local request sub-command");
        fuzz::Check(buffer.size() == LocalRequest::UNIQUE_ID_SIZE, "unique ID buffer size");
        if ((Flags() & Layout::FLAG_LOCAL_ID_FAILS) != 0) {
            return ERROR_SEM_TIMEOUT;
        }
        // The ID travels as two halves: 0xFFFFFFFF in the low word and 0x0011B7C4 in the high one.
        StoreLe32(buffer.data() + LocalRequest::UNIQUE_ID_LOW, static_cast<DWORD>(LOCAL_UNIQUE_ID));
        StoreLe32(buffer.data() + LocalRequest::UNIQUE_ID_HIGH,
                  static_cast<DWORD>(LOCAL_UNIQUE_ID >> 32));
        return ERROR_SUCCESS;
    }

    DWORD AnswerRemoteRead(std::vector<BYTE>& buffer)
    {
        fuzz::Check(buffer.size() == QUADLET_SIZE + AsyncRequest::OVERHEAD, "remote read size");
        // Counts ROM and unique-ID reads together, failed ones included, and is never reset. With
        // 4 passes, 63 positions and 3 reads the limit is 756, which holds because each model
        // serves a single scan.
        fuzz::Check(++m_remoteReads <= MAX_REMOTE_READS_PER_SCAN, "remote reads bounded");
        const WORD destination = LoadLe16(buffer.data() + AsyncRequest::DESTINATION_ID);
        // A destination ID has the bus in its upper ten bits and the node in the lower six. For
        // bus 0x3FF and node 5 the word is 0xFFC5: shifted right by 6 it gives 0x3FF, masked with
        // 0x3F it gives 5.
        fuzz::Check(destination >> 6 == LOCAL_BUS_ID, "the scan addresses the local bus");
        fuzz::Check(LoadLe32(buffer.data() + AsyncRequest::GENERATION) == 0,
                    "the scan reads with generation 0");
        fuzz::Check(LoadLe16(buffer.data() + AsyncRequest::ADR_HI) == CSR_ADR_HI, "ROM AdrHi");
        const WORD node = destination & SELF_ID_PHY_MASK;
        const BYTE faults = m_input[Layout::FAULT_BITS + node];
        BYTE* payload = buffer.data() + AsyncRequest::PAYLOAD;
        switch (LoadLe32(buffer.data() + AsyncRequest::ADR_LO)) {
        case CONFIG_ROM_ADR_LO: {
            // Bits 0 to 3 of the fault byte each fail one ROM read of this node, in order: 0x05
            // times out the first and third read and lets the second and fourth through. From the
            // fifth read on, the answer comes. Map positions that share a node number share this
            // count.
            const unsigned read = m_romReads[node]++;
            if (read < 4 && (faults & (1u << read)) != 0) {
                return ERROR_SEM_TIMEOUT;
            }
            // The input's byte becomes the top byte of the quadlet and the other three stay zero:
            // 0x04 gives 0x04000000.
            StoreQuadlet(payload, static_cast<DWORD>(m_input[Layout::ROM_FIRST_BYTES + node])
                                      << 24);
            return ERROR_SUCCESS;
        }
        case UNIQUE_ID_HIGH_ADR_LO:
            // Unlike a ROM fault, which belongs to one attempt, a unique-ID fault lasts for the
            // whole scan, so repeating the read does not help.
            if ((faults & Layout::FAULT_ID_HIGH) != 0) {
                return ERROR_SEM_TIMEOUT;
            }
            StoreQuadlet(payload, static_cast<DWORD>(RemoteId(node) >> 32));
            return ERROR_SUCCESS;
        case UNIQUE_ID_LOW_ADR_LO:
            if ((faults & Layout::FAULT_ID_LOW) != 0) {
                return ERROR_SEM_TIMEOUT;
            }
            // The cast keeps the low half, which is the node number. An ID put together from two
            // different nodes therefore fails the comparison in CheckRecord.
            StoreQuadlet(payload, static_cast<DWORD>(RemoteId(node)));
            return ERROR_SUCCESS;
        default: fuzz::Check(false, "the scan reads only ROM quadlet 0 and the unique ID");
        }
        return ERROR_SEM_TIMEOUT;
    }

    const std::vector<BYTE>& m_input;
    std::array<unsigned, Layout::NODE_COUNT> m_romReads{};
    unsigned m_remoteReads = 0;
    unsigned m_mapReads = 0;
    unsigned m_localNodeReads = 0;
    // Declared last, so that the counters its callback changes are set up before it and destroyed
    // after it.
    platform::testing::FakeDriver m_driver;
};

// The first self-ID packet of each node position, read from the map independently of the scan.
struct ExpectedNode {
    WORD number = 0;
    bool linkActive = false;
};

// Gives one entry for each packet that starts a node, in map order. Node numbers that occur twice
// are kept twice, because the node list is compared position by position.
std::vector<ExpectedNode> NodesOfMap(const BYTE* mapData)
{
    // The count is a 16-bit value from the input and can be as high as 65535; the cap keeps the
    // walk inside the self-ID table.
    const DWORD selfIds =
        std::min<DWORD>(LoadLe16(mapData + TopologyMap::SELF_ID_COUNT), TopologyMap::MAX_SELF_IDS);
    std::vector<ExpectedNode> nodes;
    for (DWORD j = 0; j < selfIds && nodes.size() < MAX_NODES; ++j) {
        const BYTE* packet = mapData + TopologyMap::SELF_IDS + 4 * j;
        // packet[-1] is byte 3 of the packet before, whose lowest bit says that the same node goes
        // on. If byte 3 is 0x01, 0x00 and 0x00 in three packets, the first and third start nodes
        // and the second is skipped. The first packet has none before it, so it is not asked.
        if (j != 0 && (packet[-1] & SELF_ID_MORE_PACKETS) != 0) {
            continue;
        }
        nodes.push_back({static_cast<WORD>(packet[0] & SELF_ID_PHY_MASK),
                         (packet[1] & SELF_ID_LINK_ACTIVE) != 0});
    }
    return nodes;
}

void CheckRecord(const NodeRecord& record, const std::optional<ExpectedNode>& node,
                 DWORD generation, WORD localNode, bool localIdFails)
{
    fuzz::Check(record.BusID == LOCAL_BUS_ID, "every record is on the local bus");
    if (!node) {
        // A position that the map counts but its self-IDs do not describe.
        fuzz::Check(record.Gene == 0 && record.NodeID == 0 && record.IsLocal == 0 &&
                        record.UniqueID == UniqueId64{},
                    "a position without a self-ID is an empty entry");
        return;
    }
    fuzz::Check(record.Gene == generation, "every record carries the map's generation");
    fuzz::Check(record.NodeID == node->number, "the node number of its first self-ID packet");
    // A node with an inactive link is not local even if its number matches, and two active
    // positions with the local number must both be flagged.
    const bool local = node->linkActive && node->number == localNode;
    fuzz::Check((record.IsLocal != 0) == local, "the local flag marks the adapter's own node");
    if (!node->linkActive) {
        fuzz::Check(record.UniqueID == UniqueId64::FromStatus(NODE_STATUS_LINK_INACTIVE),
                    "an inactive link is marked so");
    } else if (local) {
        fuzz::Check(record.UniqueID == (localIdFails ? UniqueId64::FromStatus(ERROR_SEM_TIMEOUT)
                                                     : UniqueId64::FromValue(LOCAL_UNIQUE_ID)),
                    "the local node's unique ID or its status");
    } else {
        const UniqueId64 id = record.UniqueID;
        // Accepts any of these outcomes, since the passes and fault bits that decide between them
        // are not replayed here. The value itself must still be that of this very node.
        fuzz::Check(id == UniqueId64::FromValue(RemoteId(node->number)) ||
                        id == UniqueId64::FromStatus(NODE_STATUS_MINIMAL_ROM) ||
                        id == UniqueId64::FromStatus(NODE_STATUS_ROM_UNRECOGNISED) ||
                        id == UniqueId64::FromStatus(ERROR_SEM_TIMEOUT),
                    "a remote node's unique ID or a status");
    }
}

// What one enumeration gave: whether it succeeded, its node list, and the adapter handles it
// left open.
struct Enumeration {
    bool opened = false;
    std::vector<NodeRecord> records;
    // Whoever receives the result has to close these; nothing in this struct does.
    std::vector<HANDLE> handles;
};

// The whole enumeration: adapters, tables and the node list.
Enumeration EnumerateThroughTables(std::size_t adapters)
{
    std::unique_ptr<CTessel_Main> tessel = CTessel_Main::Create();
    fuzz::Check(tessel != nullptr, "the tables can be had");
    Enumeration found;
    found.opened = tessel->Open();
    found.records.resize(NODE_LIST_CAPACITY);
    DWORD count = 0;
    // Also called after a failed Open, where the count has to stay 0 for the caller's check that
    // nothing is listed.
    tessel->GetNodeList(found.records.data(), &count, NODE_LIST_CAPACITY);
    found.records.resize(count);
    for (DWORD a = 0; found.opened && a < adapters; ++a) {
        found.handles.push_back(tessel->GetAdapter(a)->Handle);
    }
    return found;
}

// The scan of one bus alone, its result listed as the tables would list it.
Enumeration ScanAlone(AdapterModel& adapter)
{
    Enumeration found;
    const HANDLE handle = OpenAdapter(adapter.Driver().DevicePath().c_str());
    fuzz::Check(handle != INVALID_HANDLE_VALUE, "the adapter opens");
    BusScanResult result;
    found.opened = CTessel_Main::ScanBus(handle, LOCAL_BUS_ID, &result) == ERROR_SUCCESS;
    for (DWORD k = 0; found.opened && k < result.NodeCount; ++k) {
        // Stands before the access, so that too high a count is reported before an entry past the
        // limit is read.
        fuzz::Check(k < MAX_NODES, "a scan counts at most 63 nodes");
        const BusScanEntry& node = result.Nodes[k];
        found.records.push_back(
            NodeRecord{handle, LOCAL_BUS_ID, node.Gene, node.UniqueID, node.IsLocal, node.NodeID});
    }
    // Added whether or not the scan succeeded, so that the caller can close the handle on both
    // paths.
    found.handles.push_back(handle);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::testing::ManualClock& clock = fuzz::QuietPlatform();
    // Fixed offsets are read from here on, even for empty data. Declared before the adapters,
    // which refer to it, so it is destroyed after them.
    const std::vector<BYTE> input = fuzz::Padded(data, size, Layout::SIZE);
    const BYTE flags = input[Layout::FLAGS];
    const BYTE* mapData = input.data() + Layout::MAP_DATA;
    // Two adapters force the way through the tables, because ScanAlone handles a single bus.
    const bool tables = (flags & (Layout::FLAG_TABLES | Layout::FLAG_TWO_ADAPTERS)) != 0;

    // Held by pointer, since a model must not move when the vector grows.
    std::vector<std::unique_ptr<AdapterModel>> adapters;
    adapters.push_back(std::make_unique<AdapterModel>(input));
    if ((flags & Layout::FLAG_TWO_ADAPTERS) != 0) {
        // Both models answer from the same input, so the expected list is that of one bus,
        // repeated.
        adapters.push_back(std::make_unique<AdapterModel>(input));
    }
    const unsigned long long sleptBefore = clock.TotalSlept();
    const Enumeration found =
        tables ? EnumerateThroughTables(adapters.size()) : ScanAlone(*adapters.front());

    // Other faults do not fail the scan; they end up as a status in the record of the node
    // concerned.
    const bool scanFails = (flags & (Layout::FLAG_MAP_FAILS | Layout::FLAG_LOCAL_NODE_FAILS)) != 0;
    fuzz::Check(found.opened == !scanFails, "the scan fails exactly when a bus request fails");
    const unsigned long long slept = clock.TotalSlept() - sleptBefore;
    fuzz::Check(
        slept <= ENUMERATION_DELAY_MS + adapters.size() * SCAN_MAX_PASSES * SCAN_PASS_DELAY_MS,
        "one delay before enumerating and at most 4 passes per bus");
    if (!found.opened) {
        fuzz::Check(found.records.empty(), "a failed scan lists nothing");
        if (tables) {
            fuzz::Check(adapters.front()->Driver().OpenHandleCount() == 0, "a failed scan closes");
        }
        // Has work to do after ScanAlone only; the tables hand back no handles when Open fails.
        for (HANDLE handle : found.handles) {
            CloseHandle(handle);
        }
        return 0;
    }

    const DWORD generation = LoadLe32(mapData + TopologyMap::GENERATION);
    const WORD localNode = input[Layout::LOCAL_NODE_REPLY] & NODE_NUMBER_MASK;
    // This count and the self-IDs are separate fields of the map and may disagree in either
    // direction.
    const DWORD perBus = std::min<DWORD>(LoadLe16(mapData + TopologyMap::NODE_COUNT), MAX_NODES);
    const std::vector<ExpectedNode> nodes = NodesOfMap(mapData);
    fuzz::Check(
        found.records.size() == std::min<std::size_t>(perBus * adapters.size(), NODE_LIST_CAPACITY),
        "one record per counted node, cut at the list's capacity");
    // With perBus 0 the check above allows an empty list only, so the divisions by perBus do not
    // run.
    for (std::size_t i = 0; i < found.records.size(); ++i) {
        // With 3 nodes per bus, record 4 is position 1 of the second adapter.
        const std::size_t k = i % perBus;
        fuzz::Check(found.records[i].Handle == found.handles[i / perBus], "adapter order");
        // If the map counts 5 nodes but describes 3, positions 3 and 4 are checked as empty
        // entries.
        CheckRecord(found.records[i], k < nodes.size() ? std::optional(nodes[k]) : std::nullopt,
                    generation, localNode, (flags & Layout::FLAG_LOCAL_ID_FAILS) != 0);
    }
    for (std::size_t a = 0; a < adapters.size(); ++a) {
        fuzz::Check(adapters[a]->MapReads() == 1 && adapters[a]->LocalNodeReads() == 1,
                    "the map and the local node number are read once per scan");
        // Asked before closing: the handle must have outlived the CTessel_Main object, which is
        // gone by now.
        fuzz::Check(adapters[a]->Driver().OpenHandleCount() == 1, "one handle per adapter");
        CloseHandle(found.handles[a]);
    }
    return 0;
}
