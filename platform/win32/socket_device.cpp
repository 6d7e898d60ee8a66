// The client side of the driver protocol: a device handle is one connection to a driver's Unix
// stream socket, and each DeviceIoControl is one exchange on it. All integers are unsigned
// 32-bit little-endian:
//   request:  control code, length n, n bytes (the input buffer)
//   response: status (0 = success, else a system error code), length m, m bytes
// On status 0, m equals n and the m bytes are the output buffer; on failure m may be 0.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/win32/socket_backend.h"
#include "platform/win32/kernel.h"

namespace platform {
namespace {

// The message headers of the driver protocol, offsets of their two fields.
constexpr std::size_t REQUEST_CODE = 0;
constexpr std::size_t REQUEST_LENGTH = 4;
constexpr std::size_t RESPONSE_STATUS = 0;
constexpr std::size_t RESPONSE_LENGTH = 4;
constexpr std::size_t MESSAGE_HEADER_SIZE = 8;

constexpr std::size_t DISCARD_CHUNK = 4096;

void StoreLe32(BYTE* at, DWORD value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        at[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

DWORD LoadLe32(const BYTE* at)
{
    return static_cast<DWORD>(at[0]) | (static_cast<DWORD>(at[1]) << 8) |
           (static_cast<DWORD>(at[2]) << 16) | (static_cast<DWORD>(at[3]) << 24);
}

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

// Sends a request's header and input in one call, so that the driver finds the request whole
// and is woken once for it. Bounded by the size, as every pass sends some bytes or fails.
// MSG_NOSIGNAL: a driver that has gone is an error code, not a SIGPIPE.
bool SendRequest(int fd, BYTE* header, const BYTE* input, std::size_t inputSize)
{
    iovec parts[2] = {{header, MESSAGE_HEADER_SIZE}, {const_cast<BYTE*>(input), inputSize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = inputSize > 0 ? 2 : 1;
    while (message.msg_iovlen > 0) {
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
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
    return true;
}

// Receives exactly size bytes; false when the connection ends or fails first. A driver that is
// alive but stops in mid-reply holds the call; one that closes the socket ends it.
bool ReceiveAll(int fd, BYTE* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads and drops size bytes (at most MAX_DEVICE_REQUEST_BYTES, checked by the caller).
bool Discard(int fd, std::size_t size)
{
    BYTE chunk[DISCARD_CHUNK];
    while (size > 0) {
        const std::size_t part = size < sizeof chunk ? size : sizeof chunk;
        if (!ReceiveAll(fd, chunk, part)) {
            return false;
        }
        size -= part;
    }
    return true;
}

class SocketConnection : public DeviceConnection {
public:
    explicit SocketConnection(int fd) : m_fd(fd) {}
    ~SocketConnection() override { Close(); }
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    DWORD Exchange(DWORD code, const BYTE* input, DWORD inputSize, BYTE* output) override
    {
        std::lock_guard lock(m_mutex);  // one exchange at a time keeps the stream in step
        if (m_fd < 0) {
            return ERROR_GEN_FAILURE;  // broken earlier: the stream is out of step
        }
        BYTE request[MESSAGE_HEADER_SIZE];
        StoreLe32(request + REQUEST_CODE, code);
        StoreLe32(request + REQUEST_LENGTH, inputSize);
        if (!SendRequest(m_fd, request, input, inputSize)) {
            return Break();
        }
        return ReceiveResponse(inputSize, output);
    }

private:
    // Receives the response to a request of inputSize bytes. A whole response usually arrives
    // at once, so the first receive asks for as much as a successful one holds; it lands in the
    // connection's own buffer, as the caller's output must stay as it was on a failure.
    DWORD ReceiveResponse(DWORD inputSize, BYTE* output)
    {
        const std::size_t expected = MESSAGE_HEADER_SIZE + std::size_t{inputSize};
        if (m_reply.size() < expected) {
            try {
                m_reply.resize(expected);
            } catch (const std::bad_alloc&) {
                return Break();  // the response cannot be taken in, so the stream is lost
            }
        }
        const std::size_t got = ReceiveSome(m_reply.data(), expected);
        if (got < MESSAGE_HEADER_SIZE) {
            return Break();
        }
        const DWORD status = LoadLe32(m_reply.data() + RESPONSE_STATUS);
        // The reply length comes from the driver: bounded here by the largest request, and
        // on success by the request's own length, before a byte more of it is read.
        const DWORD length = LoadLe32(m_reply.data() + RESPONSE_LENGTH);
        const std::size_t bodyHere = got - MESSAGE_HEADER_SIZE;
        if (length > MAX_DEVICE_REQUEST_BYTES || bodyHere > length) {
            return Break();
        }
        if (status != ERROR_SUCCESS) {
            return Discard(m_fd, length - bodyHere) ? status : Break();
        }
        if (length != inputSize ||
            !ReceiveAll(m_fd, m_reply.data() + got, expected - got)) {
            return Break();
        }
        if (inputSize != 0) {
            std::memcpy(output, m_reply.data() + MESSAGE_HEADER_SIZE, inputSize);
        }
        return ERROR_SUCCESS;
    }

    // Receives at least the message header and at most size bytes; fewer than the header
    // only when the connection ends or fails.
    std::size_t ReceiveSome(BYTE* bytes, std::size_t size)
    {
        std::size_t got = 0;
        while (got < MESSAGE_HEADER_SIZE) {
            const ssize_t part = ::recv(m_fd, bytes + got, size - got, 0);
            if (part < 0 && errno == EINTR) {
                continue;
            }
            if (part <= 0) {
                break;
            }
            got += static_cast<std::size_t>(part);
        }
        return got;
    }

    // A broken connection or a malformed reply ends the connection: every later request on
    // the handle fails at once, as the driver's next bytes could not be trusted.
    DWORD Break()
    {
        Close();
        return ERROR_GEN_FAILURE;
    }

    void Close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    std::mutex m_mutex;
    int m_fd;
    std::vector<BYTE> m_reply;  // the last response; as large as the largest one yet
};

}  // namespace

bool SocketAcceptsConnection(const std::string& path)
{
    sockaddr_un address;
    if (!FillSocketAddress(path, address)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    // The probe does not wait: a listener whose queue of connections is full (EAGAIN) is
    // alive and counts as present.
    const bool present = Connect(fd, address) == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return present;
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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    if (Connect(fd, address) != 0) {
        const int error = errno;
        ::close(fd);
        switch (error) {
        case ENOENT:
        case ECONNREFUSED: SetLastError(ERROR_FILE_NOT_FOUND); break;  // no driver listens
        case EACCES:
        case EPERM: SetLastError(ERROR_ACCESS_DENIED); break;
        default: SetLastError(ERROR_GEN_FAILURE); break;
        }
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<SocketConnection> connection;
    try {
        connection = std::make_shared<SocketConnection>(fd);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    try {
        // The connection owns fd from here: it closes it also when registering fails.
        SetLastError(ERROR_SUCCESS);
        HANDLE handle = RegisterHandle(std::move(connection));
        return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

}  // namespace platform
