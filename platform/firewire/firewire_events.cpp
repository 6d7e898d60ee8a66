// Taking apart the events of a FireWire device file, field by field at the offsets of the
// kernel's own declarations.
#include "platform/firewire/firewire_events.h"

#include <cstddef>
#include <cstring>
#include <linux/firewire-cdev.h>

namespace platform::firewire {
namespace {

template <typename T>
T FieldAt(std::span<const BYTE> bytes, std::size_t offset)
{
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// A bus reset event is read whole up to its last field, the generation.
constexpr std::size_t BUS_RESET_SIZE =
    offsetof(fw_cdev_event_bus_reset, generation) + sizeof(std::uint32_t);
constexpr std::size_t COMMON_SIZE = offsetof(fw_cdev_event_common, type) + sizeof(std::uint32_t);
// A response's payload starts at its data field, right after the length.
constexpr std::size_t RESPONSE_HEADER_SIZE = offsetof(fw_cdev_event_response, data);

Response ParseResponse(std::span<const BYTE> bytes)
{
    Response response;
    response.closure = FieldAt<std::uint64_t>(bytes, offsetof(fw_cdev_event_response, closure));
    response.rcode = FieldAt<std::uint32_t>(bytes, offsetof(fw_cdev_event_response, rcode));
    response.length = FieldAt<std::uint32_t>(bytes, offsetof(fw_cdev_event_response, length));
    const std::size_t present = bytes.size() - RESPONSE_HEADER_SIZE;
    response.whole = present >= response.length;
    response.payload =
        bytes.subspan(RESPONSE_HEADER_SIZE, response.whole ? response.length : present);
    return response;
}

}  // namespace

BusState ParseBusReset(std::span<const BYTE> bytes)
{
    BusState state;
    state.generation = FieldAt<std::uint32_t>(bytes, offsetof(fw_cdev_event_bus_reset, generation));
    state.nodeId = FieldAt<std::uint32_t>(bytes, offsetof(fw_cdev_event_bus_reset, node_id));
    state.localNodeId =
        FieldAt<std::uint32_t>(bytes, offsetof(fw_cdev_event_bus_reset, local_node_id));
    return state;
}

Event ParseEvent(std::span<const BYTE> bytes)
{
    Event event;
    if (bytes.size() < COMMON_SIZE) {
        return event;
    }
    const auto type = FieldAt<std::uint32_t>(bytes, offsetof(fw_cdev_event_common, type));
    if (type == FW_CDEV_EVENT_BUS_RESET && bytes.size() >= BUS_RESET_SIZE) {
        event.kind = EventKind::BusReset;
        event.busState = ParseBusReset(bytes);
    } else if (type == FW_CDEV_EVENT_RESPONSE && bytes.size() >= RESPONSE_HEADER_SIZE) {
        event.kind = EventKind::Response;
        event.response = ParseResponse(bytes);
    }
    return event;
}

}  // namespace platform::firewire
