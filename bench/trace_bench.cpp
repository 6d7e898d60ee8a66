// What a recording of the session (IEEE1394_BUS_TRACE) costs a request: ReadQuadlets to the
// in-process null driver with a recording running, beside BM_ReadQuadletsNullDriver, the same
// read with none (which goes through no recorder at all: a connection is wrapped only when a
// recording runs as it opens).
#include <benchmark/benchmark.h>

#include "bench/quadlet_reads.h"
#include "bus/bus_requests.h"
#include "platform/recorder/bus_trace.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/fake_driver.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace fubench {
namespace {

constexpr WORD kDeviceNode = 1;

void BM_ReadQuadletsNullDriverRecorded(benchmark::State& state)
{
    test::TempDir dir("fu-bench-trace");
    test::ScopedEnvironment recording(platform::BUS_TRACE_VARIABLE,
                                      dir.File("session.trace").c_str());
    platform::InstallBusRecorder();
    platform::testing::FakeDriver driver(GUID{},
                                         [](DWORD, std::vector<BYTE>&) { return DWORD{0}; });
    HANDLE handle = OpenAdapter(driver.DevicePath().c_str());
    if (handle == INVALID_HANDLE_VALUE) {
        state.SkipWithError("the null driver did not open");
        return;
    }
    g_CurrentNode = NodeRecord{};
    g_CurrentNode.Handle = handle;
    g_CurrentNode.BusID = LOCAL_BUS_ID;
    g_CurrentNode.NodeID = kDeviceNode;
    TimeQuadletReads(state, handle, [&] { driver.ClearRequests(); });
    CloseHandle(handle);
    platform::EndBusTrace();
}
BENCHMARK(BM_ReadQuadletsNullDriverRecorded);

}  // namespace
}  // namespace fubench
