// The simulator as a driver: registry, framing, routing, and what it does with bad requests.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/sim/sim_client.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/simulator.h"

namespace simtest {
namespace {

using test::ChildProcess;
using test::ChildStream;
using test::Finished;
using test::kAltGuid;
using test::kPrimaryGuid;
using test::RunToEnd;
using test::ScopedEnvironment;
using test::SimPath;
using test::Simulator;
using test::TempDir;
using test::WriteFile;

// How long a simulator may take to say it is ready.
constexpr int kReadyTimeoutMs = 10'000;

// Node 0: a device; node 1: link inactive; node 2: never answers; node 3: the host (root).
const char* const kFourNodeBus = R"({
  "adapters": [ { "generation": 7, "nodes": [
    { "kind": "device" }, { "kind": "link_inactive" }, { "kind": "silent" },
    { "kind": "local", "eui64": "0x0011223344556677" } ] } ]
})";

// Gives each test its own running four-node bus at generation 7. A failed start in SetUp makes
// gtest skip the test body. The SimRegistry tests do without it because they choose the registry
// directory and start the program themselves.
class SimProtocol : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.Start(kFourNodeBus)); }
    Simulator sim;
};

TEST_F(SimProtocol, RegistersItsSocketInAPrivateRegistryAndRemovesItOnSigterm)
{
    // The word struct is needed because stat is also the name of the function called next.
    struct stat info {};
    ASSERT_EQ(::stat(sim.Registry().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must admit the owner
    // only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_socket(sim.SocketPath()));

    EXPECT_TRUE(sim.Stop());
    EXPECT_FALSE(std::filesystem::exists(sim.SocketPath()));
}

TEST_F(SimProtocol, AnswersLocalNodeIdAndUniqueId)
{
    Client client(sim.SocketPath());
    Reply nodeId = client.Exchange(kGetLocalNodeId, {0, 0});
    EXPECT_EQ(nodeId.status, 0u);
    // Little-endian 0xFFC3: the low six bits are node number 3, the last of the four nodes, and
    // the upper ten are the local bus number 0x3FF.
    EXPECT_EQ(nodeId.data, (Bytes{0xC3, 0xFF}));

    Bytes request(24, 0);
    // Byte 4 selects the sub-command; 1 asks for the unique ID.
    request[4] = 1;
    Reply uniqueId = client.Exchange(kLocalRequest, request);
    ASSERT_EQ(uniqueId.status, 0u);
    // The first 12 bytes repeat the request, the EUI-64 follows low byte first, and the last four
    // bytes of the 24-byte buffer stay zero.
    EXPECT_EQ(uniqueId.data, (Bytes{0,    0,    0,    0,    1,    0,    0,    0,    0, 0, 0, 0,  //
                                    0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00,              //
                                    0,    0,    0,    0}));
}

TEST_F(SimProtocol, SuccessfulReadReturnsTheWholeBufferWithThePayloadFilledIn)
{
    Client client(sim.SocketPath());
    // The fields are little-endian: the node ID 0xFFC0 at byte 8, the high address 0xFFFF at 12,
    // the low address 0xF0000400 at 16 and the length 4 at 20. The payload starts at byte 36.
    Bytes request(44, 0);
    request[8] = 0xC0;  // node 0
    request[9] = 0xFF;
    request[12] = 0xFF;
    request[13] = 0xFF;
    request[16] = 0x00;
    request[17] = 0x04;
    request[18] = 0x00;
    request[19] = 0xF0;
    request[20] = 4;
    Reply reply = client.Exchange(kAsyncRead, request);
    ASSERT_EQ(reply.status, 0u);
    ASSERT_EQ(reply.data.size(), 44u);
    // The comparison stops at byte 36 because from there on the payload replaces what was sent.
    EXPECT_TRUE(std::equal(reply.data.begin(), reply.data.begin() + 36, request.begin()));
    EXPECT_EQ(reply.data[36], 0x04);  // information length of a general ROM
}

TEST_F(SimProtocol, UnansweredAndStaleRequestsFailWithTheirStatus)
{
    Client client(sim.SocketPath());
    struct Case {
        const char* what;
        std::uint8_t node;
        std::uint64_t address;
        std::uint32_t generation;
        std::uint32_t status;
    };
    // The bus is at generation 7, so 6 is stale. An inactive link, a silent node and a node that
    // does not exist all give the same time-out, so a caller cannot tell them apart by status.
    const Case cases[] = {
        {"current generation", 0, 0xFFFF'F000'0400, 7, 0},
        {"generation 0 is always served", 0, 0xFFFF'F000'0400, 0, 0},
        {"old generation", 0, 0xFFFF'F000'0400, 6, kErrorStaleGeneration},
        {"link inactive", 1, 0xFFFF'F000'0400, 0, kErrorSemTimeout},
        {"never answers", 2, 0xFFFF'F000'0400, 0, kErrorSemTimeout},
        {"no such node", 9, 0xFFFF'F000'0400, 0, kErrorSemTimeout},
        {"unmapped address", 0, 0xFFFF'D000'0000, 0, kErrorAddressUnmapped},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.Read(c.node, c.address, 4, c.generation).status, c.status) << c.what;
    }
    // Both addresses are mapped, so the writes are refused as read-only and not as unmapped.
    EXPECT_EQ(client.Write(0, 0xFFFF'F000'0400, Be(0)), kErrorReadOnly);
    EXPECT_EQ(client.Write(0, 0xFFFF'E000'0010, Be(0)), kErrorReadOnly);
}

TEST_F(SimProtocol, MalformedRequestsGetAnErrorAndTheConnectionGoesOn)
{
    Client client(sim.SocketPath());
    // All requests here share one connection, so each refusal must also consume its request
    // completely, or the next one would be read from the wrong byte. 39 bytes are too few for an
    // asynchronous request.
    EXPECT_EQ(client.Exchange(kAsyncRead, Bytes(39, 0)).status, kErrorInvalidParameter);
    Bytes claimsMore(44, 0);
    claimsMore[20] = 5;  // L = 5 in a buffer that holds 4
    EXPECT_EQ(client.Exchange(kAsyncRead, claimsMore).status, kErrorInvalidParameter);
    EXPECT_EQ(client.Exchange(kLocalRequest, Bytes(8, 0)).status, kErrorInvalidParameter);
    Bytes unknownSubCommand(24, 0);
    unknownSubCommand[4] = 9;
    EXPECT_EQ(client.Exchange(kLocalRequest, unknownSubCommand).status, kErrorInvalidFunction);
    EXPECT_EQ(client.Exchange(kGetLocalNodeId, Bytes(1, 0)).status, kErrorInvalidParameter);
    EXPECT_EQ(client.Exchange(0x123456, Bytes(4, 0)).status, kErrorInvalidFunction);

    // An oversized length is answered at once; the bytes that follow it are dropped, so the next
    // request on the connection is understood.
    Bytes oversized{0x1C, 0x24, 0x22, 0, 0x01, 0x00, 0x10, 0x00};  // n = 1 MiB + 1
    // Only the 8-byte header, code and length, has been sent at this point, so the error has to
    // come without waiting for the body.
    ASSERT_TRUE(client.SendRaw(oversized));
    auto reply = client.ReceiveReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, kErrorInvalidParameter);
    EXPECT_TRUE(reply->data.empty());
    // The body is exactly as long as the header announced, 1048577 bytes. If the simulator dropped
    // one byte more or less, the read that follows would be misframed.
    ASSERT_TRUE(client.SendRaw(Bytes(1024 * 1024 + 1, 0xAB)));
    EXPECT_TRUE(client.ReadQuadlet(0, 0xFFFF'F000'0400).has_value());
}

