// Node enumeration: adapters from the device installation interface, one bus per adapter, and
// the nodes of each bus from its topology map, classified by their self-ID packets and the
// first quadlet of their configuration ROM.
#include "bus/node_enumeration.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bus/bus_requests.h"
#include "bus/byte_fields.h"
#include "platform/win32/kernel.h"

namespace {

// Self-ID packet 0 as the scan reads it: bytes of the quadlet in bus order.
struct SelfIdPacket {
    static constexpr std::size_t PHY_ID_BYTE = 0;  // bits 5..0: the node number
    static constexpr BYTE PHY_ID_MASK = 0x3F;
    static constexpr std::size_t LINK_ACTIVE_BYTE = 1;
    static constexpr BYTE LINK_ACTIVE_BIT = 0x40;
    static constexpr std::size_t MORE_PACKETS_BYTE = 3;  // a continuation packet follows
    static constexpr BYTE MORE_PACKETS_BIT = 0x01;
};

// The first byte of a configuration ROM: its bus information block's length in quadlets.
constexpr BYTE ROM_INFO_LENGTH_MINIMAL = 1;
constexpr BYTE ROM_INFO_LENGTH_GENERAL = 4;

// Interfaces looked at by one enumeration. The set is finite anyway; the bound keeps the walk
// short when many interfaces are passed over for their long paths.
constexpr DWORD MAX_INTERFACES_EXAMINED = 256;

// --- Adapters -----------------------------------------------------------------------------------

class DeviceInfoSet {
public:
    explicit DeviceInfoSet(const GUID& classGuid)
        : m_set(SetupDiGetClassDevsA(&classGuid, nullptr, nullptr,
                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE))
    {}
    ~DeviceInfoSet()
    {
        if (IsValid()) {
            SetupDiDestroyDeviceInfoList(m_set);
        }
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    bool IsValid() const { return m_set != INVALID_HANDLE_VALUE; }
    HDEVINFO Get() const { return m_set; }

    // Adds what the listing found to notes, each text once.
    void GatherNotes(std::vector<std::string>* notes) const
    {
        if (notes == nullptr || !IsValid()) {
            return;
        }
        try {
            for (std::string& note : platform::ListingNotesOf(m_set)) {
                if (std::find(notes->begin(), notes->end(), note) == notes->end()) {
                    notes->push_back(std::move(note));
                }
            }
        } catch (const std::bad_alloc&) {
            // The notes only say why; without memory for them the enumeration goes on.
        }
    }

private:
    HDEVINFO m_set;
};

bool EnumInterface(const DeviceInfoSet& set, const GUID& classGuid, DWORD index,
                   SP_DEVICE_INTERFACE_DATA& data)
{
    data = {};
    data.cbSize = sizeof data;
    return SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &classGuid, index, &data) != FALSE;
}

bool HasPresentInterface(const GUID& classGuid, std::vector<std::string>* notes)
{
    DeviceInfoSet set(classGuid);
    set.GatherNotes(notes);
    SP_DEVICE_INTERFACE_DATA data;
    return set.IsValid() && EnumInterface(set, classGuid, 0, data);
}

// Copies the path of a detail record into the next path field. A path longer than a field
// holds (259 characters) is passed over: cut short, it would name another file.
void AddPath(DevicePathList& list, const BYTE* detail, DWORD detailSize)
{
    const auto* path = reinterpret_cast<const char*>(detail) + DEVICE_INTERFACE_DETAIL_PATH_OFFSET;
    const std::size_t length = strnlen(path, detailSize - DEVICE_INTERFACE_DETAIL_PATH_OFFSET);
    if (length >= DEVICE_PATH_FIELD_SIZE) {
        return;
    }
    std::memcpy(list.Paths[list.Count], path, length);
    list.Paths[list.Count][length] = '\0';
    ++list.Count;
}

// --- Scan ---------------------------------------------------------------------------------------

enum class NodeOutcome { Resolved, TryAgain, OutOfMemory };

NodeOutcome ClassifyRemoteNode(HANDLE handle, WORD busNumber, WORD nodeNumber, BusScanEntry& entry)
{
    RequestBuffer block = AllocateRequestBuffer(QUADLET_SIZE + AsyncRequest::OVERHEAD);
    if (!block) {
        return NodeOutcome::OutOfMemory;
    }
    FillAsyncRequest(block.get(), nodeNumber, busNumber, CSR_ADR_HI, CONFIG_ROM_ADR_LO,
                     QUADLET_SIZE, true, 0);
    const DWORD status = AsyncRead(handle, block.get());
    if (status != ERROR_SUCCESS) {
        entry.UniqueID = UniqueId64::FromStatus(status);
        return NodeOutcome::TryAgain;
    }
    const BYTE infoLength = block[AsyncRequest::PAYLOAD];
    if (infoLength == ROM_INFO_LENGTH_MINIMAL) {
        entry.UniqueID = UniqueId64::FromStatus(NODE_STATUS_MINIMAL_ROM);
        return NodeOutcome::Resolved;
    }
    if (infoLength != ROM_INFO_LENGTH_GENERAL) {
        entry.UniqueID = UniqueId64::FromStatus(NODE_STATUS_ROM_UNRECOGNISED);
        return NodeOutcome::TryAgain;
    }
    ULONGLONG uniqueId = 0;
    const DWORD idStatus = ReadUniqueID(handle, nodeNumber, busNumber, &uniqueId);
    if (idStatus != ERROR_SUCCESS) {
        entry.UniqueID = UniqueId64::FromStatus(idStatus);
        return NodeOutcome::TryAgain;
    }
    entry.UniqueID = UniqueId64::FromValue(uniqueId);
    return NodeOutcome::Resolved;
}

// Classifies the node whose first self-ID packet is at packet into entry.
NodeOutcome ClassifyNode(HANDLE handle, WORD busNumber, WORD localNode, DWORD generation,
                         const BYTE* packet, BusScanEntry& entry)
{
    const auto nodeNumber =
        static_cast<WORD>(packet[SelfIdPacket::PHY_ID_BYTE] & SelfIdPacket::PHY_ID_MASK);
    entry.NodeID = nodeNumber;
    entry.Gene = generation;
    entry.IsLocal = 0;
    if ((packet[SelfIdPacket::LINK_ACTIVE_BYTE] & SelfIdPacket::LINK_ACTIVE_BIT) == 0) {
        entry.UniqueID = UniqueId64::FromStatus(NODE_STATUS_LINK_INACTIVE);
        return NodeOutcome::Resolved;
    }
    if (nodeNumber == localNode) {
        // The adapter's own ID is asked once: a failure is recorded, not tried again.
        entry.IsLocal = 1;
        ULONGLONG uniqueId = 0;
        const DWORD status = GetLocalUniqueID(handle, &uniqueId);
        entry.UniqueID = status == ERROR_SUCCESS ? UniqueId64::FromValue(uniqueId)
                                                 : UniqueId64::FromStatus(status);
        return NodeOutcome::Resolved;
    }
    return ClassifyRemoteNode(handle, busNumber, nodeNumber, entry);
}

bool HasMorePackets(const BYTE* packet)
{
    return (packet[SelfIdPacket::MORE_PACKETS_BYTE] & SelfIdPacket::MORE_PACKETS_BIT) != 0;
}

}  // namespace

