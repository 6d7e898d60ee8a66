#include "bench/bench_support.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace fubench {
namespace {

constexpr const char* kBusDirVariable = "IEEE1394_BUS_DIR";

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t size)
{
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
        if (done <= 0) {
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// The child's whole life: echo until the parent closes its end.
[[noreturn]] void ServeEcho(int fd, std::size_t size)
{
    std::vector<std::uint8_t> buffer(size);
    while (ReadAll(fd, buffer.data(), size) && WriteAll(fd, buffer.data(), size)) {
    }
    ::_exit(0);
}

}  // namespace

BareEcho::BareEcho(std::size_t messageSize)
    : m_size(messageSize), m_out(messageSize, 0x5A), m_in(messageSize)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ServeEcho(fds[1], m_size);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    m_fd = fds[0];
    m_pid = pid;
}

BareEcho::~BareEcho()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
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

SimulatedBus::SimulatedBus(const std::string& scenarioJson,
                           const std::vector<std::string>& extraArgs, bool withLog)
{
    m_ready = m_sim.Start(scenarioJson, extraArgs, withLog);
    if (const char* previous = std::getenv(kBusDirVariable)) {
        m_hadBusDir = true;
        m_previousBusDir = previous;
    }
    ::setenv(kBusDirVariable, m_sim.Registry().c_str(), 1);
}

SimulatedBus::~SimulatedBus()
{
    m_sim.Stop();
    if (m_hadBusDir) {
        ::setenv(kBusDirVariable, m_previousBusDir.c_str(), 1);
    } else {
        ::unsetenv(kBusDirVariable);
    }
}

std::size_t SimulatedBus::RequestCount() const
{
    std::istringstream log(m_sim.Log());
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(" req #") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::string ScenarioWithNodes(unsigned nodeCount)
{
    std::string nodes;
    for (unsigned i = 0; i + 1 < nodeCount; ++i) {
        nodes += "{\"kind\": \"other\", \"eui64\": \"" + std::to_string(0x00C0FE0000A10000ull + i) +
                 "\"},";
    }
    nodes += "{\"kind\": \"local\"}";
    return "{\"adapters\": [{\"nodes\": [" + nodes + "]}]}";
}

std::vector<std::string> InstantLoaderArgs() { return {"--flash-ms", "0"}; }

double MedianOf(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::string OwnDirectory()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

}  // namespace fubench
