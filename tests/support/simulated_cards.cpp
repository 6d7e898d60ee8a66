// A fake kernel whose cards are a simulator's adapters, installed for the life of an object.
#include "tests/support/simulated_cards.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/firewire/testing/simulated_firewire_bus.h"

namespace test {

// The window keeps its device handle until the process ends (the updater closes it only on
// Refresh), and a handle keeps the calls it was opened with: the fake kernel and the buses
// behind it must outlive the object, so every one made is kept until then.
struct SimulatedCards::Cards {
    explicit Cards(const platform::testing::FakeKernelOptions& options) : kernel(options) {}
    platform::testing::FakeFirewireKernel kernel;
    std::vector<std::unique_ptr<platform::testing::SimulatedFirewireBus>> buses;
    std::vector<unsigned> latest;  // the cards of the latest PlugIn
};

SimulatedCards::Cards& SimulatedCards::NewCards(platform::testing::FakeKernelOptions options)
{
    static auto* kept = new std::vector<std::unique_ptr<Cards>>;
    options.realTime = true;  // the updater and the simulator run in real time
    Cards& cards = *kept->emplace_back(std::make_unique<Cards>(options));
    cards.kernel.SetDescriptorSource(
        [](int flags) { return ::open("/dev/null", O_RDONLY | (flags & O_CLOEXEC)); },
        [](int fd) { ::close(fd); });
    // A long session's memory must tell the updater's own use, not the fake's record.
    cards.kernel.KeepSentRequests(false);
    return cards;
}

SimulatedCards::SimulatedCards(platform::testing::FakeKernelOptions options)
    : m_cards(NewCards(options)),
      m_installed(m_cards.kernel),
      m_noBusDirectory("IEEE1394_BUS_DIR", nullptr)
{}

SimulatedCards::~SimulatedCards() = default;

bool SimulatedCards::PlugIn(const std::string& registry)
{
    m_cards.latest.clear();
    for (const auto& socket : platform::testing::SimulatorAdapterSockets(registry)) {
        auto bus = std::make_unique<platform::testing::SimulatedFirewireBus>(socket);
        if (!bus->Connected()) {
            return false;
        }
        m_cards.latest.push_back(m_cards.kernel.AddCard(*bus));
        m_cards.buses.push_back(std::move(bus));
    }
    return true;
}

void SimulatedCards::BusReset()
{
    for (unsigned card : m_cards.latest) {
        m_cards.kernel.BusReset(card);
    }
}

}  // namespace test