// One client is connected before the broken ones and another after them, so the test covers both a
// lasting connection and the accepting of new ones.
TEST_F(SimProtocol, ClientThatDisconnectsMidRequestLeavesTheOthersServed)
{
    Client patient(sim.SocketPath());
    {
        Client quitter(sim.SocketPath());
        // The header announces 44 bytes but only three follow before the client goes away.
        ASSERT_TRUE(quitter.SendRaw({0x1C, 0x24, 0x22, 0, 44, 0, 0, 0, 1, 2, 3}));
    }
    {
        Client garbage(sim.SocketPath());
        // Three bytes do not even complete the 8-byte header.
        ASSERT_TRUE(garbage.SendRaw({0xDE, 0xAD, 0xBE}));
    }
    EXPECT_TRUE(patient.ReadQuadlet(0, 0xFFFF'F000'0400).has_value());
    Client late(sim.SocketPath());
    EXPECT_TRUE(late.ReadQuadlet(0, 0xFFFF'F000'0400).has_value());
}

TEST_F(SimProtocol, ServesManyConnectionsAtOnce)
{
    constexpr int kClients = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never moves and each thread adds to its own
    // element without a lock.
    std::vector<int> served(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, i] {
            Client client(sim.SocketPath());
            for (int r = 0; r < 50; ++r) {
                served[static_cast<std::size_t>(i)] +=
                    client.ReadQuadlet(0, 0xFFFF'F000'040C).has_value() ? 1 : 0;
            }
        });
    }
    // The counts may be read only after every thread has been joined.
    for (auto& thread : threads) {
        thread.join();
    }
    // Round brackets make this eight elements of 50; braces would make a list of the two numbers.
    EXPECT_EQ(served, std::vector<int>(kClients, 50));
}

