// The simulator's adapters as the FireWire cards of a fake kernel in process, for the life of an
// object: the updater reaches them through its kernel backend, as it reaches real cards through
// /dev/fw*. The fake kernel is installed as the backend's calls, IEEE1394_BUS_DIR is unset (it
// switches that backend off) and the kernel backend alone is registered, so that neither a
// socket nor a card of the machine is listed. The fake's device files hold real descriptors (of
// /dev/null), so that a file the updater leaves open counts among the process's descriptors.
#pragma once

#include <string>

#include "platform/firewire/firewire_backend.h"
#include "platform/firewire/testing/fake_firewire_kernel.h"
#include "platform/win32/testing/scoped_backend.h"
#include "tests/support/scoped_environment.h"

namespace test {

class SimulatedCards {
public:
    // The fake kernel as late as the options make it, its clock running with the real one.
    explicit SimulatedCards(platform::testing::FakeKernelOptions options = {});
    ~SimulatedCards();
    SimulatedCards(const SimulatedCards&) = delete;
    SimulatedCards& operator=(const SimulatedCards&) = delete;

    // Each adapter socket of a running simulator's registry becomes a card, whose bus the fake
    // kernel reads at once as a kernel does at a card's first bus reset (its ROM reads reach the
    // simulator). False when an adapter could not be reached.
    bool PlugIn(const std::string& registry);
    // Every card sees a bus reset now, as the kernel learns of one from its card at once: for a
    // test that has just made the simulator's bus reset (the fake kernel notices one by itself
    // only when a request meets the new generation).
    void BusReset();

private:
    struct Cards;
    static Cards& NewCards(platform::testing::FakeKernelOptions options);

    Cards& m_cards;  // kept until the process ends: see simulated_cards.cpp
    platform::testing::ScopedFakeFirewireKernel m_installed;
    ScopedEnvironment m_noBusDirectory;
    platform::testing::ScopedDeviceBackend m_kernelBackend{platform::FirewireBackend()};
};

}  // namespace test
