// Node enumeration of a whole bus through the simulator, for buses of a few sizes. The 10 ms
// waits of the enumeration are excluded: a clock whose Sleep returns at once runs meanwhile.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include "bench/bench_support.h"
#include "bus/node_enumeration.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/kernel_test_hooks.h"

namespace fubench {
namespace {

// Builds the tables once, as discovery does, and closes the adapter handle it opened.
bool EnumerateOnce(DWORD& nodesListed)
{
    auto tables = CTessel_Main::Create();
    if (!tables || !tables->Open()) {
        return false;
    }
    NodeRecord records[NODE_LIST_CAPACITY];
    tables->GetNodeList(records, &nodesListed);
    for (DWORD a = 0; a < MAX_ADAPTERS; ++a) {
        if (const AdapterEntry* adapter = tables->GetAdapter(a)) {
            CloseHandle(adapter->Handle);
        }
    }
    return true;
}

// Requests one enumeration sends to a bus of the size, counted once from the simulator's log.
std::size_t RequestsOfOneEnumeration(unsigned nodeCount)
{
    static std::map<unsigned, std::size_t> counted;
    if (auto found = counted.find(nodeCount); found != counted.end()) {
        return found->second;
    }
    test::Simulator logged;
    const bool ready =
        StartPublishedBus(logged, ScenarioWithNodes(nodeCount), {}, test::RequestLog::On);
    platform::testing::ManualClock clock;
    platform::testing::SetClockHooks(&clock);
    DWORD listed = 0;
    const bool enumerated = ready && EnumerateOnce(listed);
    platform::testing::SetClockHooks(nullptr);
    return counted[nodeCount] = enumerated ? RequestsLogged(logged) : 0;
}

void BM_Discovery(benchmark::State& state)
{
    const auto nodeCount = static_cast<unsigned>(state.range(0));
    const std::size_t requests = RequestsOfOneEnumeration(nodeCount);
    test::Simulator bus;
    if (!StartPublishedBus(bus, ScenarioWithNodes(nodeCount), {}, test::RequestLog::Off) ||
        requests == 0) {
        state.SkipWithError("no simulated bus");
        return;
    }
    BareEcho echo(kMessageHeaderSize + kOneQuadletRequestSize);
    platform::testing::ManualClock clock;
    platform::testing::SetClockHooks(&clock);
    DWORD listed = 0;
    std::vector<double> enumerations;
    std::vector<double> bare;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!EnumerateOnce(listed)) {
            state.SkipWithError("the enumeration failed");
            break;
        }
        const std::chrono::duration<double> enumeration = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(enumeration.count());
        enumerations.push_back(enumeration.count() * 1e9);
        // Its baseline right after it, under the same load: as many bare round trips.
        bare.push_back(echo.TimeRoundTrips(requests));
    }
    platform::testing::SetClockHooks(nullptr);
    state.counters["requests"] = static_cast<double>(requests);
    // Medians of each, the figure and its baseline.
    state.counters["enumeration_ns"] = MedianOf(enumerations);
    state.counters["bare_ns"] = MedianOf(bare);
    state.counters["ratio"] = MedianOf(enumerations) / MedianOf(bare);
    state.counters["nodes"] = static_cast<double>(listed);
    state.counters["sleeps"] =
        benchmark::Counter(clock.SleepCount(), benchmark::Counter::kAvgIterations);
}
// Repeated with a fresh simulator and echo each time; the table takes the medians.
BENCHMARK(BM_Discovery)
    ->Arg(2)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(63)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(0.5)
    ->Repetitions(kFreshProcessRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace fubench
