// One open FireWire device file of the kernel backend: the node it stands for, the bus state
// its bus reset events tell, and one transaction at a time to that node with a bounded wait
// for the kernel's response.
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
    // Opens the device file (close-on-exec) and reads its card, bus state and speed.
    static NodeFileOpening Open(FirewireCalls& calls, const std::string& path);
    ~NodeFile();
    NodeFile(const NodeFile&) = delete;
    NodeFile& operator=(const NodeFile&) = delete;

    const std::string& Path() const { return m_path; }
    std::uint32_t Card() const { return m_card; }
    const BusState& State() const { return m_state; }
    WORD NodeNumber() const;
    bool IsLocalNode() const { return m_state.nodeId == m_state.localNodeId; }
    bool Gone() const { return m_gone; }
    // The longest payload one transaction to this node may carry.
    std::size_t MaxPayload() const { return m_maxPayload; }

    // Reads the events queued so far, so that State() tells the latest bus reset. Fails with
    // ERROR_GEN_FAILURE once the node or its card has gone.
    DWORD CatchUp();
    // Sends one transaction and waits, at most RESPONSE_WAIT_LIMIT_MS, for its response.
    DWORD Transact(const Transaction& transaction);
    // Copies the start of the node's configuration ROM (host-order quadlets) into quadlets;
    // copied tells how many the ROM filled.
    DWORD ReadRom(std::span<std::uint32_t> quadlets, std::size_t& copied);

private:
    NodeFile(FirewireCalls& calls, std::string path, int fd);
    DWORD ReadInfo();
    DWORD Fail(int error);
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
