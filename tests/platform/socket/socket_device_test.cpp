// Device handles on a driver's Unix socket: the wire format, failure statuses, malformed
// replies, broken connections and reconnecting, and the bounds on every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/win32/bus_driver.h"
#include "platform/win32/device_io.h"
#include "platform/win32/kernel.h"
#include "platform/socket/testing/request_time_limit.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/device_calls.h"
#include "tests/support/socket_driver.h"
#include "tests/support/temp_registry.h"

namespace {

using test::CLASS_A;
using test::Hex;
using test::RawReply;
using test::Response;
using test::SocketDriver;

// On the wire this is 20 24 22 00, the value 0x00222420 with its lowest byte first, as the
// expected requests below spell it out.
constexpr DWORD CODE = IOCTL_BUS_ASYNC_WRITE;

// Gives an answer of the request's length but with other bytes, so a buffer that was merely left
// alone is not mistaken for one filled from the reply.
std::vector<BYTE> Reversed(const std::vector<BYTE>& bytes)
{
    return {bytes.rbegin(), bytes.rend()};
}

class SocketDeviceTest : public testing::Test {
protected:
    HANDLE Open() const { return test::OpenDevice(socketPath); }

    // The one buffer is both input and output, so a successful reply is expected to carry exactly
    // as many bytes as the request did.
    static DWORD Request(HANDLE handle, std::vector<BYTE>& buffer, DWORD* returned = nullptr)
    {
        return test::Request(handle, CODE, buffer, returned);
    }

    // Must stay declared before socketPath, whose initializer calls it: members are initialized in
    // the order of declaration.
    test::TempRegistry registry;
    std::string socketPath = registry.ClassDirectory(CLASS_A) + "/adapter0";
};

TEST_F(SocketDeviceTest, RequestAndReplyTravelInTheWireFormat)
{
    SocketDriver driver(socketPath, [](DWORD, const std::vector<BYTE>& body) {
        return RawReply{Response(ERROR_SUCCESS, Reversed(body))};
    });
    // The listing makes a connection of its own to see whether anyone listens, which is why two
    // ended connections are awaited at the end.
    ASSERT_EQ(test::ListInterfaces(CLASS_A), std::vector<std::string>{socketPath});

    HANDLE handle = Open();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<BYTE> buffer{1, 2, 3, 4, 5};
    DWORD returned = 0;
    EXPECT_EQ(Request(handle, buffer, &returned), ERROR_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<BYTE>{5, 4, 3, 2, 1}));
    EXPECT_EQ(returned, 5u);
    std::vector<BYTE> empty;
    EXPECT_EQ(Request(handle, empty), ERROR_SUCCESS);
    // A request is a four-byte code, a four-byte length and then the body, both numbers with the
    // lowest byte first: 05000000 announces five bytes. An empty request still sends its
    // eight-byte header.
    EXPECT_EQ(driver.RawRequests(),
              (std::vector<std::vector<BYTE>>{Hex("20242200 05000000 0102030405"),
                                              Hex("20242200 00000000")}));

    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(driver.WaitForEndedConnections(2)) << "the probe's and the handle's";
}

TEST_F(SocketDeviceTest, FailureStatusReachesTheCallerAndTheStreamStaysInStep)
{
    std::atomic<int> served{0};
    SocketDriver driver(socketPath, [&](DWORD, const std::vector<BYTE>& body) {
        switch (served++) {
        case 0: return RawReply{Response(ERROR_SEM_TIMEOUT, {})};
        // Three bytes answer a request of two, which a failure may do. They must still be read off
        // the stream, or the next reply would seem to begin with 07 07 07.
        case 1: return RawReply{Response(ERROR_ACCESS_DENIED, {7, 7, 7})};  // bytes it may send
        default: return RawReply{Response(ERROR_SUCCESS, Reversed(body))};
        }
    });
    HANDLE handle = Open();
    std::vector<BYTE> buffer{1, 2};
    EXPECT_EQ(Request(handle, buffer), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(Request(handle, buffer), ERROR_ACCESS_DENIED);
    EXPECT_EQ(buffer, (std::vector<BYTE>{1, 2})) << "a failed request leaves the output alone";
    EXPECT_EQ(Request(handle, buffer), ERROR_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<BYTE>{2, 1}));
    CloseHandle(handle);
}

TEST_F(SocketDeviceTest, RequestOverOneMebibyteIsRefusedWithoutSending)
{
    SocketDriver driver(socketPath, [](DWORD, const std::vector<BYTE>& body) {
        return RawReply{Response(ERROR_SUCCESS, body)};
    });
    HANDLE handle = Open();
    // 1,048,577 bytes, one more than the limit of 1,048,576.
    std::vector<BYTE> large((1u << 20) + 1, 0);
    EXPECT_EQ(Request(handle, large), ERROR_INVALID_PARAMETER);
    std::vector<BYTE> small{9};
    EXPECT_EQ(Request(handle, small), ERROR_SUCCESS);
    // Only the small request reached the driver, so not even a header of the large one was sent
    // and the handle stayed usable.
    EXPECT_EQ(driver.RawRequests(), (std::vector<std::vector<BYTE>>{Hex("20242200 01000000 09")}));
    CloseHandle(handle);
}