TEST(SimRegistry, FollowsTheEnvironmentAndTheAlternativeInterfaceClass)
{
    TempDir dir;
    std::string registry = dir.File("from-env");
    std::string scenario = dir.File("alt.json");
    WriteFile(scenario, R"({ "adapters": [ { "interface": "alt", "name": "fw1",
                             "nodes": [ { "kind": "local" } ] } ] })");
    // No --registry: only the environment names the directory.
    ChildProcess sim;
    {
        // The variable is needed only while the child starts, as the child gets its own copy of
        // the environment.
        ScopedEnvironment busDir("IEEE1394_BUS_DIR", registry.c_str());
        const test::ChildSetup readyLine{ChildStream::Pipe(), {}, {}};
        ASSERT_TRUE(sim.Start({SimPath(), "--scenario", scenario}, readyLine));
    }
    // The socket checks below must wait for this line, since before it the simulator may not have
    // registered yet.
    ASSERT_TRUE(sim.ReadLine(kReadyTimeoutMs).starts_with("ready"))
        << "no ready line within " << kReadyTimeoutMs << " ms";
    sim.CloseOutput();
    std::string socket = registry + "/" + kAltGuid + "/fw1";
    EXPECT_TRUE(std::filesystem::is_socket(socket));
    // The scenario's "alt" interface decides the directory, so nothing may appear under the
    // primary one.
    EXPECT_FALSE(std::filesystem::exists(registry + "/" + kPrimaryGuid + "/fw1"));
    // An empty result means the simulator outlived the bound; its exit code can be checked only
    // after that is ruled out.
    const std::optional<test::ChildExit> exit = sim.TerminateWithin(test::kChildEndBoundMs);
    ASSERT_TRUE(exit) << "still running " << test::kChildEndBoundMs << " ms after SIGTERM";
    EXPECT_EQ(exit->code, 0) << Describe(*exit);
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(SimRegistry, RefusesARegistryOthersCanWriteTo)
{
    TempDir dir;
    std::string registry = dir.File("open");
    ::mkdir(registry.c_str(), 0777);
    ::chmod(registry.c_str(), 0777);
    // The chmod above is needed because the umask may take write bits out of the mkdir mode.
    // RunToEnd waits for the program to end, so the simulator has to exit by itself and not go on
    // to serve.
    Finished run = RunToEnd({SimPath(), "--registry", registry});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("writable by group or others"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace simtest
