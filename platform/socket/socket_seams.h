// The socket backend's one seam: the limit of a request's whole exchange with a driver. A
// program keeps the backend's own limit (5 s) and installs nothing; the testing library's
// ScopedRequestTimeLimit shortens it for tests whose driver stalls on purpose, so that waiting
// out thirty stalled requests takes seconds rather than minutes.
#pragma once

#include <chrono>

namespace platform {

// Installs the limit for the requests that start from now on (zero: the backend's own again).
void InstallRequestTimeLimit(std::chrono::milliseconds limit);

}  // namespace platform
