// The socket backend's one seam: the limit of a request's whole exchange with a driver. A
// program keeps the backend's own limit (5 s) and installs nothing; the testing library's
// ScopedRequestTimeLimit shortens it for tests whose driver stalls on purpose, so that waiting
// out a stalled request takes a fraction of a second (the probes of a silent driver that follow
// take no longer than the limit either).
#pragma once

#include <chrono>

namespace platform {

// Installs the limit for the requests that start from now on (zero: the backend's own again).
void InstallRequestTimeLimit(std::chrono::milliseconds limit);

}  // namespace platform
