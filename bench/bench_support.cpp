/*
 * Provides a fixed-size echo exchange over a socket pair, plus helpers that start a simulated bus,
 * write its scenario and summarize timings. BareEcho forks a child that runs ServeEcho on one end,
 * while the parent keeps the other end in m_fd, which stays -1 when setup fails. Both sides move
 * data through WriteAll and ReadAll and must agree on the size, because a stream socket keeps no
 * message boundaries.
 */
#include "bench/bench_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace fubench {
namespace {

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t size)
{
    // A write may take only part of the buffer: if 20 of 52 bytes go out, the next turn sends the
    // remaining 32.
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done <= 0) {
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool ReadAll(int fd, std::uint8_t* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::read(fd, bytes, size);
        // A read of 0 means the peer closed its end, which is how ServeEcho's loop finishes.
        if (done <= 0) {
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// The child's whole life: echo until the parent closes its end.
void ServeEcho(int fd, std::size_t size)
{
    std::vector<std::uint8_t> buffer(size);
    while (ReadAll(fd, buffer.data(), size) && WriteAll(fd, buffer.data(), size)) {
    }
}

}  // namespace

BareEcho::BareEcho(std::size_t messageSize)
    : m_size(messageSize), m_out(messageSize, 0x5A), m_in(messageSize)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return;
    }
    // The child must close its copy of the parent's end, or that copy would keep the connection
    // open and its read would never see the parent close.
    const bool forked = m_child.Fork([&] {
        ::close(fds[0]);
        ServeEcho(fds[1], m_size);
    });
    ::close(fds[1]);
    if (!forked) {
        ::close(fds[0]);
        return;
    }
    m_fd = fds[0];
}

BareEcho::~BareEcho()
{
    if (m_fd >= 0) {
        ::close(m_fd);  // the child's read fails, and it ends
    }
    // The close has to come first: the child leaves its loop only when a read or write fails.
    m_child.Wait();
}

bool BareEcho::RoundTrip()
{
    return WriteAll(m_fd, m_out.data(), m_size) && ReadAll(m_fd, m_in.data(), m_size);
}

double BareEcho::TimeRoundTrips(std::size_t count)
{
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (!RoundTrip()) {
            return 0;
        }
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

bool StartPublishedBus(test::Simulator& bus, const std::string& scenarioJson,
                       const std::vector<std::string>& extraArgs, test::RequestLog log)
{
    bus.PublishAsUpdatersBus();
    return bus.Start(scenarioJson, extraArgs, log);
}

std::size_t RequestsLogged(const test::Simulator& bus)
{
    return static_cast<std::size_t>(test::RequestCount(bus.Log()));
}

std::string ScenarioWithNodes(unsigned nodeCount)
{
    std::string nodes;
    // For nodeCount 3, i takes 0 and 1, so two devices precede the local node. Writing i + 1 on
    // the left keeps a nodeCount of 0 from wrapping round.
    for (unsigned i = 0; i + 1 < nodeCount; ++i) {
        nodes += "{\"kind\": \"other\", \"eui64\": \"" + std::to_string(0x00C0FE0000A10000ull + i) +
                 "\"},";
    }
    nodes += "{\"kind\": \"local\"}";
    return "{\"adapters\": [{\"nodes\": [" + nodes + "]}]}";
}

std::vector<std::string> InstantLoaderArgs() { return {"--flash-ms", "0", "--command-ms", "0"}; }

double MedianOf(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives index 2, so
    // 3.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::string OwnDirectory()
{
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

}  // namespace fubench
