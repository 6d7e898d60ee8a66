// The client side of the driver protocol: a device handle is one connection to a driver's Unix
// stream socket, and each DeviceIoControl is one exchange on it. All integers are unsigned
// 32-bit little-endian:
//   request:  control code, length n, n bytes (the input buffer)
//   response: status (0 = success, else a system error code), length m, m bytes
// On status 0, m equals n and the m bytes are the output buffer; on failure m may be 0.
// Every wait on the driver is bounded, and a connection that broke is opened again at the
// next request on its handle.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/win32/bus_driver.h"
#include "platform/win32/byte_order.h"
#include "platform/win32/kernel.h"
#include "platform/socket/socket_backend.h"
#include "platform/socket/socket_seams.h"

namespace platform {
namespace {

// The message headers of the driver protocol, offsets of their two fields.
constexpr std::size_t REQUEST_CODE = 0;
constexpr std::size_t REQUEST_LENGTH = 4;
constexpr std::size_t RESPONSE_STATUS = 0;
constexpr std::size_t RESPONSE_LENGTH = 4;
constexpr std::size_t MESSAGE_HEADER_SIZE = 8;

constexpr std::size_t DISCARD_CHUNK = 4096;

// A request's whole exchange, sending included, ends within this: five times the slowest answer
// the simulated bus gives, fifty times the bus's usual split time-out. A driver that takes
// longer is taken as hung: the request fails with ERROR_SEM_TIMEOUT and the connection drops.
constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{5000};
// Once a request has timed out, the driver is taken as silent: each later request on the handle
// first asks it for the local node ID on a new connection and is sent only when that is answered
// within this limit. A live driver answers so small a request at once; a stalled one costs this
// per request instead of the whole request limit, so that the transport's six tries of a write
// and the loader's attempts reach their end in seconds, while a driver that answers again is
// served as before.
constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{200};
// A connect ends within this, also when the driver's queue of connections is full.
constexpr std::chrono::milliseconds CONNECT_TIME_LIMIT{1000};
// How often a connect to a full queue is tried again within its limit.
constexpr std::chrono::milliseconds CONNECT_RETRY_INTERVAL{10};

using Clock = std::chrono::steady_clock;

// A test's shorter limit (socket_seams.h), in milliseconds; 0 while none is installed.
std::atomic<std::chrono::milliseconds::rep> g_installedRequestLimitMs{0};

std::chrono::milliseconds RequestTimeLimit()
{
    const auto installed = g_installedRequestLimitMs.load();
    return installed > 0 ? std::chrono::milliseconds{installed} : REQUEST_TIME_LIMIT;
}

std::chrono::milliseconds ProbeTimeLimit()
{
    return std::min(PROBE_TIME_LIMIT, RequestTimeLimit());
}

// Real time, never the platform's millisecond counter, which tests may drive by hand.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : m_end(Clock::now() + limit) {}
    // Milliseconds left for poll, at least 0.
    int RemainingMs() const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    bool Passed() const { return Clock::now() >= m_end; }

private:
    Clock::time_point m_end;
};

// How a transfer on the connection ended.
enum class Transfer { Done, Broken, TimedOut };

bool FillSocketAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;  // a socket at a longer path cannot be reached
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int Connect(int fd, const sockaddr_un& address)
{
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Waits until the socket is ready for events or the deadline passes; false on a time-out.
// Errors and hang-ups count as ready: the transfer that follows finds them.
bool WaitReady(int fd, short events, const Deadline& deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, deadline.RemainingMs());
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;  // the deadline passed
        }
        if (errno != EINTR) {
            return true;  // a poll that fails leaves the transfer to find the error
        }
    }
}

// A non-blocking connect of a non-blocking socket, tried again while the driver's queue of
// connections is full, until the deadline. 0 or the errno that ended it (ETIMEDOUT at the
// deadline).
int ConnectWithin(int fd, const sockaddr_un& address, const Deadline& deadline)
{
    for (;;) {
        if (Connect(fd, address) == 0) {
            return 0;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EINPROGRESS) {
            if (!WaitReady(fd, POLLOUT, deadline)) {
                return ETIMEDOUT;
            }
            int result = 0;
            socklen_t size = sizeof result;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
                return errno;
            }
            return result;
        }
        if (error != EAGAIN) {
            return error;
        }
        if (deadline.Passed()) {
            return ETIMEDOUT;
        }
        std::this_thread::sleep_for(CONNECT_RETRY_INTERVAL);
    }
}

