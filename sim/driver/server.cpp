// The epoll loop: listening sockets, connections and the signal descriptor.
#include "sim/driver/server.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/model/bytes.h"
#include "sim/driver/driver.h"
#include "sim/driver/registry.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

// Bounds on what clients can make the simulator hold.
constexpr std::size_t kMaxConnections = 256;
// The most that one recv call takes. Whatever is left keeps the socket readable, so the next
// epoll_wait reports it again.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kListenBacklog = 16;
// Further ready descriptors are not lost; a later epoll_wait reports them.
constexpr int kMaxEvents = 32;

// The simulated bus behind an adapter, as the server serves it.
class BusAdapter : public ServedAdapter {
public:
    // Keeps only a reference, so the bus must outlive the adapter.
    explicit BusAdapter(Bus& bus) : m_bus(bus) {}
    const std::string& SocketName() const override { return m_bus.SocketName(); }
    bool AltInterface() const override { return m_bus.AltInterface(); }
    std::chrono::milliseconds AnswerDelay() const override { return m_bus.AnswerDelay(); }
    Response Serve(std::uint32_t code, std::vector<std::uint8_t> buffer, TimePoint now,
                   std::string* note) override
    {
        return ServeRequest(m_bus, code, std::move(buffer), now, note);
    }
    void Advance(TimePoint now) override { m_bus.Advance(now); }
    std::optional<TimePoint> NextDeadline() const override { return m_bus.NextDeadline(); }

private:
    Bus& m_bus;
};

// True when something accepts connections on the socket path (another driver is running).
bool SocketInUse(const sockaddr_un& address)
{
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    // A socket file left by a dead driver refuses the connection and a missing file can't be
    // found; both count as not in use. A running driver sees the probe as a connection that opens
    // and closes without a request.
    bool inUse = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return inUse;
}

}  // namespace

// The state of one client, owned by m_connections under its descriptor. Drop destroys it, so a
// reference to it must not be used after any call that may drop the connection.
struct Server::Connection {
    int fd = -1;
    ServedAdapter* adapter = nullptr;
    std::string path;  // of the socket it came on
    std::uint64_t id = 0;
    std::vector<std::uint8_t> input;  // received bytes not yet served
    std::uint64_t discard = 0;        // bytes of an oversized request still to be dropped
    std::vector<std::uint8_t> output;
    // Bytes of output already handed to the socket; sending resumes from here.
    std::size_t sent = 0;
    // Mirrors what epoll is watching for: false is reading, as Accept registers it, and true is
    // writing.
    bool wantsWrite = false;
};

// Wraps each bus in an adapter that the server owns. The raw pointers stay valid while the owning
// vector grows, because the adapters live on the heap. The buses must outlive the server.
Server::Server(std::vector<std::unique_ptr<Bus>>& buses, RequestLog& log) : m_log(log)
{
    for (auto& bus : buses) {
        m_ownAdapters.push_back(std::make_unique<BusAdapter>(*bus));
        m_adapters.push_back(m_ownAdapters.back().get());
    }
}

// Here the adapters belong to the caller and must outlive the server.
Server::Server(std::vector<ServedAdapter*> adapters, RequestLog& log)
    : m_adapters(std::move(adapters)), m_log(log)
{}

Server::~Server() { Close(); }

