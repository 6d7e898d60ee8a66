// Test helpers: Unix sockets that play a driver program. The driver reads requests with its
// own code, not the platform's, so that the wire format is checked from the other side:
//   request: u32 code, u32 length n, n bytes; response: u32 status, u32 length m, m bytes;
//   all little-endian.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win_types.h"

namespace test {

// A socket that listens and never accepts: present, as far as enumeration can tell. With
// stale = true it stops listening at once and leaves its file behind, as a driver that died.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path, bool stale = false);
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

private:
    std::string m_path;
    int m_fd = -1;
};

// What the driver writes back for one request, and whether it then closes the connection.
struct RawReply {
    std::vector<BYTE> bytes;
    bool close = false;
};

// A response in the wire format, its length field given or taken from the payload.
std::vector<BYTE> Response(DWORD status, const std::vector<BYTE>& payload);
std::vector<BYTE> Response(DWORD status, DWORD length, const std::vector<BYTE>& payload);

// A driver that serves every connection on a thread of its own.
class SocketDriver {
public:
    using Answer = std::function<RawReply(DWORD code, const std::vector<BYTE>& body)>;
    SocketDriver(const std::string& path, Answer answer);
    ~SocketDriver();
    SocketDriver(const SocketDriver&) = delete;
    SocketDriver& operator=(const SocketDriver&) = delete;

    // Each request as received, header and body.
    std::vector<std::vector<BYTE>> RawRequests() const;
    // Waits until count connections have ended (the client closed them or the driver did);
    // false after 10 s, so that a fault fails the test instead of hanging it.
    bool WaitForEndedConnections(unsigned count);

private:
    void AcceptLoop();
    void Serve(int fd);

    std::string m_path;
    Answer m_answer;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<BYTE>> m_requests;
    std::vector<int> m_openFds;
    std::vector<std::thread> m_sessions;
    unsigned m_ended = 0;
};

}  // namespace test
