// The fixture of the kernel backend's tests: a fake kernel of FireWire device files installed as
// the backend's calls, one card whose bus is scripted in memory (another maker's node 0, the
// target node 1 with memory to read and write, the card's own node 2), IEEE1394_BUS_DIR unset,
// and a kernel backend of the test's own registered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/firewire/firewire_backend.h"
#include "platform/firewire/testing/fake_firewire_kernel.h"
#include "platform/win32/testing/scoped_backend.h"
#include "platform/firewire/testing/scripted_firewire_bus.h"
#include "platform/win32/bus_driver.h"
#include "tests/support/temp_registry.h"

namespace firewire_test {

using Bytes = std::vector<BYTE>;

constexpr std::uint8_t OTHER_NODE = 0;
constexpr std::uint8_t TARGET_NODE = 1;
constexpr std::uint8_t LOCAL_NODE = 2;
constexpr std::uint64_t OTHER_EUI64 = 0x00C0FE0000A10210;
constexpr std::uint64_t TARGET_EUI64 = 0x00B7C40100001A2B;
constexpr std::uint64_t LOCAL_EUI64 = 0x00FACEFFFE000001;
constexpr std::uint32_t GENERATION = 7;
constexpr std::uint64_t TARGET_MEMORY = 0xFFFF'E010'0000;
constexpr std::size_t TARGET_MEMORY_SIZE = 2048;

// A configuration ROM of `quadlets` quadlets: bus information block (length 4, "1394",
// capabilities with max_rec, the EUI-64), then a root directory of one entry.
std::vector<std::uint32_t> Rom(std::uint64_t eui64, std::uint32_t maxRec = 9,
                               std::size_t quadlets = 8);

// An AsyncRequest as the bus layer fills it: payload (L bytes) at offset 36, 40 + L in all.
Bytes AsyncRequest(std::uint8_t node, std::uint64_t address, std::uint32_t generation,
                   const Bytes& payload);
// The topology map request (16172 bytes) and the local unique ID request (24 bytes).
Bytes TopologyMapRequest();
Bytes UniqueIdRequest();

// Bytes 0, 1, 2, ... of a given length.
Bytes Counting(std::size_t length, BYTE first = 0);
std::uint32_t Le32At(const Bytes& bytes, std::size_t at);
std::uint16_t Le16At(const Bytes& bytes, std::size_t at);

class FirewireBackendTest : public ::testing::Test {
protected:
    FirewireBackendTest();
    // Every test ends with no device file left open and no read that would have blocked.
    ~FirewireBackendTest() override;

    // The card's interface as SetupDi* lists it, opened as the bus layer opens an adapter.
    HANDLE OpenCard();
    // One request on the handle; the status (0 or GetLastError).
    DWORD Send(HANDLE handle, DWORD code, Bytes& buffer);

    platform::testing::ScriptedFirewireBus bus{GENERATION};
    platform::testing::FakeFirewireKernel kernel;
    test::ScopedEnvironment noRegistry{"IEEE1394_BUS_DIR", nullptr};
    platform::FirewireDeviceBackend backend;
    platform::testing::ScopedFakeFirewireKernel installed{kernel};
    platform::testing::ScopedDeviceBackend registered{backend};
    unsigned card = 0;
};

}  // namespace firewire_test