// Must succeed before Run, which needs the epoll descriptor and the listeners made here. When a
// later adapter fails, the sockets already opened are on record, and Close releases them.
bool Server::Listen(const std::string& registryDir, std::string& error)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    // Index 0 is the main class and index 1 the alternative one, which the indexing further down
    // relies on. Both are logged even when one has no sockets.
    std::vector<LoggedListing> listings{{GUID_BUS_INTERFACE, {}}, {GUID_BUS_INTERFACE_ALT, {}}};
    for (ServedAdapter* adapter : m_adapters) {
        std::string classDir;
        const bool alt = adapter->AltInterface();
        const char* guid = alt ? GUID_BUS_INTERFACE_ALT : GUID_BUS_INTERFACE;
        if (!PrepareClassDir(registryDir, guid, classDir, error)) {
            return false;
        }
        std::string path = classDir + "/" + adapter->SocketName();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // One byte is needed for the terminating null, which the copy below includes. With the 108
        // bytes that Linux has for sun_path, the longest path is 107.
        if (path.size() >= sizeof address.sun_path) {
            error = path + ": socket path longer than " +
                    std::to_string(sizeof address.sun_path - 1) + " bytes";
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Must come before the unlink, which would otherwise take the path away from a driver that
        // is still running.
        if (SocketInUse(address)) {
            error = path + ": another driver is listening there";
            return false;
        }
        ::unlink(path.c_str());  // a socket left behind by a driver that was killed
        // Accept calls accept4 until it fails, so a blocking listener would freeze the whole loop
        // once no client is waiting.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto* socketAddress = reinterpret_cast<const sockaddr*>(&address);
        if (fd < 0 || ::bind(fd, socketAddress, sizeof address) != 0 ||
            ::listen(fd, kListenBacklog) != 0) {
            // The error text is made before the descriptor is closed, because close may change
            // errno.
            error = path + ": " + std::strerror(errno);
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        // Recorded only once the socket is listening, so Close never unlinks a path on which
        // another driver was found.
        m_socketPaths.push_back(path);
        m_listeners[fd] = {adapter, path};
        listings[alt ? 1 : 0].paths.push_back(path);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    for (LoggedListing& listing : listings) {
        // The driver lists a class in the byte order of its sockets' names.
        std::sort(listing.paths.begin(), listing.paths.end());
    }
    m_log.Begin(listings);
    return true;
}

// One thread does everything: each pass waits, advances the adapters and then handles the ready
// descriptors. It returns true after a signal or when the end-when-idle condition is met, and
// false only when waiting fails. The signal descriptor must come from signalfd, as it is read in
// that format.
bool Server::Run(int signalFd, std::string& error)
{
    epoll_event signalEvent{};
    signalEvent.events = EPOLLIN;
    signalEvent.data.fd = signalFd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, signalFd, &signalEvent);

    epoll_event events[kMaxEvents];
    for (;;) {
        int count = ::epoll_wait(m_epoll, events, kMaxEvents, MillisecondsToNextDeadline());
        // After an interruption the count is -1, so the event loop below runs zero times and the
        // pass only advances the adapters.
        if (count < 0 && errno != EINTR) {
            error = std::string("epoll_wait: ") + std::strerror(errno);
            return false;
        }
        TimePoint now = Clock::now();
        // Happens before any request is served, so that requests meet the adapters in their state
        // as of now. It also runs when the wait merely timed out, which is how due deadlines are
        // handled without traffic.
        for (ServedAdapter* adapter : m_adapters) {
            adapter->Advance(now);
        }
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (fd == signalFd) {
                signalfd_siginfo info{};
                if (::read(signalFd, &info, sizeof info) > 0) {
                    m_log.Event("signal " + std::to_string(info.ssi_signo) + ": stopping");
                }
                return true;
            }
            if (auto listener = m_listeners.find(fd); listener != m_listeners.end()) {
                Accept(fd, listener->second);
                continue;
            }
            auto found = m_connections.find(fd);
            if (found == m_connections.end()) {
                continue;
            }
            Connection& connection = *found->second;
            // Tested first, so input still unread is given up together with the connection. The
            // reference is dead after Drop, and nothing in this pass uses it again.
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                Drop(fd);
            } else if (events[i].events & EPOLLOUT) {
                OnWritable(connection);
            } else if (events[i].events & EPOLLIN) {
                OnReadable(connection);
            }
        }
        // Drop only sets the flag; testing it here lets the rest of the batch be handled first.
        if (m_ended) {
            return true;
        }
    }
}

void Server::Accept(int listenFd, const Listener& listener)
{
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // The surplus client is accepted and closed at once. Left in the queue, it would keep the
        // listener readable and wake the loop again and again.
        if (m_connections.size() >= kMaxConnections) {
            ::close(fd);
            m_log.Event("connection refused: " + std::to_string(kMaxConnections) +
                        " connections are open");
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->adapter = listener.adapter;
        connection->path = listener.path;
        // Descriptors are reused after a close, these numbers are not, so the log can tell two
        // clients apart.
        connection->id = m_nextConnectionId++;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        m_log.Opened(connection->path, connection->id);
        m_connections[fd] = std::move(connection);
    }
}

