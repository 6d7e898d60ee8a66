// The events read from a FireWire device file, taken apart where they enter: every field is
// read within the bytes that the read returned, and nothing else of an event is trusted.
#pragma once

#include <cstdint>
#include <span>

#include "platform/win32/win_types.h"

namespace platform::firewire {

// The state of the bus as one device file sees it after a bus reset.
struct BusState {
    std::uint32_t generation = 0;
    std::uint32_t nodeId = 0;       // the file's own node
    std::uint32_t localNodeId = 0;  // the card's node
};

enum class EventKind {
    BusReset,  // busState holds the new state
    Response,  // response holds the answer to one request
    Other,     // an event of another kind, or one too short to read: passed over
};

struct Response {
    std::uint64_t closure = 0;
    std::uint32_t rcode = 0;
    std::uint32_t length = 0;       // the payload length the event claims
    std::span<const BYTE> payload;  // the payload bytes the read returned, at most length
    bool whole = false;             // the read returned every payload byte the event claims
};

struct Event {
    EventKind kind = EventKind::Other;
    BusState busState;
    Response response;
};

// One event as read(2) returned it: bytes holds exactly what was read.
Event ParseEvent(std::span<const BYTE> bytes);

// The bus state of a bus reset event; bytes holds at least the 36 bytes that GET_INFO copies.
BusState ParseBusReset(std::span<const BYTE> bytes);

}  // namespace platform::firewire