struct MalformedCase {
    const char* name;
    // The second member, when true, makes the driver close the connection after sending the bytes;
    // otherwise it stays open.
    RawReply reply;           // to the first request, which carries 8 bytes
    bool outputMayBeWritten;  // the reply broke off inside the output bytes
    friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedReply : public SocketDeviceTest,
                       public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedReply, FailsWithGenFailureAndEndsTheConnection)
{
    const auto& c = GetParam();
    SocketDriver driver(socketPath, [&](DWORD, const std::vector<BYTE>&) { return c.reply; });
    HANDLE handle = Open();
    // The filler 0x33 occurs in none of the payloads, so any byte copied from a reply would show.
    std::vector<BYTE> buffer(8, 0x33);
    EXPECT_EQ(Request(handle, buffer), ERROR_GEN_FAILURE);
    // In the one exempt case the status and the length are both right, so four of the eight bytes
    // may already be in the buffer when the connection breaks.
    if (!c.outputMayBeWritten) {
        EXPECT_EQ(buffer, std::vector<BYTE>(8, 0x33));
    }
    EXPECT_TRUE(driver.WaitForEndedConnections(1)) << "the connection is not used again";
    // The next request goes on a new connection, where the driver answers the same way.
    EXPECT_EQ(Request(handle, buffer), ERROR_GEN_FAILURE);
    EXPECT_EQ(driver.RawRequests().size(), 2u) << "each request sent once";
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(driver.WaitForEndedConnections(2));
}

