// The recording format of the driver protocol (docs/driver-protocol.md, "Recordings"): JSON
// lines, the first naming the format and its version, then listings, opens, closes, requests
// and events. The simulator's log writes it; --replay and scrub read it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

constexpr const char* kTraceFormat = "ieee1394-bus-trace";
// The version this program writes and the newest it reads.
constexpr int kTraceFormatVersion = 1;

// Limits the reader enforces where a recording enters. An update of a 1 MiB image takes about
// 10,000 requests; a line holds at most two 1 MiB buffers in hexadecimal.
constexpr std::size_t kMaxTraceFileSize = 256u * 1024 * 1024;
constexpr std::size_t kMaxTraceLines = 1'000'000;
// The interfaces a replay publishes; the updater opens at most 8 adapters.
constexpr std::size_t kMaxTraceInterfaces = 64;
// Paths of one listing (a registry class directory is read up to 1024 entries).
constexpr std::size_t kMaxListedPaths = 1024;

}  // namespace sim
