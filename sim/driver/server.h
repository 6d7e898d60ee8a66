// The socket side of the simulated driver: one listening socket per adapter in the registry,
// any number of connections, each served one request at a time and in order, all from one
// epoll loop that also wakes when a loader command is due to finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/bus.h"
#include "sim/driver/driver.h"
#include "sim/trace/request_log.h"

namespace sim {

// What one listening socket serves: the simulated bus behind an adapter, or a replayed
// recording of one.
class ServedAdapter {
public:
    virtual ~ServedAdapter() = default;
    virtual const std::string& SocketName() const = 0;
    virtual bool AltInterface() const = 0;
    // How long each request waits before it is served.
    virtual std::chrono::milliseconds AnswerDelay() const { return {}; }
    // Serves one request of at most kMaxRequestLength bytes; `note`, unless null (no log),
    // receives what the log says of it.
    virtual Response Serve(std::uint32_t code, std::vector<std::uint8_t> buffer, TimePoint now,
                           std::string* note) = 0;
    // Catches up with the clock; and when it next needs to.
    virtual void Advance(TimePoint /*now*/) {}
    virtual std::optional<TimePoint> NextDeadline() const { return std::nullopt; }
};

class Server {
public:
    // Serves the simulated buses, one socket each.
    Server(std::vector<std::unique_ptr<Bus>>& buses, RequestLog& log);
    // Serves any adapters, which outlive the server.
    Server(std::vector<ServedAdapter*> adapters, RequestLog& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the class directories and listens on one socket per adapter.
    bool Listen(const std::string& registryDir, std::string& error);
    const std::vector<std::string>& SocketPaths() const { return m_socketPaths; }

    // Serves until SIGINT, SIGTERM or SIGHUP arrives (the caller blocks them beforehand and
    // hands over their file descriptor). Returns false when the loop itself failed.
    bool Run(int signalFd, std::string& error);

    // Closes every connection and removes the sockets.
    void Close();

    // Ends Run, as a stop signal does, once the last connection has closed and `finished` says
    // so.
    void EndWhenIdle(std::function<bool()> finished) { m_endWhenIdle = std::move(finished); }

private:
    struct Connection;
    struct Listener {
        ServedAdapter* adapter;
        std::string path;
    };

    void Accept(int listenFd, const Listener& listener);
    void OnReadable(Connection& connection);
    void OnWritable(Connection& connection);
    void ServeBuffered(Connection& connection);
    enum class FlushResult { Sent, Pending, Dropped };
    FlushResult Flush(Connection& connection);
    void QueueResponse(Connection& connection, std::uint32_t status,
                       const std::vector<std::uint8_t>& data);
    void UpdateInterest(Connection& connection);
    void Drop(int fd);
    int MillisecondsToNextDeadline() const;

    std::vector<std::unique_ptr<ServedAdapter>> m_ownAdapters;
    std::vector<ServedAdapter*> m_adapters;
    RequestLog& m_log;
    std::function<bool()> m_endWhenIdle;
    bool m_ended = false;
    int m_epoll = -1;
    std::map<int, Listener> m_listeners;
    std::vector<std::string> m_socketPaths;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::uint64_t m_nextConnectionId = 1;
};

}  // namespace sim
