// Reading a recording of bus traffic. Every line is checked where it enters: a JSON object, a
// kind this version knows, fields of the right type and size, connections opened before they
// are used, control codes and local sub-commands of the driver protocol. What comes out is the
// session: the interfaces it met in the order they were listed, and its requests with their
// answers. An error names the file and the line, and nothing of a bad recording is used.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim {

struct TraceInterface {
    std::string path;
    bool alt = false;  // listed under the alternative bus interface class
};

struct TracedRequest {
    std::size_t line = 0;       // in the file, from 1
    std::size_t interface = 0;  // into Trace::interfaces
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;  // the n bytes sent
    std::uint32_t status = 0;
    std::vector<std::uint8_t> output;  // the n bytes answered on success, else none
};

struct Trace {
    std::vector<nlohmann::ordered_json> lines;  // every line as read, the first line first
    std::vector<TraceInterface> interfaces;
    std::vector<TracedRequest> requests;
};

// Reads a recording from its text; `source` names it in errors.
Parsed<Trace> ReadTrace(const std::string& text, const std::string& source);
// Reads the file whole (at most kMaxTraceFileSize bytes), then as ReadTrace.
Parsed<Trace> ReadTraceFile(const std::string& path);

}  // namespace sim
