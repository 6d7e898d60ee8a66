// The byte layouts in which the bus fuzz targets read their inputs, declared once for the
// targets and for the program that writes their seed corpora. An input shorter than a layout
// reads as zero-padded; bytes past its end are ignored.
#pragma once

#include <cstddef>

#include "bus/bus_requests.h"
#include "platform/win32/win_types.h"

namespace fuzz {

// --- topology_scan: one or two adapters whose bus has the topology map of the input ---------
// Without FLAG_TABLES (and FLAG_TWO_ADAPTERS) ScanBus runs alone on the first adapter, so most
// inputs skip the building and freeing of the enumeration's large tables.
// Remote node n answers the read of its ROM's first quadlet with ROM byte 0 = first byte n,
// and the reads of its unique ID with the halves of a fixed ID, except where fault bits n
// make a read fail with ERROR_SEM_TIMEOUT: bit p (p < 4) its (p+1)-th ROM read, bit 4 every
// read of the ID's high half, bit 5 of its low half.
struct TopologyInput {
    static constexpr std::size_t FLAGS = 0;
    static constexpr BYTE FLAG_MAP_FAILS = 0x01;
    static constexpr BYTE FLAG_LOCAL_NODE_FAILS = 0x02;
    static constexpr BYTE FLAG_LOCAL_ID_FAILS = 0x04;
    static constexpr BYTE FLAG_TWO_ADAPTERS = 0x08;     // a second adapter with the same bus
    static constexpr BYTE FLAG_TABLES = 0x10;           // through Open and GetNodeList
    static constexpr std::size_t LOCAL_NODE_REPLY = 1;  // the reply's first byte, unmasked
    static constexpr std::size_t NODE_COUNT = 64;       // every 6-bit node number
    static constexpr std::size_t ROM_FIRST_BYTES = 2;   // NODE_COUNT bytes
    static constexpr std::size_t FAULT_BITS = ROM_FIRST_BYTES + NODE_COUNT;
    static constexpr BYTE FAULT_ROM_READS = 0x0F;
    static constexpr BYTE FAULT_ID_HIGH = 0x10;
    static constexpr BYTE FAULT_ID_LOW = 0x20;
    // The map's data bytes as the driver returns them (generation at 4, node count at 8,
    // self-ID count at 10, self-IDs from 12; see TopologyMap).
    static constexpr std::size_t MAP_DATA = FAULT_BITS + NODE_COUNT;
    static constexpr std::size_t SIZE = MAP_DATA + TOPOLOGY_MAP_DATA_SIZE;
};

// --- discovery: one adapter, a small bus and one device memory -----------------------------
// Every remote node of the bus answers from the same memory, in three windows: the
// configuration ROM (read only), the register space from 0xFFFF_E000_0000 (written bytes are
// stored, so the lock word and the vendor ID repair read back what was written; the vendor
// settings area answers here whatever its AdrHi) and the loader's registers and parameter
// area from 0xFFFF_E010_0000 (read only: the loader's answers are the input's). A request
// outside the windows, or whose bit in the fault mask is set, fails with ERROR_SEM_TIMEOUT.
struct DiscoveryInput {
    static constexpr std::size_t FAULT_MASK = 0;  // 64 bits, little-endian: async request i
    static constexpr std::size_t LOCAL_NODE_REPLY = 8;
    static constexpr std::size_t SELF_ID_COUNT = 9;  // capped at MAX_SELF_IDS
    static constexpr std::size_t NODE_COUNT_FIELD = 10;
    static constexpr std::size_t GENERATION = 11;
    static constexpr std::size_t SELF_IDS = 12;  // MAX_SELF_IDS quadlets, bus order
    static constexpr std::size_t MAX_SELF_IDS = 8;
    static constexpr std::size_t ROM = SELF_IDS + 4 * MAX_SELF_IDS;
    static constexpr DWORD ROM_ADR_LO = CONFIG_ROM_ADR_LO;
    static constexpr std::size_t ROM_SIZE = 0x400;
    static constexpr std::size_t REGISTERS = ROM + ROM_SIZE;
    static constexpr DWORD REGISTERS_ADR_LO = 0xE0000000;
    static constexpr std::size_t REGISTERS_SIZE = 0x800;
    static constexpr std::size_t LOADER = REGISTERS + REGISTERS_SIZE;
    static constexpr DWORD LOADER_ADR_LO = 0xE0100000;
    static constexpr std::size_t LOADER_SIZE = 0x400;
    static constexpr std::size_t SIZE = LOADER + LOADER_SIZE;
};

// --- kernel_events: one request through the kernel backend, answered with the input's events -
// A read or a write of LENGTH bytes (capped at MAX_LENGTH: quadlets, odd lengths, and more than
// one S100 payload) to the target node of a fake kernel's scripted bus; the target sits at S100,
// so a long transfer goes in pieces. The first piece is answered from the input: its response
// code and flags, a response length field, up to MAX_EVENTS events queued before its response
// (each a length byte and that many bytes) and the bytes left over as the response's data.
// Later pieces are answered from the node's memory.
struct KernelEventsInput {
    static constexpr std::size_t REQUEST = 0;
    static constexpr BYTE REQUEST_WRITE = 0x01;
    static constexpr BYTE REQUEST_CURRENT_GENERATION = 0x02;  // generation 0
    static constexpr std::size_t LENGTH = 1;                  // 16 bits, little-endian
    static constexpr std::size_t MAX_LENGTH = 1300;
    static constexpr std::size_t FLAGS = 3;
    static constexpr BYTE FLAG_RESET_FIRST = 0x01;
    static constexpr BYTE FLAG_NO_RESPONSE = 0x02;
    static constexpr BYTE FLAG_NODE_GONE = 0x04;
    static constexpr BYTE FLAG_CARD_GONE = 0x08;
    static constexpr BYTE FLAG_STAMP_CLOSURE = 0x10;  // the request's closure in each event
    static constexpr BYTE FLAG_LENGTH_FIELD = 0x20;
    static constexpr std::size_t RCODE = 4;         // 32 bits, little-endian
    static constexpr std::size_t LENGTH_FIELD = 8;  // 32 bits, little-endian
    static constexpr std::size_t EVENT_COUNT = 12;  // capped at MAX_EVENTS
    static constexpr std::size_t EVENTS = 13;
    static constexpr std::size_t MAX_EVENTS = 8;
    static constexpr std::size_t FIXED_SIZE = EVENTS;
};

}  // namespace fuzz
