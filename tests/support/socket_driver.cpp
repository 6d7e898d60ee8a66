// Listening sockets and a small socket driver for tests.
#include "tests/support/socket_driver.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test {

namespace {

// Plays a driver program over a Unix socket. One thread polls for clients and starts a session
// thread for each; a session reads a request, records it, asks the test's answer function for a
// reply and writes it, until either side ends the connection. m_mutex guards what the threads
// share with the test: requests, open descriptors and the count of ended connections. Destruction
// stops the accepting first, then ends and joins the sessions.
constexpr DWORD MAX_BODY = 2u << 20;  // the test driver reads no request larger than this

int ListenOn(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null needs a byte too: a 108-byte sun_path takes at most 107 characters.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    return fd;
}

bool ReadExactly(int fd, BYTE* bytes, std::size_t size)
{
    // recv may return part of a request, hence the loop. Size 0 succeeds without a call, as a
    // request with no body needs.
    while (size > 0) {
        ssize_t got = ::recv(fd, bytes, size, 0);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const std::vector<BYTE>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and end the test process.
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

DWORD Le32(const BYTE* at)
{
    // The top byte is widened before its shift, as 0x80 << 24 does not fit a signed int. Bytes 78
    // 56 34 12 give 0x12345678.
    return static_cast<DWORD>(at[0] | (at[1] << 8) | (at[2] << 16)) |
           (static_cast<DWORD>(at[3]) << 24);
}

void PutLe32(std::vector<BYTE>& bytes, DWORD value)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
    }
}

}  // namespace

ListeningSocket::ListeningSocket(const std::string& path, bool stale)
    : m_path(path), m_fd(ListenOn(path))
{
    if (stale) {
        ::close(m_fd);
        m_fd = -1;
    }
}

ListeningSocket::~ListeningSocket()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    ::unlink(m_path.c_str());
}

std::vector<BYTE> Response(DWORD status, const std::vector<BYTE>& payload)
{
    return Response(status, static_cast<DWORD>(payload.size()), payload);
}

// The length is written as given, even when it disagrees with the payload, so that a test can send
// a malformed response.
std::vector<BYTE> Response(DWORD status, DWORD length, const std::vector<BYTE>& payload)
{
    std::vector<BYTE> bytes;
    PutLe32(bytes, status);
    PutLe32(bytes, length);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

SocketDriver::SocketDriver(const std::string& path, Answer answer)
    : m_path(path), m_answer(std::move(answer)), m_listenFd(ListenOn(path))
{
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // Started here, not in the initializer list: AcceptLoop uses the mutex and lists, which are
    // declared after the thread and so built later.
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

SocketDriver::~SocketDriver()
{
    [[maybe_unused]] const ssize_t woken = ::write(m_wakePipe[1], "x", 1);
    m_acceptThread.join();
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_openFds) {
            ::shutdown(fd, SHUT_RDWR);  // ends sessions that wait for a request
        }
    }
    // Joined without the lock, which each session takes as it ends. The list no longer grows,
    // since the accept thread has been joined.
    for (auto& session : m_sessions) {
        session.join();
    }
    ::close(m_listenFd);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
    ::unlink(m_path.c_str());
}

std::vector<std::vector<BYTE>> SocketDriver::RawRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool SocketDriver::WaitForEndedConnections(unsigned count)
{
    std::unique_lock lock(m_mutex);
    // m_ended counts from the driver's construction, not from this call.
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_ended >= count; });
}

void SocketDriver::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        // A poll interrupted by a signal also comes here, with both revents still 0, and is
        // repeated.
        if (fds[0].revents == 0) {
            continue;
        }
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Held over both steps, so that a session that ends at once cannot erase its descriptor
        // before it is listed.
        std::lock_guard lock(m_mutex);
        m_openFds.push_back(fd);
        m_sessions.emplace_back([this, fd] { Serve(fd); });
    }
}

void SocketDriver::Serve(int fd)
{
    for (;;) {
        BYTE header[8];
        if (!ReadExactly(fd, header, sizeof header)) {
            break;
        }
        const DWORD code = Le32(header);
        const DWORD length = Le32(header + 4);
        if (length > MAX_BODY) {
            break;
        }
        std::vector<BYTE> body(length);
        if (!ReadExactly(fd, body.data(), length)) {
            break;
        }
        {
            // Recorded before the answer is sent, so that a client holding its reply finds the
            // request in RawRequests.
            std::lock_guard lock(m_mutex);
            std::vector<BYTE> raw(header, header + sizeof header);
            raw.insert(raw.end(), body.begin(), body.end());
            m_requests.push_back(std::move(raw));
        }
        // Called without the lock, on the session's thread: with several connections, answers may
        // run at the same time.
        const RawReply reply = m_answer(code, body);
        if (!WriteAll(fd, reply.bytes) || reply.close) {
            break;
        }
    }
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been closed and reused.
    std::lock_guard lock(m_mutex);
    std::erase(m_openFds, fd);
    ::close(fd);
    ++m_ended;
    m_changed.notify_all();
}

}  // namespace test