void Server::OnReadable(Connection& connection)
{
    std::uint8_t chunk[kReadChunk];
    ssize_t received = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
        Drop(connection.fd);  // the client went away, perhaps in the middle of a request
        return;
    }
    if (received < 0) {
        return;
    }
    std::size_t start = 0;
    // Bytes of an oversized request are skipped before they reach the input buffer. With 100000 to
    // discard and reads of 65536 bytes, the first is dropped whole, leaving 34464; the second
    // loses its first 34464 bytes and the other 31072 are kept.
    if (connection.discard > 0) {
        auto dropped = static_cast<std::size_t>(
            std::min<std::uint64_t>(connection.discard, static_cast<std::uint64_t>(received)));
        connection.discard -= dropped;
        start = dropped;
    }
    connection.input.insert(connection.input.end(), chunk + start, chunk + received);
    ServeBuffered(connection);
}

// Serves the requests that have arrived whole, one at a time: a response must be sent before
// the next request on the connection is looked at. While a response waits for the socket, the
// connection is not read, so its input holds at most one request (1 MiB) and one read chunk.
void Server::ServeBuffered(Connection& connection)
{
    for (;;) {
        // OnReadable drops what arrives later, while this drops the part of the oversized body
        // that came in the same read as its header. If some is still owed afterwards, the input is
        // empty and there is nothing to serve.
        if (connection.discard > 0) {
            auto dropped = static_cast<std::size_t>(
                std::min<std::uint64_t>(connection.discard, connection.input.size()));
            connection.input.erase(connection.input.begin(),
                                   connection.input.begin() + static_cast<std::ptrdiff_t>(dropped));
            connection.discard -= dropped;
            if (connection.discard > 0) {
                return;
            }
        }
        if (connection.input.size() < kMessageHeaderSize) {
            return;
        }
        std::uint32_t code = GetLe32(connection.input, kHeaderCodeOffset);
        std::uint32_t length = GetLe32(connection.input, kHeaderLengthOffset);
        // Decided from the header alone, before waiting for the body, so an oversized request is
        // never collected in memory.
        if (length > kMaxRequestLength) {
            // Answered at once; its bytes are dropped as they arrive, so the stream stays in step.
            connection.input.erase(connection.input.begin(),
                                   connection.input.begin() + kMessageHeaderSize);
            connection.discard = length;
            LoggedRequest logged;
            logged.connection = connection.id;
            logged.code = code;
            logged.length = length;
            logged.status = ERROR_INVALID_PARAMETER;
            logged.note = ControlCodeName(code) + " n=" + std::to_string(length) + " oversized";
            m_log.Request(logged);
            QueueResponse(connection, ERROR_INVALID_PARAMETER, {});
        } else if (connection.input.size() < kMessageHeaderSize + length) {
            return;
        } else {
            auto body = connection.input.begin() + kMessageHeaderSize;
            std::vector<std::uint8_t> buffer(body, body + length);
            // Removes the request before it is served, so the input always begins at the next
            // header. The buffer has its own copy, and the body iterator must not be used after
            // this.
            connection.input.erase(connection.input.begin(), body + length);
            // The log keeps the request whole; the bus may write its answer into the buffer.
            const std::vector<std::uint8_t> sent =
                m_log.Enabled() ? buffer : std::vector<std::uint8_t>{};
            LoggedRequest logged;
            logged.connection = connection.id;
            logged.code = code;
            logged.length = length;
            std::string* describe = m_log.Enabled() ? &logged.note : nullptr;
            // A slow bus: the request waits its answer time before it is served and logged.
            std::this_thread::sleep_for(connection.adapter->AnswerDelay());
            // Taken after the sleep, so the logged duration covers serving only and not the
            // configured delay.
            const TimePoint start = Clock::now();
            Response response = connection.adapter->Serve(code, std::move(buffer), start, describe);
            logged.input = sent;
            // A stalled driver sends nothing back; the log holds what its client ends up with.
            logged.status = response.answered ? response.status : ERROR_SEM_TIMEOUT;
            logged.output = response.data;
            logged.took =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            m_log.Request(logged);
            if (!response.answered) {
                // Nothing was queued, so there is nothing to flush. The connection stays open and
                // its next buffered request is served as usual.
                continue;  // the client waits in vain
            }
            QueueResponse(connection, response.status, response.data);
        }
        // After Dropped the connection object no longer exists, so the only thing to do is return.
        // After Pending, OnWritable comes back here once the rest has gone out.
        if (Flush(connection) != FlushResult::Sent) {
            return;  // waiting for the socket, or the connection is gone
        }
    }
}

