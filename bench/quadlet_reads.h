// The one-quadlet read loop that several benchmarks time through different ways to the bus.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bus/bus_requests.h"
#include "platform/win32/win_types.h"

namespace fubench {

// The fakes keep every request; the loop drops them now and then, outside the timing.
constexpr std::int64_t kRequestsKeptAtMost = 1 << 16;

// Times one ReadQuadlets of the ROM per iteration through the handle (g_CurrentNode already
// addresses the target); dropRecords runs after every kRequestsKeptAtMost reads, untimed.
template <typename DropRecords>
void TimeQuadletReads(benchmark::State& state, HANDLE handle, DropRecords dropRecords)
{
    DWORD value = 0;
    std::int64_t kept = 0;
    for (auto _ : state) {
        if (!ReadQuadlets(handle, 1, &value, CSR_ADR_HI, CONFIG_ROM_ADR_LO)) {
            state.SkipWithError("the read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
        if (++kept == kRequestsKeptAtMost) {
            state.PauseTiming();
            dropRecords();
            kept = 0;
            state.ResumeTiming();
        }
    }
}

}  // namespace fubench
