// What the simulated devices share with the bus that carries them: the clock, the fault plan
// with the device's place on the bus, and the log that records what happens between requests.
#pragma once

#include <chrono>
#include <string>

#include "sim/scenario/faults.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class EventSink {
public:
    virtual ~EventSink() = default;
    // One line about something that happened outside a request (a command finishing, a reset).
    virtual void Event(const std::string& line) = 0;
};

struct DeviceContext {
    FaultPlan* faults = nullptr;
    FaultSite site;
    EventSink* events = nullptr;

    // Logs a line about this device, prefixed with its place on the bus.
    void Event(const std::string& line) const
    {
        events->Event("adapter=" + std::to_string(site.adapter) +
                      " node=" + std::to_string(site.node) + " " + line);
    }
};

}  // namespace sim
