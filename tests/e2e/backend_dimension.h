// The backend dimension of the end-to-end tests: each table runs once with the updater reaching
// the simulator through the socket backend and once through the kernel backend, with the fake
// kernel's cards backed by the same simulator (test::Simulator::PublishAsUpdatersBus).
#pragma once

#include <ostream>
#include <string>

#include "tests/support/simulator.h"

namespace test {

inline void PrintTo(UpdaterBackend backend, std::ostream* out)
{
    *out << (backend == UpdaterBackend::Kernel ? "kernel backend" : "socket backend");
}

}  // namespace test

namespace e2e {

constexpr test::UpdaterBackend kBackends[] = {test::UpdaterBackend::Socket,
                                              test::UpdaterBackend::Kernel};

// What a test's name ends with: nothing through the socket (the names the tests had before the
// kernel backend), "ThroughKernel" through the kernel.
inline std::string BackendSuffix(test::UpdaterBackend backend)
{
    return backend == test::UpdaterBackend::Kernel ? "ThroughKernel" : "";
}

}  // namespace e2e
