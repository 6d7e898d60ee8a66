// The real bus layer through the kernel backend against the real simulator: node enumeration
// and discovery of the device, with every request turned into the kernel's transactions by the
// fake kernel and from there into the simulator's driver protocol.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus/node_enumeration.h"
#include "device/fw_device.h"
#include "platform/win32/kernel.h"
#include "platform/firewire/firewire_backend.h"
#include "platform/firewire/testing/fake_firewire_kernel.h"
#include "platform/win32/testing/scoped_backend.h"
#include "platform/firewire/testing/simulated_firewire_bus.h"
#include "tests/support/temp_registry.h"
#include "tests/support/simulator.h"

namespace {

// Another maker's device, the target with the faulty vendor ID stored, a node still booting,
// one whose link is off, one that never answers, and the host.
constexpr const char* SCENARIO = R"({
  "adapters": [ { "generation": 5, "nodes": [
    { "kind": "other", "vendor_id": "0x00C0FE", "model_id": "0x000210",
      "eui64": "0x00C0FE0000A10210" },
    { "kind": "device", "vendor_id": "0x00B7C4", "model_id": "0x130009",
      "eui64": "0x00B7C40100001A2B", "model_name": "Tessel 810 Audio Interface",
      "nickname": "Studio Rack A", "stored_vendor_id": "0x00B700",
      "images": [ { "name": "boot", "major": 1, "minor": 0 } ] },
    { "kind": "booting", "eui64": "0x00C0FE0000B00002", "boot_reads": 1 },
    { "kind": "link_inactive" },
    { "kind": "silent" },
    { "kind": "local", "eui64": "0x00FACEFFFE000001" } ] } ]
})";

constexpr DWORD LINK_INACTIVE = 20;

// The stored vendor ID in the state file's settings bytes (hexadecimal, two digits a byte).
std::string StoredVendorIdHex(const std::string& state)
{
    const std::size_t at = state.find("\"settings\"");
    if (at == std::string::npos) {
        return "<no settings>";
    }
    const std::size_t digits = state.find('"', state.find(':', at) + 1) + 1;
    return state.substr(digits + 2 * 96, 6);
}

TEST(FirewireSimulatorTest, BusLayerEnumeratesAndDiscoversTheDeviceThroughTheKernelBackend)
{
    test::Simulator sim;
    ASSERT_TRUE(sim.Start(SCENARIO));
    const auto sockets = platform::testing::SimulatorAdapterSockets(sim.Registry());
    ASSERT_EQ(sockets.size(), 1u);
    platform::testing::SimulatedFirewireBus simulated(sockets.front());
    ASSERT_TRUE(simulated.Connected());
    platform::testing::FakeFirewireKernel kernel;
    kernel.AddCard(simulated);
    platform::testing::ScopedFakeFirewireKernel installed(kernel);
    test::ScopedEnvironment noRegistry("IEEE1394_BUS_DIR", nullptr);
    platform::FirewireDeviceBackend backend;
    platform::testing::ScopedDeviceBackend registered(backend);

    auto tables = std::make_unique<CTessel_Main>();
    ASSERT_TRUE(tables->Open());
    NodeRecord records[NODE_LIST_CAPACITY];
    DWORD count = 0;
    tables->GetNodeList(records, &count);
    ASSERT_EQ(count, 6u);
    const ULONGLONG expected[] = {0x00C0FE0000A10210, 0x00B7C40100001A2B, 0x00C0FE0000B00002,
                                  LINK_INACTIVE,      ERROR_SEM_TIMEOUT,  0x00FACEFFFE000001};
    for (DWORD i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].UniqueID.Value(), expected[i]);
        EXPECT_EQ(records[i].NodeID, i);
        EXPECT_EQ(records[i].Gene, 5u);
        EXPECT_EQ(records[i].IsLocal, i == 5 ? 1 : 0);
    }
    CloseHandle(records[0].Handle);
    tables.reset();

    CFwDevice device;
    ASSERT_EQ(device.Discover(), DISCOVER_OK);
    EXPECT_EQ(device.GetModelName(), "Tessel 810 Audio Interface");
    EXPECT_EQ(device.GetNickname(), "Studio Rack A");
    EXPECT_EQ(g_CurrentNode.NodeID, 1);
    CloseHandle(g_CurrentNode.Handle);
    EXPECT_EQ(kernel.OpenFileCount(), 0u);
    EXPECT_EQ(kernel.BlockingReads(), 0u);
    // The repair of the stored vendor ID went through the kernel's writes.
    EXPECT_EQ(StoredVendorIdHex(test::ReadFile(sim.StatePath())), "c4b700");
    EXPECT_TRUE(sim.Stop());
}

}  // namespace