// Replaces the output buffer, so the previous response must have been sent completely. The
// response header has the same layout as a request's, with the status in the place of the code and
// the data size in the place of the length.
void Server::QueueResponse(Connection& connection, std::uint32_t status,
                           const std::vector<std::uint8_t>& data)
{
    connection.output.resize(kMessageHeaderSize + data.size());
    PutLe32(connection.output, kHeaderCodeOffset, status);
    PutLe32(connection.output, kHeaderLengthOffset, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), connection.output.begin() + kMessageHeaderSize);
    connection.sent = 0;
}

Server::FlushResult Server::Flush(Connection& connection)
{
    while (connection.sent < connection.output.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it, SIGPIPE would by
        // default end the process.
        ssize_t sent = ::send(connection.fd, connection.output.data() + connection.sent,
                              connection.output.size() - connection.sent, MSG_NOSIGNAL);
        if (sent < 0) {
            // The output stays filled and the count of sent bytes stands, so a 1000-byte response
            // that stopped at 600 continues there. The non-empty output is what makes
            // UpdateInterest switch to waiting for writability.
            if (errno == EAGAIN || errno == EINTR) {
                UpdateInterest(connection);
                return FlushResult::Pending;
            }
            Drop(connection.fd);
            return FlushResult::Dropped;
        }
        connection.sent += static_cast<std::size_t>(sent);
    }
    connection.output.clear();
    connection.sent = 0;
    // With the output now empty, this switches epoll back to reading if it was waiting to write.
    UpdateInterest(connection);
    return FlushResult::Sent;
}

void Server::OnWritable(Connection& connection)
{
    if (Flush(connection) == FlushResult::Sent) {
        // These requests have already left the socket, so epoll would not report them; without
        // this call they would wait until the client sent something more.
        ServeBuffered(connection);  // requests that arrived while the response was going out
    }
}

// Watches for reading or writing, never both. While a response is pending the client's further
// requests stay in the socket, which bounds the input buffer. The comparison saves a system call
// when nothing changes, as with a response that went out in one go.
void Server::UpdateInterest(Connection& connection)
{
    bool wantsWrite = !connection.output.empty();
    if (wantsWrite == connection.wantsWrite) {
        return;
    }
    connection.wantsWrite = wantsWrite;
    epoll_event event{};
    event.events = (wantsWrite ? EPOLLOUT : EPOLLIN);
    event.data.fd = connection.fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event);
}

// The one place where a connection ends: it is logged, taken out of epoll, closed and erased. The
// descriptor arrives by value because erasing destroys the object it was read from. An unknown
// descriptor is ignored.
void Server::Drop(int fd)
{
    auto found = m_connections.find(fd);
    if (found == m_connections.end()) {
        return;
    }
    m_log.Closed(found->second->id);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    m_connections.erase(found);
    // The condition is asked only when the last open connection has just gone, so a server that
    // never had a client does not end this way.
    if (m_connections.empty() && m_endWhenIdle && m_endWhenIdle()) {
        m_ended = true;
    }
}

int Server::MillisecondsToNextDeadline() const
{
    std::optional<TimePoint> next;
    for (const ServedAdapter* adapter : m_adapters) {
        if (auto due = adapter->NextDeadline(); due && (!next || *due < *next)) {
            next = due;
        }
    }
    if (!next) {
        // For epoll_wait, -1 means to wait without a time limit.
        return -1;
    }
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. An overdue
    // deadline gives a negative wait, which becomes 0. The cap of one minute keeps the value
    // within int; waking early does no more than compute the wait anew.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
}

// Can be called again, as the destructor does after an explicit call: the containers are emptied
// and the epoll descriptor is reset. The log must still exist, since Drop writes to it.
void Server::Close()
{
    // Drop erases from the map, so the loop takes the first entry anew each time and does not hold
    // an iterator.
    while (!m_connections.empty()) {
        Drop(m_connections.begin()->first);
    }
    for (auto& [fd, listener] : m_listeners) {
        ::close(fd);
    }
    m_listeners.clear();
    for (const auto& path : m_socketPaths) {
        ::unlink(path.c_str());
        std::string classDir = path.substr(0, path.rfind('/'));
        ::rmdir(classDir.c_str());  // only succeeds when no other driver's socket is left in it
    }
    m_socketPaths.clear();
    // Closed last, because Drop still uses it to deregister the connections.
    if (m_epoll >= 0) {
        ::close(m_epoll);
        m_epoll = -1;
    }
}

}  // namespace sim
