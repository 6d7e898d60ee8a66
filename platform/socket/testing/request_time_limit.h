// A shorter request time limit of the socket backend for the life of an object: for tests whose
// driver takes requests and answers none, where each request would otherwise wait out the
// backend's 5 s.
#pragma once

#include <chrono>

#include "platform/socket/socket_seams.h"

namespace platform::testing {

class ScopedRequestTimeLimit {
public:
    explicit ScopedRequestTimeLimit(std::chrono::milliseconds limit)
    {
        InstallRequestTimeLimit(limit);
    }
    ~ScopedRequestTimeLimit() { InstallRequestTimeLimit(std::chrono::milliseconds{0}); }
    ScopedRequestTimeLimit(const ScopedRequestTimeLimit&) = delete;
    ScopedRequestTimeLimit& operator=(const ScopedRequestTimeLimit&) = delete;
};

}  // namespace platform::testing
