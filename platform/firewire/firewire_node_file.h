// One open FireWire device file of the kernel backend: the node it stands for at a generation,
// as GET_INFO or its latest bus reset event tells, and one transaction at a time to that node
// with a bounded wait for the kernel's response.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/firewire/firewire_calls.h"
#include "platform/firewire/firewire_events.h"
#include "platform/win32/win_types.h"

namespace platform::firewire {

// The longest wait for one response: beyond the longest split time-out the kernel allows (3 s),
// after which it answers every transaction itself.
constexpr int RESPONSE_WAIT_LIMIT_MS = 4000;
// Quadlets of the bus information block read from a node's configuration ROM copy.
constexpr std::size_t BUS_INFO_QUADLETS = 5;

// One transaction: the bytes to write, or the room for the bytes read. Four bytes make a
// quadlet transaction, any other length a block transaction.
struct Transaction {
    bool write = false;
    std::uint64_t offset = 0;
    std::uint32_t generation = 0;
    std::span<BYTE> payload;
};

class NodeFile;

struct NodeFileOpening {
    std::unique_ptr<NodeFile> file;
    DWORD status = ERROR_SUCCESS;  // of a failed open
    int error = 0;                 // the errno value behind it
};

class NodeFile {
public:
    // Opens the device file (close-on-exec) and reads its card, bus state and payload limit.
    static NodeFileOpening Open(FirewireCalls& calls, const std::string& path);
    ~NodeFile();
    NodeFile(const NodeFile&) = delete;
    NodeFile& operator=(const NodeFile&) = delete;

    const std::string& Path() const { return m_path; }
    std::uint32_t Card() const { return m_card; }
    const BusState& State() const { return m_state; }
    WORD NodeNumber() const;
    bool IsLocalNode() const { return m_state.nodeId == m_state.localNodeId; }
    // Whether the file stands for this node at this generation, as far as it knows: the node ID
    // and generation the kernel last reported for it. The kernel sends the file's requests to
    // that node ID, so the pair is true of the node the requests reach at that generation.
    bool HoldsNodeAt(WORD node, std::uint32_t generation) const;
    // The device was shut down: the file hung up, or a call failed with ENODEV. A departed
    // device's file lingers before that, with the generation and node ID it last held.
    bool Gone() const { return m_gone; }
    // The longest payload one transaction to this node may carry.
    std::size_t MaxPayload() const { return m_maxPayload; }

    // Asks the kernel for the node's state now (GET_INFO: its node ID and generation, which the
    // kernel changes at a bus reset at once, before it queues the file's event) and its speed
    // and ROM, which give the payload limit.
    DWORD Refresh();
    // Reads the events queued so far; each bus reset event refreshes the state. Fails with
    // ERROR_GEN_FAILURE once the node or its card has gone.
    DWORD CatchUp();
    // Waits at most timeoutMs for an event (or a hang-up), and reads it.
    DWORD Await(int timeoutMs);
    // Sends one transaction and waits, at most RESPONSE_WAIT_LIMIT_MS, for its response.
    DWORD Transact(const Transaction& transaction);
    // Copies the start of the node's configuration ROM (host-order quadlets) into quadlets;
    // copied tells how many the ROM filled.
    DWORD ReadRom(std::span<std::uint32_t> quadlets, std::size_t& copied);

private:
    NodeFile(FirewireCalls& calls, std::string path, int fd);
    DWORD Fail(int error);
    // A ready poll result: reads the event, or marks the file gone when it hung up.
    DWORD TakeReady(int ready);
    DWORD WaitForResponse(std::uint64_t closure, const Transaction& transaction);
    // Reads one queued event; bus resets update the state at once.
    DWORD ReadEvent(Event& event);

    FirewireCalls& m_calls;
    std::string m_path;
    int m_fd;
    std::uint32_t m_card = 0;
    BusState m_state;
    std::size_t m_maxPayload = 0;
    std::uint64_t m_nextClosure = 1;
    bool m_gone = false;
    std::vector<BYTE> m_event;  // room for the largest event this file reads
};

}  // namespace platform::firewire
