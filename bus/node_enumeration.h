// Node enumeration: finds the bus driver's host adapters, opens each one, scans each adapter's
// bus and keeps adapters, buses and nodes in three fixed tables, handed out as NodeRecords.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus/node_record.h"
#include "platform/win32/kernel.h"
#include "platform/win32/setupapi.h"

// Interface classes of the bus driver's adapters. The first is used whenever it has a present
// interface; the second otherwise.
constexpr GUID GUID_BUS_INTERFACE = {
    0x1EE622A9, 0x0025, 0x4619, {0xAF, 0xCB, 0xC4, 0x22, 0xB9, 0x4B, 0xE2, 0xDD}};
constexpr GUID GUID_BUS_INTERFACE_ALT = {
    0xD988B6EB, 0xC771, 0x48D1, {0x89, 0x91, 0xD7, 0x88, 0x6A, 0xF3, 0x7F, 0xCD}};

constexpr DWORD MAX_ADAPTERS = 8;
constexpr DWORD MAX_BUSES = 1023;
constexpr DWORD MAX_NODES = 63;
constexpr DWORD DEVICE_PATH_FIELD_SIZE = 260;  // a path of at most 259 characters and its NUL
// Records that the caller's node list holds unless it says otherwise.
constexpr DWORD NODE_LIST_CAPACITY = 64;

// When a node's unique ID cannot be had, the low half of its UniqueID holds one of these or a
// system error code, and the high half is 0.
constexpr DWORD NODE_STATUS_MINIMAL_ROM = 15;       // ROM byte 0 is 1: no unique ID to read
constexpr DWORD NODE_STATUS_LINK_INACTIVE = 20;     // its self-ID says its link is not active
constexpr DWORD NODE_STATUS_ROM_UNRECOGNISED = 22;  // ROM byte 0 is neither 1 nor 4

// Waits: once before the adapters are enumerated, and after every scan pass. A scan runs at
// most 4 passes; only remote nodes that could not be resolved are read again.
constexpr DWORD ENUMERATION_DELAY_MS = 10;
constexpr DWORD SCAN_PASS_DELAY_MS = 10;
constexpr DWORD SCAN_MAX_PASSES = 4;

// The device paths of the adapters found; the path at position a becomes adapter slot a.
struct DevicePathList {
    DWORD Count;
    char Paths[MAX_ADAPTERS][DEVICE_PATH_FIELD_SIZE];  // NUL-terminated
};

// The buses of one adapter: always exactly one, LOCAL_BUS_ID.
struct BusList {
    DWORD Count;
    WORD BusNumbers[MAX_BUSES];
};

struct AdapterEntry {
    HANDLE Handle = nullptr;  // from OpenAdapter; closed by the tables only when Open fails
};

struct BusEntry {
    WORD BusNumber = 0;
};

struct NodeEntry {
    UniqueId64 UniqueID;
    DWORD Gene = 0;
    WORD NodeID = 0;
    BYTE IsLocal = 0;
};

// What a scan found on one bus: entry k describes the k-th node of the topology map.
struct BusScanEntry {
    UniqueId64 UniqueID;
    WORD NodeID = 0;
    DWORD Gene = 0;
    BYTE IsLocal = 0;
};

struct BusScanResult {
    DWORD NodeCount = 0;
    BusScanEntry Nodes[MAX_NODES];
};

// What the enumeration's last Open met, so that a failure can say why: the status it ended with,
// the adapter it was building when a step failed (empty when the listing found none), and what
// the listing found at each place it looked in ("/dev/fw*: no FireWire device files").
struct EnumerationReport {
    DWORD Status = ERROR_SUCCESS;
    std::string AdapterPath;
    std::vector<std::string> ListingNotes;
    DWORD AdapterCount = 0;  // adapters listed
};

class CTessel_Main {
public:
    CTessel_Main() = default;
    virtual ~CTessel_Main();
    CTessel_Main(const CTessel_Main&) = delete;
    CTessel_Main& operator=(const CTessel_Main&) = delete;

    // The tables take about 4 MiB, most of it the node table; the object lives on the heap.
    // Null when that memory cannot be had.
    static std::unique_ptr<CTessel_Main> Create();

    // Builds the tables; false with empty tables and every adapter it opened closed again when
    // that fails. Called once per object.
    bool Open();
    const EnumerationReport& Report() const { return m_report; }
    EnumerationReport TakeReport() { return std::move(m_report); }
    // Writes one record per occupied node slot, in adapter, bus and node order, and stores
    // their number in count; returns 0. The list is cut at capacity records: the array is
    // never written past it.
    DWORD GetNodeList(NodeRecord* records, DWORD* count, DWORD capacity = NODE_LIST_CAPACITY);
    // Frees every record and leaves every slot empty. Closes no adapter handle: the node
    // records copied out of the tables go on using them.
    void FreeTables();

    // The record in a slot, or null for an empty slot or an index beyond the table.
    AdapterEntry* GetAdapter(DWORD a) const;
    BusEntry* GetBus(DWORD a, DWORD b) const;
    NodeEntry* GetNode(DWORD a, DWORD b, DWORD k) const;

    // The steps of Open; each returns 0 or a system error code. notes, when given, receives
    // what the listings found at each place they looked in, each text once.
    static DWORD EnumerateAdapters(DevicePathList* list, std::vector<std::string>* notes = nullptr);
    DWORD BuildTables();
    static DWORD GetBusList(HANDLE adapter, BusList* list);
    static DWORD ScanBus(HANDLE handle, WORD busNumber, BusScanResult* result);

private:
    DWORD BuildAdapter(DWORD a, const char* path);
    DWORD FillAdapter(DWORD a, HANDLE handle);
    void CloseAdapterHandles();

    std::unique_ptr<AdapterEntry> m_adapters[MAX_ADAPTERS];
    std::unique_ptr<BusEntry> m_buses[MAX_ADAPTERS][MAX_BUSES];
    // The node slots of one bus.
    using NodeRow = NodeEntry* [MAX_NODES];
    struct FreeNodeTable {
        void operator()(NodeRow* rows) const { VirtualFree(rows, 0, MEM_RELEASE); }
    };
    NodeEntry*& NodeSlot(DWORD a, DWORD b, DWORD k) const { return m_nodes[a * MAX_BUSES + b][k]; }

    // The node table (8 x 1023 rows, about 4 MiB) is one block of fresh pages: they read as zero
    // until written, so that clearing it costs nothing and discovery touches only the rows that
    // receive nodes (calloc would clear a recycled block byte by byte at every discovery). Node
    // records are owned through its plain pointers and freed by FreeTables, which, for the same
    // reason, visits only the rows that ever received a node.
    std::unique_ptr<NodeRow[], FreeNodeTable> m_nodes{
        static_cast<NodeRow*>(VirtualAlloc(nullptr, MAX_ADAPTERS* MAX_BUSES * sizeof(NodeRow),
                                           MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))};
    bool m_nodeRowUsed[MAX_ADAPTERS][MAX_BUSES] = {};
    EnumerationReport m_report;
};