// --- CTessel_Main -------------------------------------------------------------------------------

CTessel_Main::~CTessel_Main() { FreeTables(); }

std::unique_ptr<CTessel_Main> CTessel_Main::Create()
{
    std::unique_ptr<CTessel_Main> tables(new (std::nothrow) CTessel_Main);
    return tables && tables->m_nodes ? std::move(tables) : nullptr;
}

bool CTessel_Main::Open()
{
    m_report = EnumerationReport{};
    m_report.Status = BuildTables();
    if (m_report.Status == ERROR_SUCCESS) {
        return true;
    }
    // No record of the failed tables is ever handed out, so the adapters built before the
    // failure would stay open with nothing left to close them.
    CloseAdapterHandles();
    FreeTables();
    return false;
}

DWORD CTessel_Main::EnumerateAdapters(DevicePathList* list, std::vector<std::string>* notes)
{
    const GUID& classGuid = HasPresentInterface(GUID_BUS_INTERFACE, notes) ? GUID_BUS_INTERFACE
                                                                           : GUID_BUS_INTERFACE_ALT;
    list->Count = 0;
    DeviceInfoSet set(classGuid);
    set.GatherNotes(notes);
    if (!set.IsValid()) {
        return GetLastError();
    }
    // Only MAX_ADAPTERS path fields exist, so interfaces beyond the eighth listed are left out.
    DWORD endStatus = ERROR_NO_MORE_ITEMS;
    for (DWORD index = 0; list->Count < MAX_ADAPTERS && index < MAX_INTERFACES_EXAMINED; ++index) {
        SP_DEVICE_INTERFACE_DATA data;
        if (!EnumInterface(set, classGuid, index, data)) {
            endStatus = GetLastError();  // the normal end of the list
            break;
        }
        DWORD size = 0;
        if (!SetupDiGetDeviceInterfaceDetailA(set.Get(), &data, nullptr, 0, &size, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return GetLastError();
        }
        // Never less than the record's own declared size, whose cbSize is written below.
        size = std::max<DWORD>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
        if (!buffer) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set.Get(), &data, detail, size, nullptr, nullptr)) {
            endStatus = GetLastError();
            break;
        }
        AddPath(*list, buffer.get(), size);
    }
    return list->Count >= 1 ? ERROR_SUCCESS : endStatus;
}

