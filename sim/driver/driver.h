// The bus driver side of the protocol: one request (control code and buffer) in, one response
// (status and buffer) out, for the adapter's bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/model/bus.h"
#include "sim/model/sim_context.h"

namespace sim {

struct Response {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> data;  // the whole buffer on success (m == n), else empty
    bool answered = true;            // false: a stalled driver sends nothing back
};

// Serves one request of at most kMaxRequestLength bytes. `description`, unless null (no log),
// receives one line for the log: the request's fields, the status and what the bus and device
// noted.
Response ServeRequest(Bus& bus, std::uint32_t code, std::vector<std::uint8_t> buffer, TimePoint now,
                      std::string* description);

// The control code's name for the log.
std::string ControlCodeName(std::uint32_t code);

}  // namespace sim
