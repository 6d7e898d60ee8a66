// The kernel backend's own cost per request: one quadlet read through it to a fake kernel whose
// scripted bus answers at once, against the same calls made straight on that fake. The
// difference is what the backend does around its system calls (parsing the request, catching up
// on events, building the transaction, matching and checking the response).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>
#include <poll.h>

#include <cstdint>
#include <vector>

#include "bench/bench_support.h"
#include "bench/quadlet_reads.h"
#include "bus/bus_requests.h"
#include "platform/win32/kernel.h"
#include "platform/firewire/firewire_backend.h"
#include "platform/firewire/testing/fake_firewire_kernel.h"
#include "platform/win32/testing/scoped_backend.h"
#include "platform/firewire/testing/scripted_firewire_bus.h"
#include "tests/support/scoped_environment.h"

namespace fubench {
namespace {

using platform::testing::FakeFirewireKernel;
using platform::testing::ScriptedFirewireBus;

// The card's own node 0 and the target node 1, each with the bus information block of a ROM:
// "1394", max_rec 9 (1024-byte payloads), the EUI-64.
constexpr std::uint8_t kLocalNode = 0;
constexpr std::uint8_t kTargetNode = 1;
constexpr std::uint32_t kGeneration = 1;
const std::vector<std::uint32_t> kLocalRom = {0x04040000, 0x31333934, 0x00009002, 0x00FACEFF,
                                              0xFE000001};
const std::vector<std::uint32_t> kTargetRom = {0x04040000, 0x31333934, 0x00009002, 0x00B7C401,
                                               0x00001A2B};
// As the backend opens a device file and asks for its state, and as large a read as it makes of
// an event.
constexpr std::uint32_t kClientAbiVersion = 5;
constexpr int kOpenFlags = O_RDWR | O_CLOEXEC;
constexpr std::size_t kEventBufferSize = sizeof(fw_cdev_event_response) + 4096;

// A fake kernel with one card whose bus answers every read from its ROM at once, installed as the
// kernel backend's calls; the kernel backend registered, and IEEE1394_BUS_DIR unset.
class InstantCard {
public:
    InstantCard()
    {
        m_bus.AddNode({.number = kLocalNode, .rom = kLocalRom}, true);
        m_bus.AddNode({.number = kTargetNode, .rom = kTargetRom});
        m_card = m_kernel.AddCard(m_bus);
    }
    FakeFirewireKernel& Kernel() { return m_kernel; }
    std::string PathOf(std::uint8_t node) const { return m_kernel.PathOfNode(m_card, node); }
    void DropRecords()
    {
        m_kernel.ClearSentRequests();
        m_bus.ClearTransactions();
    }

private:
    ScriptedFirewireBus m_bus{kGeneration};
    FakeFirewireKernel m_kernel;
    unsigned m_card = 0;
    platform::testing::ScopedFakeFirewireKernel m_installed{m_kernel};
    test::ScopedEnvironment m_noBusDirectory{"IEEE1394_BUS_DIR", nullptr};
    platform::FirewireDeviceBackend m_backend;
    platform::testing::ScopedDeviceBackend m_registered{m_backend};
};

void BM_ReadQuadletsKernelBackend(benchmark::State& state)
{
    InstantCard card;
    HANDLE handle = OpenAdapter(card.PathOf(kLocalNode).c_str());
    if (handle == INVALID_HANDLE_VALUE) {
        state.SkipWithError("the card did not open");
        return;
    }
    g_CurrentNode = NodeRecord{};
    g_CurrentNode.Handle = handle;
    g_CurrentNode.BusID = LOCAL_BUS_ID;
    g_CurrentNode.NodeID = kTargetNode;
    TimeQuadletReads(state, handle, [&] { card.DropRecords(); });
    CloseHandle(handle);
}
BENCHMARK(BM_ReadQuadletsKernelBackend);

// The fake's own share: the five calls the backend makes for one quadlet read, made straight on
// the fake (a poll of the card's file and one of the node's, which catch up on events; the
// send; the poll that finds the response, and its read).
void BM_FakeKernelCallsOfARead(benchmark::State& state)
{
    InstantCard card;
    FakeFirewireKernel& kernel = card.Kernel();
    const int local = kernel.Open(card.PathOf(kLocalNode).c_str(), kOpenFlags);
    const int target = kernel.Open(card.PathOf(kTargetNode).c_str(), kOpenFlags);
    fw_cdev_get_info info{};
    info.version = kClientAbiVersion;
    if (local < 0 || target < 0 || kernel.Ioctl(local, FW_CDEV_IOC_GET_INFO, &info) != 0 ||
        kernel.Ioctl(target, FW_CDEV_IOC_GET_INFO, &info) != 0) {
        state.SkipWithError("the fake's files did not open");
        return;
    }
    std::vector<BYTE> event(kEventBufferSize);
    std::uint64_t closure = 0;
    std::int64_t kept = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kernel.Poll(local, POLLIN, 0));
        benchmark::DoNotOptimize(kernel.Poll(target, POLLIN, 0));
        fw_cdev_send_request request{};
        request.tcode = TCODE_READ_QUADLET_REQUEST;
        request.length = 4;
        request.offset = CONFIG_ROM_ADDRESS;
        request.closure = ++closure;
        request.generation = kGeneration;
        benchmark::DoNotOptimize(kernel.Ioctl(target, FW_CDEV_IOC_SEND_REQUEST, &request));
        benchmark::DoNotOptimize(kernel.Poll(target, POLLIN, 0));
        benchmark::DoNotOptimize(kernel.Read(target, event.data(), event.size()));
        benchmark::ClobberMemory();
        if (++kept == kRequestsKeptAtMost) {
            state.PauseTiming();
            card.DropRecords();
            kept = 0;
            state.ResumeTiming();
        }
    }
    kernel.Close(target);
    kernel.Close(local);
}
BENCHMARK(BM_FakeKernelCallsOfARead);

}  // namespace
}  // namespace fubench