// Response takes the length from the payload unless one is given in between. The request has 8
// bytes, so payloads of 7 and 9 miss it by one on either side, and 0x00100001 is one byte over the
// limit, which thus holds for failures too. In the cases without the closing flag the driver keeps
// its end open, so it is the device that must end the connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedReply,
    testing::Values(
        MalformedCase{"ClosedWithoutReply", {{}, true}, false},
        MalformedCase{"StatusWithoutLength", {Hex("00000000"), true}, false},
        MalformedCase{"PayloadBrokenOff", {Response(0, 8, Hex("01020304")), true}, true},
        MalformedCase{"ShorterThanTheRequest", {Response(0, Hex("01020304 050607"))}, false},
        MalformedCase{"LongerThanTheRequest", {Response(0, Hex("01020304 0506070809"))}, false},
        MalformedCase{"LengthBeyondOneMebibyte", {Response(0, 0xFFFFFFFF, {})}, false},
        MalformedCase{"FailureWithLengthBeyondOneMebibyte", {Response(5, 0x00100001, {})}, false},
        MalformedCase{"FailureWithPayloadBrokenOff", {Response(5, 16, Hex("0102")), true}, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SocketDeviceTest, DriverThatNeverAnswersEndsTheRequestWithSemTimeoutAndTheConnection)
{
    std::atomic<int> served{0};
    // An empty RawReply sends nothing and does not close, unlike ClosedWithoutReply above. The
    // counter also counts the probe: request 0 is unanswered, 1 is the probe, which gets its two
    // zero bytes back, and 2 is the repeated request.
    SocketDriver driver(socketPath, [&](DWORD, const std::vector<BYTE>& body) {
        // The first request is taken and never answered; the connection stays open.
        return served++ == 0 ? RawReply{} : RawReply{Response(ERROR_SUCCESS, Reversed(body))};
    });
    HANDLE handle = Open();
    std::vector<BYTE> buffer{1, 2, 3};
    EXPECT_EQ(Request(handle, buffer), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(buffer, (std::vector<BYTE>{1, 2, 3}));
    // Replies carry no request number, so a late one on a connection kept open would be taken for
    // the answer to the next request.
    EXPECT_TRUE(driver.WaitForEndedConnections(1)) << "the connection given up on";
    EXPECT_EQ(Request(handle, buffer), ERROR_SUCCESS) << "on a new connection";
    EXPECT_EQ(buffer, (std::vector<BYTE>{3, 2, 1}));
    EXPECT_EQ(driver.RawRequests(),
              (std::vector<std::vector<BYTE>>{Hex("20242200 03000000 010203"),
                                              Hex("3C242200 02000000 0000"),
                                              Hex("20242200 03000000 010203")}))
        << "the unanswered request is not sent again; the driver, silent since, is asked for "
           "the local node ID before the next";
    CloseHandle(handle);
}

// A driver that stops answering costs one request limit: each later request is sent only once
// the driver answers a probe (the local node ID) within its short limit, which it never does
// here, so the requests fail at once, unsent. One that answers again is served as before
// (above); a slow one that answers within the limit is never taken as silent (below).
TEST_F(SocketDeviceTest, DriverThatStopsAnsweringCostsOneRequestLimitThenOnlyProbes)
{
    // Shortens the wait of the first request to 100 ms. It is scoped, so it must live as long as
    // the requests are being made.
    platform::testing::ScopedRequestTimeLimit shortLimit(std::chrono::milliseconds{100});
    SocketDriver driver(socketPath, [](DWORD, const std::vector<BYTE>&) { return RawReply{}; });
    HANDLE handle = Open();
    std::vector<BYTE> buffer{1, 2, 3};
    EXPECT_EQ(Request(handle, buffer), ERROR_SEM_TIMEOUT);
    for (int later = 0; later < 3; ++later) {
        EXPECT_EQ(Request(handle, buffer), ERROR_SEM_TIMEOUT);
    }
    EXPECT_EQ(buffer, (std::vector<BYTE>{1, 2, 3}));
    const std::vector<BYTE> probe = Hex("3C242200 02000000 0000");
    EXPECT_EQ(driver.RawRequests(), (std::vector<std::vector<BYTE>>{Hex("20242200 03000000 010203"),
                                                                    probe, probe, probe}))
        << "after the request that timed out, only probes reach the driver";
    // One connection ends with the request that timed out and one with each of the three probes,
    // which makes four.
    EXPECT_TRUE(driver.WaitForEndedConnections(4)) << "each unanswered probe ends its connection";
    CloseHandle(handle);
}

TEST_F(SocketDeviceTest, SlowAnswerWellWithinTheLimitStillCounts)
{
    SocketDriver driver(socketPath, [](DWORD, const std::vector<BYTE>& body) {
        // No shorter limit is set in this test, since one of 100 ms, as above, would turn this
        // answer into a timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the slowest simulated bus
        return RawReply{Response(ERROR_SUCCESS, Reversed(body))};
    });
    HANDLE handle = Open();
    std::vector<BYTE> buffer{1, 2};
    EXPECT_EQ(Request(handle, buffer), ERROR_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<BYTE>{2, 1}));
    CloseHandle(handle);
}

TEST_F(SocketDeviceTest, RestartedDriverIsReachedAgainOnTheSameHandle)
{
    auto echo = [](DWORD, const std::vector<BYTE>& body) {
        return RawReply{Response(ERROR_SUCCESS, Reversed(body))};
    };
    // Held by pointer so that the driver can be ended in the middle of the test while the handle
    // stays open.
    auto first = std::make_unique<SocketDriver>(socketPath, echo);
    HANDLE handle = Open();
    std::vector<BYTE> buffer{1, 2};
    ASSERT_EQ(Request(handle, buffer), ERROR_SUCCESS);
    first.reset();  // the driver ends, and its socket with it

    // The request on the broken connection is reported as failed and not quietly repeated. The
    // second failure comes from trying to connect anew.
    EXPECT_EQ(Request(handle, buffer), ERROR_GEN_FAILURE) << "the connection broke";
    EXPECT_EQ(Request(handle, buffer), ERROR_GEN_FAILURE) << "and no driver listens yet";

    SocketDriver second(socketPath, echo);
    buffer = {5, 6, 7};
    EXPECT_EQ(Request(handle, buffer), ERROR_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<BYTE>{7, 6, 5}));
    // Neither failed request is replayed, and no probe comes first: a broken connection, unlike a
    // timeout, does not mark the driver as silent.
    EXPECT_EQ(second.RawRequests(),
              (std::vector<std::vector<BYTE>>{Hex("20242200 03000000 050607")}))
        << "only the request made after the restart";
    CloseHandle(handle);
}

TEST_F(SocketDeviceTest, ListenerWithAFullQueueCannotHoldTheOpen)
{
    test::ListeningSocket busy(socketPath);  // listens, never accepts
    std::vector<int> queued;
    // Fills the listener's queue of connections (bounded: the queue holds a handful).
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that connect returns with an error once the queue is full instead of
        // holding the test itself.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        const int connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // Kept before the result is looked at, so the descriptor whose connect failed is closed at
        // the end as well. The others stay open and hold their places during the Open below.
        queued.push_back(fd);
        if (connected != 0) {
            break;
        }
    }
    // A full queue still means that somebody listens, so the socket is listed even though it
    // cannot be opened now.
    ASSERT_EQ(test::ListInterfaces(CLASS_A), std::vector<std::string>{socketPath})
        << "a busy driver is present";
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    // The error tells a busy driver from an absent one, which gives ERROR_FILE_NOT_FOUND in the
    // next test.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    for (int fd : queued) {
        ::close(fd);
    }
}

TEST_F(SocketDeviceTest, OpeningASocketNobodyListensOnFailsWithFileNotFound)
{
    // The socket file does exist here, but with no listener behind it the open reports it as not
    // found, in keeping with the listing, which passes over such files.
    test::ListeningSocket stale(socketPath, true);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
