// One upload block of 512 bytes through the loader to the simulated device, without the window
// and its worker thread: what the bus and device path costs per block, against as many bare
// round trips as the block makes requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/bench_support.h"
#include "device/fw_device.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/kernel_test_hooks.h"

namespace fubench {
namespace {

constexpr DWORD kBlocksPerPass = 1024;  // 512 KiB, well inside the device's upload buffer
constexpr std::size_t kBlocksPerMeasurement = 32;

UploadBlockRecord BlockAt(DWORD index)
{
    UploadBlockRecord block{};
    block.offset = (index % kBlocksPerPass) * UPLOAD_BLOCK_MAX_DATA;
    block.length = UPLOAD_BLOCK_MAX_DATA;
    for (DWORD i = 0; i < UPLOAD_BLOCK_MAX_DATA; ++i) {
        block.data[i] = static_cast<BYTE>(index + i);
    }
    return block;
}

// Finds the simulated device and aims the loader at it, as the window does after discovery.
bool Discover(CFwDevice& device)
{
    if (device.Discover() != DISCOVER_OK) {
        return false;
    }
    device.SetHandle(g_CurrentNode.Handle);
    return true;
}

// Requests of one block, counted from the simulator's log over a few blocks.
std::size_t RequestsPerBlock()
{
    constexpr DWORD kCountedBlocks = 8;
    test::Simulator logged;
    CFwDevice device;
    if (!StartPublishedBus(logged, "", InstantLoaderArgs(), test::RequestLog::On) ||
        !Discover(device)) {
        return 0;
    }
    const std::size_t before = RequestsLogged(logged);
    DWORD status = 0;
    for (DWORD i = 0; i < kCountedBlocks; ++i) {
        if (device.UploadBlock(status, BlockAt(i)) != LOADER_OK) {
            return 0;
        }
    }
    return (RequestsLogged(logged) - before) / kCountedBlocks;
}

void BM_UploadBlockSimulator(benchmark::State& state)
{
    platform::testing::ManualClock clock;
    platform::testing::SetClockHooks(&clock);
    const std::size_t requests = RequestsPerBlock();
    test::Simulator bus;
    const bool ready = StartPublishedBus(bus, "", InstantLoaderArgs(), test::RequestLog::Off);
    BareEcho echo(kMessageHeaderSize + kOneQuadletRequestSize);
    CFwDevice device;
    if (requests == 0 || !ready || !echo.Running() || !Discover(device)) {
        platform::testing::SetClockHooks(nullptr);
        state.SkipWithError("no simulated device");
        return;
    }
    std::vector<double> blocks;
    std::vector<double> bare;
    DWORD index = 0;
    DWORD status = 0;
    // Uploads and bare round trips alternate in runs of several blocks: one at a time, each
    // would pay for the end of the other peer's turn whenever the peers share a CPU.
    for (auto _ : state) {
        std::vector<UploadBlockRecord> run(kBlocksPerMeasurement);
        for (UploadBlockRecord& block : run) {
            block = BlockAt(index++);
        }
        const auto start = std::chrono::steady_clock::now();
        for (const UploadBlockRecord& block : run) {
            if (device.UploadBlock(status, block) != LOADER_OK) {
                state.SkipWithError("the block failed");
                break;
            }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        blocks.push_back(took.count() * 1e9 / kBlocksPerMeasurement);
        bare.push_back(echo.TimeRoundTrips(requests * kBlocksPerMeasurement) /
                       kBlocksPerMeasurement);
    }
    platform::testing::SetClockHooks(nullptr);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["block_ns"] = MedianOf(blocks);
    state.counters["bare_ns"] = MedianOf(bare);
    state.counters["ratio"] = MedianOf(blocks) / MedianOf(bare);
}
BENCHMARK(BM_UploadBlockSimulator)
    ->UseManualTime()
    ->MinTime(0.5)
    ->Repetitions(kFreshProcessRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace fubench
