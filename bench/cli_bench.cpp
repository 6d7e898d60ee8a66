// The command-line updater's list on a full bus: 62 devices of the updater's kind and the host,
// each listed with its texts and its firmware version, against as many bare round trips as it
// made requests. The enumeration's 10 ms waits are excluded.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/support/named_objects.h"
#include "tools/fw_update/fw_update_cli.h"

namespace fubench {
namespace {

constexpr unsigned kListedBusNodes = 63;

// Output kept only to count the devices listed.
struct CountingConsole : fwupdate::Console {
    // Adds up over the console's life, so ListOnce makes a new console for each list.
    std::size_t lines = 0;
    void Out(std::string_view text) override
    {
        for (char c : text) {
            lines += c == '\n' ? 1 : 0;
        }
    }
    void Err(std::string_view) override {}
    bool ReadLine(std::string&) override { return false; }
    bool OutIsTerminal() const override { return false; }
};

// The default scenario's device, nodeCount - 1 times with unique IDs of their own, and the host.
std::string ScenarioOfDevices(unsigned nodeCount)
{
    const test::Finished printed = test::RunToEnd({test::SimPath(), "--print-default-scenario"});
    nlohmann::json scenario = nlohmann::json::parse(printed.out);
    nlohmann::json& nodes = scenario["adapters"][0]["nodes"];
    // These two are copies because the array they come from is replaced just below; references
    // into it would dangle.
    const nlohmann::json device = nodes[1];
    const nlohmann::json host = nodes.back();
    nodes = nlohmann::json::array();
    for (unsigned i = 0; i + 1 < nodeCount; ++i) {
        nlohmann::json copy = device;
        char eui[24];
        // Each copy gets its own ID: i = 0 ends in 1000, and i = 61, the last for 63 nodes, ends
        // in 103D.
        std::snprintf(eui, sizeof eui, "0x00B7C4010000%04X", 0x1000 + i);
        copy["eui64"] = eui;
        nodes.push_back(copy);
    }
    nodes.push_back(host);
    return scenario.dump();
}

std::size_t ListOnce()
{
    CountingConsole console;
    fwupdate::Run({"list"}, console);
    return console.lines;
}

// Works in two passes: a list against a logging simulator tells how many requests one list makes,
// then a second simulator without the log serves the timed lists. Each timed list is followed at
// once by that many bare round trips, so both figures are taken under similar load.
void BM_ListFullBus(benchmark::State& state)
{
    const std::string scenario = ScenarioOfDevices(kListedBusNodes);
    test::ScopedNamedObjects names;
    platform::testing::ManualClock clock;
    std::size_t requests = 0;
    {
        // The inner block destroys the logging simulator before the second one is published and
        // started.
        test::Simulator logged;
        if (!StartPublishedBus(logged, scenario, InstantLoaderArgs(), test::RequestLog::On)) {
            state.SkipWithError("no simulated bus");
            return;
        }
        platform::testing::SetClockHooks(&clock);
        ListOnce();
        platform::testing::SetClockHooks(nullptr);
        requests = RequestsLogged(logged);
    }
    test::Simulator bus;
    if (!StartPublishedBus(bus, scenario, InstantLoaderArgs(), test::RequestLog::Off) ||
        requests == 0) {
        state.SkipWithError("no simulated bus");
        return;
    }
    // Each message is 8 + 44 = 52 bytes, in both directions.
    BareEcho echo(kMessageHeaderSize + kOneQuadletRequestSize);
    // The hooks replace the clock the updater's waits go through, while the timing below reads
    // steady_clock and so still measures real time.
    platform::testing::SetClockHooks(&clock);
    std::vector<double> lists;
    std::vector<double> bare;
    std::size_t listed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        listed = ListOnce();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Only the list counts as the iteration's time; the bare round trips run inside the loop
        // but are not reported here.
        state.SetIterationTime(took.count());
        // Seconds are turned into nanoseconds to match what TimeRoundTrips returns.
        lists.push_back(took.count() * 1e9);
        bare.push_back(echo.TimeRoundTrips(requests));
    }
    // The hooks hold a pointer to the local clock, so they are cleared before it goes out of
    // scope.
    platform::testing::SetClockHooks(nullptr);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["devices"] = static_cast<double>(listed);
    state.counters["list_ns"] = MedianOf(lists);
    state.counters["bare_ns"] = MedianOf(bare);
    state.counters["ratio"] = MedianOf(lists) / MedianOf(bare);
}
// Manual time makes the library use the values given to SetIterationTime, also when it decides
// whether the half second is reached. Each repetition calls the function anew, and so starts new
// simulators and a new echo child.
BENCHMARK(BM_ListFullBus)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(0.5)
    ->Repetitions(kFreshProcessRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace fubench