// A connected, non-blocking socket to the path, or -1 with errno.
int OpenConnection(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    const int error = ConnectWithin(fd, address, Deadline(CONNECT_TIME_LIMIT));
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Sends a request's header and input in one call, so that the driver finds the request whole
// and is woken once for it. Bounded by the size, as every pass sends some bytes or fails.
// MSG_NOSIGNAL: a driver that has gone is an error code, not a SIGPIPE.
Transfer SendRequest(int fd, BYTE* header, const BYTE* input, std::size_t inputSize,
                     const Deadline& deadline)
{
    iovec parts[2] = {{header, MESSAGE_HEADER_SIZE}, {const_cast<BYTE*>(input), inputSize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = inputSize > 0 ? 2 : 1;
    while (message.msg_iovlen > 0) {
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno == EAGAIN) {
            if (!WaitReady(fd, POLLOUT, deadline)) {
                return Transfer::TimedOut;
            }
            continue;
        }
        if (sent <= 0) {
            return Transfer::Broken;
        }
        // Steps past what went out: whole parts first, then into the part it ended in.
        for (auto done = static_cast<std::size_t>(sent); done > 0 && message.msg_iovlen > 0;) {
            iovec& first = message.msg_iov[0];
            const std::size_t step = done < first.iov_len ? done : first.iov_len;
            first.iov_base = static_cast<BYTE*>(first.iov_base) + step;
            first.iov_len -= step;
            done -= step;
            if (first.iov_len == 0) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
    return Transfer::Done;
}

// Receives between atLeast and size bytes into bytes, counting them in got; Broken when the
// connection ends or fails first.
Transfer ReceiveAtLeast(int fd, BYTE* bytes, std::size_t atLeast, std::size_t size,
                        std::size_t& got, const Deadline& deadline)
{
    got = 0;
    while (got < atLeast) {
        const ssize_t part = ::recv(fd, bytes + got, size - got, MSG_DONTWAIT);
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part < 0 && errno == EAGAIN) {
            if (!WaitReady(fd, POLLIN, deadline)) {
                return Transfer::TimedOut;
            }
            continue;
        }
        if (part <= 0) {
            return Transfer::Broken;
        }
        got += static_cast<std::size_t>(part);
    }
    return Transfer::Done;
}

Transfer ReceiveAll(int fd, BYTE* bytes, std::size_t size, const Deadline& deadline)
{
    std::size_t got = 0;
    return ReceiveAtLeast(fd, bytes, size, size, got, deadline);
}

// Reads and drops size bytes (at most MAX_DEVICE_REQUEST_BYTES, checked by the caller).
Transfer Discard(int fd, std::size_t size, const Deadline& deadline)
{
    BYTE chunk[DISCARD_CHUNK];
    while (size > 0) {
        const std::size_t part = size < sizeof chunk ? size : sizeof chunk;
        if (Transfer t = ReceiveAll(fd, chunk, part, deadline); t != Transfer::Done) {
            return t;
        }
        size -= part;
    }
    return Transfer::Done;
}

class SocketConnection : public DeviceConnection {
public:
    SocketConnection(const sockaddr_un& address, int fd) : m_address(address), m_fd(fd) {}
    ~SocketConnection() override { Close(); }
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    DWORD Exchange(DWORD code, const BYTE* input, DWORD inputSize, BYTE* output) override
    {
        std::lock_guard lock(m_mutex);  // one exchange at a time keeps the stream in step
        // A connection that broke is opened again once, before this request: the driver may
        // have been restarted. Nothing is sent again because of it.
        if (m_fd < 0 && !Reconnect()) {
            return ERROR_GEN_FAILURE;
        }
        if (m_driverSilent) {
            if (const DWORD status = Probe(); status != ERROR_SUCCESS) {
                return status;  // the request was not sent
            }
        }
        const Deadline deadline(RequestTimeLimit());
        BYTE request[MESSAGE_HEADER_SIZE];
        StoreLe32(request + REQUEST_CODE, code);
        StoreLe32(request + REQUEST_LENGTH, inputSize);
        if (Transfer t = SendRequest(m_fd, request, input, inputSize, deadline);
            t != Transfer::Done) {
            return Drop(t);
        }
        return ReceiveResponse(inputSize, output, deadline);
    }

private:
    // Receives the response to a request of inputSize bytes. A whole response usually arrives
    // at once, so the first receive asks for as much as a successful one holds; it lands in the
    // connection's own buffer, as the caller's output must stay as it was on a failure.
    DWORD ReceiveResponse(DWORD inputSize, BYTE* output, const Deadline& deadline)
    {
        const std::size_t expected = MESSAGE_HEADER_SIZE + std::size_t{inputSize};
        if (m_reply.size() < expected) {
            try {
                m_reply.resize(expected);
            } catch (const std::bad_alloc&) {
                return Drop(Transfer::Broken);  // the response cannot be taken in
            }
        }
        std::size_t got = 0;
        if (Transfer t =
                ReceiveAtLeast(m_fd, m_reply.data(), MESSAGE_HEADER_SIZE, expected, got, deadline);
            t != Transfer::Done) {
            return Drop(t);
        }
        const DWORD status = LoadLe32(m_reply.data() + RESPONSE_STATUS);
        // The reply length comes from the driver: bounded here by the largest request, and
        // on success by the request's own length, before a byte more of it is read.
        const DWORD length = LoadLe32(m_reply.data() + RESPONSE_LENGTH);
        const std::size_t bodyHere = got - MESSAGE_HEADER_SIZE;
        if (length > MAX_DEVICE_REQUEST_BYTES || bodyHere > length) {
            return Drop(Transfer::Broken);
        }
        if (status != ERROR_SUCCESS) {
            const Transfer t = Discard(m_fd, length - bodyHere, deadline);
            return t == Transfer::Done ? status : Drop(t);
        }
        if (length != inputSize) {
            return Drop(Transfer::Broken);
        }
        if (Transfer t = ReceiveAll(m_fd, m_reply.data() + got, expected - got, deadline);
            t != Transfer::Done) {
            return Drop(t);
        }
        if (inputSize != 0) {
            std::memcpy(output, m_reply.data() + MESSAGE_HEADER_SIZE, inputSize);
        }
        return ERROR_SUCCESS;
    }

    // Asks a driver that was silent for the local node ID, within PROBE_TIME_LIMIT: 0 once it
    // answers (whatever its status), else the status its request fails with, unsent.
    DWORD Probe()
    {
        BYTE request[MESSAGE_HEADER_SIZE];
        StoreLe32(request + REQUEST_CODE, IOCTL_BUS_GET_LOCAL_NODE_ID);
        StoreLe32(request + REQUEST_LENGTH, LOCAL_NODE_ID_SIZE);
        const BYTE input[LOCAL_NODE_ID_SIZE] = {};
        BYTE output[LOCAL_NODE_ID_SIZE];
        const Deadline deadline(ProbeTimeLimit());
        DWORD status = ERROR_SUCCESS;
        if (Transfer t = SendRequest(m_fd, request, input, LOCAL_NODE_ID_SIZE, deadline);
            t != Transfer::Done) {
            status = Drop(t);
        } else {
            status = ReceiveResponse(LOCAL_NODE_ID_SIZE, output, deadline);
        }
        if (m_fd < 0) {
            return status;  // no answer, or the connection broke
        }
        m_driverSilent = false;
        return ERROR_SUCCESS;
    }

    // A broken connection, a malformed reply or a driver that does not answer in time ends the
    // connection, as the driver's next bytes could not be trusted to belong to the next
    // request. A time-out is the bus's "no answer", and makes the driver silent until it answers
    // a probe; anything else is a broken connection.
    DWORD Drop(Transfer how)
    {
        Close();
        if (how == Transfer::TimedOut) {
            m_driverSilent = true;
            return ERROR_SEM_TIMEOUT;
        }
        return ERROR_GEN_FAILURE;
    }

    bool Reconnect()
    {
        m_fd = OpenConnection(m_address);
        return m_fd >= 0;
    }

    void Close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    std::mutex m_mutex;
    sockaddr_un m_address;
    int m_fd;
    std::vector<BYTE> m_reply;    // the last response; as large as the largest one yet
    bool m_driverSilent = false;  // a request timed out, and no probe was answered since
};

DWORD OpenErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;  // no driver listens
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;  // a driver too busy to take the connection
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

bool SocketAcceptsConnection(const std::string& path, int* refusal)
{
    int error = ENAMETOOLONG;
    sockaddr_un address;
    if (FillSocketAddress(path, address)) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        error = errno;
        if (fd >= 0) {
            // The probe does not wait: a listener whose queue of connections is full (EAGAIN) is
            // alive and counts as present; opening it then waits at most CONNECT_TIME_LIMIT.
            error = Connect(fd, address) == 0 ? 0 : errno;
            ::close(fd);
            if (error == EAGAIN || error == EINPROGRESS) {
                error = 0;
            }
        }
    }
    if (refusal != nullptr) {
        *refusal = error;
    }
    return error == 0;
}

bool IsSocketDevicePath(LPCSTR path)
{
    struct stat info {};
    return path[0] == '/' && ::stat(path, &info) == 0 && S_ISSOCK(info.st_mode);
}

HANDLE OpenSocketDevice(LPCSTR path)
{
    sockaddr_un address;
    if (!FillSocketAddress(path, address)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = OpenConnection(address);
    if (fd < 0) {
        SetLastError(OpenErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<SocketConnection> connection;
    try {
        connection = std::make_shared<SocketConnection>(address, fd);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // The connection owns fd from here: it closes it also when registering fails.
    return HandleForNewObject(std::move(connection));
}

void InstallRequestTimeLimit(std::chrono::milliseconds limit)
{
    g_installedRequestLimitMs = limit.count() > 0 ? limit.count() : 0;
}

}  // namespace platform