DWORD CTessel_Main::BuildTables()
{
    Sleep(ENUMERATION_DELAY_MS);
    DevicePathList list;
    const DWORD status = EnumerateAdapters(&list, &m_report.ListingNotes);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    m_report.AdapterCount = list.Count;
    for (DWORD a = 0; a < MAX_ADAPTERS && a < list.Count; ++a) {
        const DWORD adapterStatus = BuildAdapter(a, list.Paths[a]);
        if (adapterStatus != ERROR_SUCCESS) {
            try {
                m_report.AdapterPath = list.Paths[a];
            } catch (const std::bad_alloc&) {
                // The report stays without the path; the status says enough to go on.
            }
            return adapterStatus;
        }
    }
    return ERROR_SUCCESS;
}

// Opens adapter slot a and fills its bus and node slots. The handle enters the adapter's
// record once all its buses are scanned; any failure after the open closes it, as no record
// will ever hand it out.
DWORD CTessel_Main::BuildAdapter(DWORD a, const char* path)
{
    HANDLE handle = OpenAdapter(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    const DWORD status = FillAdapter(a, handle);
    if (status != ERROR_SUCCESS) {
        CloseHandle(handle);
        return status;
    }
    m_adapters[a]->Handle = handle;
    return ERROR_SUCCESS;
}

// The adapter's record, and the bus and node slots of every bus the open adapter reports.
DWORD CTessel_Main::FillAdapter(DWORD a, HANDLE handle)
{
    m_adapters[a].reset(new (std::nothrow) AdapterEntry);
    if (!m_adapters[a]) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    BusList buses;
    const DWORD listStatus = GetBusList(handle, &buses);
    if (listStatus != ERROR_SUCCESS) {
        return listStatus;
    }
    for (DWORD b = 0; b < MAX_BUSES && b < buses.Count; ++b) {
        m_buses[a][b].reset(new (std::nothrow) BusEntry{buses.BusNumbers[b]});
        if (!m_buses[a][b]) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        BusScanResult result;
        const DWORD scanStatus = ScanBus(handle, buses.BusNumbers[b], &result);
        if (scanStatus != ERROR_SUCCESS) {
            return scanStatus;
        }
        m_nodeRowUsed[a][b] = true;
        for (DWORD k = 0; k < MAX_NODES && k < result.NodeCount; ++k) {
            const BusScanEntry& found = result.Nodes[k];
            NodeSlot(a, b, k) = new (std::nothrow)
                NodeEntry{found.UniqueID, found.Gene, found.NodeID, found.IsLocal};
            if (NodeSlot(a, b, k) == nullptr) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
    }
    return ERROR_SUCCESS;
}

DWORD CTessel_Main::GetBusList(HANDLE /*adapter*/, BusList* list)
{
    list->Count = 1;
    list->BusNumbers[0] = LOCAL_BUS_ID;
    return ERROR_SUCCESS;
}

DWORD CTessel_Main::ScanBus(HANDLE handle, WORD busNumber, BusScanResult* result)
{
    *result = BusScanResult{};
    RequestBuffer map = AllocateRequestBuffer(TOPOLOGY_MAP_BUFFER_SIZE);
    if (!map) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD status = ReadTopologyMap(handle, map.get());
    if (status != ERROR_SUCCESS) {
        return status;
    }
    WORD localNode = NO_NODE_NUMBER;
    status = GetLocalNodeNumber(handle, &localNode);
    if (status != ERROR_SUCCESS) {
        return status;
    }

    const BYTE* data = map.get() + LocalRequest::READ_DATA;
    const DWORD generation = LoadLe32(data + TopologyMap::GENERATION);
    // The map's counts are capped where they enter: a map announcing more than 63 nodes lists
    // its first 63, and one announcing more self-ID quadlets than its 16140 data bytes hold is
    // read up to the end of the data. The walk below stays inside both bounds.
    const DWORD nodeCount = std::min<DWORD>(LoadLe16(data + TopologyMap::NODE_COUNT), MAX_NODES);
    const DWORD selfIdCount =
        std::min<DWORD>(LoadLe16(data + TopologyMap::SELF_ID_COUNT), TopologyMap::MAX_SELF_IDS);
    const auto selfId = [data](DWORD j) {
        return data + TopologyMap::SELF_IDS + std::size_t{QUADLET_SIZE} * j;
    };

    bool resolved[MAX_NODES] = {};
    for (DWORD pass = 1; pass <= SCAN_MAX_PASSES; ++pass) {
        bool retry = false;
        DWORD position = 0;
        for (DWORD j = 0; j < selfIdCount && position < MAX_NODES; ++j) {
            if (j != 0 && HasMorePackets(selfId(j - 1))) {
                continue;  // a continuation packet of the node before
            }
            const DWORD k = position++;
            if (resolved[k]) {
                continue;
            }
            switch (ClassifyNode(handle, busNumber, localNode, generation, selfId(j),
                                 result->Nodes[k])) {
            case NodeOutcome::Resolved: resolved[k] = true; break;
            case NodeOutcome::TryAgain: retry = true; break;
            case NodeOutcome::OutOfMemory: return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        Sleep(SCAN_PASS_DELAY_MS);
        if (!retry) {
            break;
        }
    }
    result->NodeCount = nodeCount;
    return ERROR_SUCCESS;
}

DWORD CTessel_Main::GetNodeList(NodeRecord* records, DWORD* count, DWORD capacity)
{
    if (count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (records == nullptr) {
        capacity = 0;
    }
    DWORD written = 0;
    for (DWORD a = 0; a < MAX_ADAPTERS; ++a) {
        const AdapterEntry* adapter = m_adapters[a].get();
        for (DWORD b = 0; adapter != nullptr && b < MAX_BUSES; ++b) {
            const BusEntry* bus = m_buses[a][b].get();
            for (DWORD k = 0; bus != nullptr && k < MAX_NODES; ++k) {
                const NodeEntry* node = NodeSlot(a, b, k);
                if (node == nullptr) {
                    continue;
                }
                if (written == capacity) {
                    *count = written;  // the list is full: the remaining nodes are left out
                    return ERROR_SUCCESS;
                }
                NodeRecord& record = records[written++];
                record.Handle = adapter->Handle;
                record.BusID = bus->BusNumber;
                record.Gene = node->Gene;
                record.UniqueID = node->UniqueID;
                record.IsLocal = node->IsLocal;
                record.NodeID = node->NodeID;
            }
        }
    }
    *count = written;
    return ERROR_SUCCESS;
}

void CTessel_Main::CloseAdapterHandles()
{
    for (std::unique_ptr<AdapterEntry>& adapter : m_adapters) {
        if (adapter && adapter->Handle != nullptr) {
            CloseHandle(adapter->Handle);
            adapter->Handle = nullptr;
        }
    }
}

void CTessel_Main::FreeTables()
{
    for (DWORD a = 0; a < MAX_ADAPTERS; ++a) {
        m_adapters[a].reset();
        for (DWORD b = 0; b < MAX_BUSES; ++b) {
            m_buses[a][b].reset();
            if (!m_nodeRowUsed[a][b]) {
                continue;
            }
            for (NodeEntry*& node : m_nodes[a * MAX_BUSES + b]) {
                delete node;
                node = nullptr;
            }
            m_nodeRowUsed[a][b] = false;
        }
    }
}

AdapterEntry* CTessel_Main::GetAdapter(DWORD a) const
{
    return a < MAX_ADAPTERS ? m_adapters[a].get() : nullptr;
}

BusEntry* CTessel_Main::GetBus(DWORD a, DWORD b) const
{
    return a < MAX_ADAPTERS && b < MAX_BUSES ? m_buses[a][b].get() : nullptr;
}

NodeEntry* CTessel_Main::GetNode(DWORD a, DWORD b, DWORD k) const
{
    return a < MAX_ADAPTERS && b < MAX_BUSES && k < MAX_NODES ? NodeSlot(a, b, k) : nullptr;
}
