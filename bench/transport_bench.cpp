// One quadlet read through the platform, against the bare cost of what it has to do: a round
// trip of the same size over a Unix socket, or a plain function filling the same buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "bench/bench_support.h"
#include "bench/quadlet_reads.h"
#include "bus/bus_requests.h"
#include "bus/byte_fields.h"
#include "platform/win32/testing/fake_driver.h"
#include "platform/win32/kernel.h"

namespace fubench {
namespace {

// The default bus's target device.
constexpr WORD kDeviceNode = 1;

void AddressDeviceNode(HANDLE handle)
{
    g_CurrentNode = NodeRecord{};
    g_CurrentNode.Handle = handle;
    g_CurrentNode.BusID = LOCAL_BUS_ID;
    g_CurrentNode.NodeID = kDeviceNode;
}

void BM_BareRoundTrip(benchmark::State& state)
{
    BareEcho echo(kMessageHeaderSize + kOneQuadletRequestSize);
    for (auto _ : state) {
        if (!echo.RoundTrip()) {
            state.SkipWithError("the echo process has gone");
            break;
        }
    }
}
BENCHMARK(BM_BareRoundTrip)->MinTime(1.0);

// Reads and bare round trips alternate in blocks, so that both see the same load on the
// machine. One at a time, each would pay for the end of the other peer's turn whenever the
// peers share a CPU (on one CPU that made a read look 1.8 times a round trip; in blocks the two
// are at par). The counters "read_ns" and "bare_ns" are the medians of the per-block means.
constexpr int kRoundTripsPerBlock = 256;

void BM_ReadQuadletsSimulator(benchmark::State& state)
{
    test::Simulator bus;
    const bool ready = StartPublishedBus(bus, "", {}, test::RequestLog::Off);
    BareEcho echo(kMessageHeaderSize + kOneQuadletRequestSize);
    HANDLE handle = ready ? OpenAdapter(bus.SocketPath().c_str()) : INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE || !echo.Running()) {
        state.SkipWithError("no simulated bus");
        return;
    }
    AddressDeviceNode(handle);
    DWORD value = 0;
    std::vector<double> reads;
    std::vector<double> bare;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRoundTripsPerBlock; ++i) {
            if (!ReadQuadlets(handle, 1, &value, CSR_ADR_HI, CONFIG_ROM_ADR_LO)) {
                state.SkipWithError("the read failed");
                break;
            }
            benchmark::DoNotOptimize(value);
        }
        const std::chrono::duration<double> block = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(block.count());
        reads.push_back(block.count() * 1e9 / kRoundTripsPerBlock);
        bare.push_back(echo.TimeRoundTrips(kRoundTripsPerBlock) / kRoundTripsPerBlock);
    }
    state.counters["read_ns"] = MedianOf(reads);
    state.counters["bare_ns"] = MedianOf(bare);
    state.counters["ratio"] = MedianOf(reads) / MedianOf(bare);
    CloseHandle(handle);
}
// Repeated with a fresh simulator and echo each time; the table takes the medians.
BENCHMARK(BM_ReadQuadletsSimulator)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Repetitions(kFreshProcessRepetitions)
    ->ReportAggregatesOnly(true);

// What ReadQuadlets does to its buffer when no driver stands between: fill the request, take
// the quadlet out. Not inlined, so that the call is paid as the transport's is.
[[gnu::noinline]] DWORD PlainQuadletRead(WORD adrHi, DWORD adrLo)
{
    BYTE block[AsyncRequest::OVERHEAD + QUADLET_SIZE] = {};
    FillAsyncRequest(block, kDeviceNode, LOCAL_BUS_ID, adrHi, adrLo, QUADLET_SIZE, true, 0);
    benchmark::ClobberMemory();
    return LoadQuadlet(block + AsyncRequest::PAYLOAD);
}

void BM_PlainQuadletFill(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(PlainQuadletRead(CSR_ADR_HI, CONFIG_ROM_ADR_LO));
    }
}
BENCHMARK(BM_PlainQuadletFill);

void BM_ReadQuadletsNullDriver(benchmark::State& state)
{
    platform::testing::FakeDriver driver(GUID{},
                                         [](DWORD, std::vector<BYTE>&) { return DWORD{0}; });
    HANDLE handle = OpenAdapter(driver.DevicePath().c_str());
    if (handle == INVALID_HANDLE_VALUE) {
        state.SkipWithError("the null driver did not open");
        return;
    }
    AddressDeviceNode(handle);
    TimeQuadletReads(state, handle, [&] { driver.ClearRequests(); });
    CloseHandle(handle);
}
BENCHMARK(BM_ReadQuadletsNullDriver);

}  // namespace
}  // namespace fubench
