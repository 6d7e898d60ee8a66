// A card's bus served by the real simulator: each transaction goes to ieee1394-bus-sim as a
// request of the driver protocol on the adapter's socket, and the topology is built from the
// simulator's local node ID, topology map and configuration ROMs, read as the kernel reads them
// (a node whose bus information block cannot be read, or whose first quadlet is 0, has no file).
//
// The simulator's statuses come back as the response codes of the same row of the kernel
// backend's status table; a status outside it (a fault rule's own) as a data error, and a broken
// connection (the simulator has ended) as the card going away. The ROM
// reads of a bus reset are requests to the simulator too, which its request counts include.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/firewire/testing/fake_firewire_kernel.h"

namespace platform::testing {

class SimulatedFirewireBus : public FakeFirewireBus {
public:
    explicit SimulatedFirewireBus(std::string socketPath);
    ~SimulatedFirewireBus() override;
    SimulatedFirewireBus(const SimulatedFirewireBus&) = delete;
    SimulatedFirewireBus& operator=(const SimulatedFirewireBus&) = delete;

    // False when the simulator's socket could not be reached.
    bool Connected() const;

    FakeBusTopology Topology() override;
    FakeAnswer Transact(const FakeTransaction& transaction) override;
    std::vector<std::uint32_t> RomOnRetry(std::uint8_t node) override;

private:
    DWORD Request(DWORD code, std::vector<BYTE>& buffer);
    DWORD Async(bool write, std::uint8_t node, std::uint64_t address, std::uint32_t generation,
                std::vector<BYTE>& payload);
    std::vector<std::uint32_t> ReadRom(std::uint8_t node, std::uint32_t generation, DWORD& status);

    std::string m_socketPath;
    HANDLE m_handle;
    std::uint32_t m_generation = 0;          // of the latest topology
    std::vector<std::uint8_t> m_linkActive;  // nodes whose link was active in it
};

// The adapters' sockets of a simulator's registry directory: the primary class's, then the
// alternative class's, each in byte order of their names.
std::vector<std::string> SimulatorAdapterSockets(const std::string& registryDirectory);

}  // namespace platform::testing
