// One simulated IEEE 1394 bus behind one host adapter: its nodes in self-ID order, the
// generation that every bus reset bumps, the topology map, and the routing of asynchronous
// reads and writes to the nodes' address spaces (with the scripted bus faults).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/model/device_state.h"
#include "sim/scenario/scenario.h"
#include "sim/model/sim_context.h"
#include "sim/model/target_device.h"

namespace sim {

constexpr std::uint64_t kTopologyMapAddress = 0xFFFF'F000'1000;

// Topology map as the local request answers it: data offsets of the reply.
namespace topology_reply {
constexpr std::size_t kLengthAndCrc = 0;  // 32-bit host order: (quadlets after it << 16) | CRC
constexpr std::size_t kGeneration = 4;    // 32-bit host order
constexpr std::size_t kNodeCount = 8;     // 16-bit host order
constexpr std::size_t kSelfIdCount = 10;  // 16-bit host order
constexpr std::size_t kSelfIds = 12;      // quadlets in bus byte order
}  // namespace topology_reply

class Bus {
public:
    Bus(std::size_t index, const AdapterSetup& setup, const Timings& timings, FaultPlan& faults,
        DeviceStore& store, EventSink& events);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& SocketName() const { return m_socketName; }
    bool AltInterface() const { return m_altInterface; }
    std::size_t Index() const { return m_index; }
    // How long each request waits before it is served.
    std::chrono::milliseconds AnswerDelay() const { return m_answerDelay; }

    // Every request to the adapter passes here first: it is counted (a scripted bus reset may
    // fall on it) and devices catch up with the clock.
    void BeginRequest(TimePoint now);

    std::uint32_t Generation() const { return m_generation; }
    std::uint8_t LocalNodeNumber() const;
    std::uint64_t LocalUniqueId() const;

    // Whether the driver has stalled: a matching driver_stall rule has fired at this request
    // (addressed to `destination`, or to the local node; a write to a loader's command register
    // names the command it starts), or at an earlier one. A stalled driver takes every request
    // of the adapter and answers none.
    bool Stalls(std::optional<std::uint16_t> destination, std::optional<std::uint32_t> command,
                std::string& note);

    // A read of the local node's CSR space (the topology map, or its configuration ROM).
    std::uint32_t ReadLocalCsr(std::uint64_t address, std::span<std::uint8_t> out);

    // Asynchronous transactions to a node; the result is a bus status.
    std::uint32_t AsyncRead(std::uint16_t destination, std::uint64_t address,
                            std::uint32_t generation, std::span<std::uint8_t> out, TimePoint now,
                            std::string& note);
    std::uint32_t AsyncWrite(std::uint16_t destination, std::uint64_t address,
                             std::uint32_t generation, std::span<const std::uint8_t> data,
                             TimePoint now, std::string& note);

    void Advance(TimePoint now);
    std::optional<TimePoint> NextDeadline() const;

private:
    struct Node;

    // The node that answers a transaction, or the status that the transaction ends with.
    Node* Route(std::uint16_t destination, std::uint32_t generation, std::uint32_t& status,
                std::string& note);
    // The node on the bus with that node number, or null. Node numbers follow the order of the
    // nodes that are on the bus now: a node that leaves or joins renumbers those after it.
    Node* PresentNode(std::uint16_t number) const;
    std::uint8_t NumberOf(const Node& node) const;
    void Unplug(Node& node);
    void JoinScheduledNodes();
    std::uint32_t ReadRom(Node& node, std::uint64_t address, std::span<std::uint8_t> out,
                          std::string& note);
    std::vector<std::uint8_t> TopologyMap() const;
    void Reset(const std::string& reason);

    std::size_t m_index;
    std::string m_socketName;
    bool m_altInterface;
    std::uint32_t m_generation;
    std::uint8_t m_gapCount;
    std::chrono::milliseconds m_answerDelay;
    std::size_t m_localNode = 0;  // its place in m_nodes, which never changes
    std::uint64_t m_requestCount = 0;
    bool m_stalled = false;
    FaultPlan& m_faults;
    EventSink& m_events;
    std::vector<std::unique_ptr<Node>> m_nodes;  // in the scenario's order, present or not
};

}  // namespace sim
