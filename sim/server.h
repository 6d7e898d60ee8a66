// The socket side of the simulated driver: one listening socket per adapter in the registry,
// any number of connections, each served one request at a time and in order, all from one
// epoll loop that also wakes when a loader command is due to finish.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/request_log.h"

namespace sim {

class Server {
public:
    Server(std::vector<std::unique_ptr<Bus>>& buses, RequestLog& log);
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

private:
    struct Connection;

    void Accept(int listenFd, Bus& bus);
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

    std::vector<std::unique_ptr<Bus>>& m_buses;
    RequestLog& m_log;
    int m_epoll = -1;
    std::map<int, Bus*> m_listeners;
    std::vector<std::string> m_socketPaths;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::uint64_t m_nextConnectionId = 1;
};

}  // namespace sim
