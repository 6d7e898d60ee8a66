// Each scripted fault kind, from the scenario file and from --fault.
#include <gtest/gtest.h>

#include "tests/sim/sim_client.h"
#include "tests/support/simulator.h"

namespace simtest {
namespace {

using test::Simulator;

// These tests script a fault, send requests in a fixed order and check which of them it spoils.
// The fixture's Start puts the fault list into a scenario, starts the simulator and then connects
// a client and a loader. Faults count matching requests from 1, with "from" and "to" both included
// and "count" taking the first ones. An added or reordered request can therefore move a fault to
// another step.
constexpr std::uint8_t kDevice = 0;
constexpr std::uint64_t kRomStart = 0xFFFF'F000'0400;
// Being a constant, it spares the tests the lookup reads, which a counting fault could count as
// well.
constexpr std::uint64_t kLockWord = 0xFFFF'E000'0360;  // this device's vendor block B

// The argument is the text of a whole JSON array, "[]" for no faults. Generation 5 is the base for
// the tests that expect 6 after a reset, and the zero flash times let deletes and creates end at
// once.
std::string WithFaults(const std::string& faults)
{
    return R"({ "adapters": [ { "generation": 5, "nodes": [
                 { "kind": "device",
                   "images": [ { "name": "dice", "major": 1, "minor": 2 } ] },
                 { "kind": "local" } ] } ],
               "timings": { "delete_ms": 0, "create_ms": 0 },
               "faults": )" +
           faults + " }";
}

class SimFault : public ::testing::Test {
protected:
    // Must run first in each test, since client and loader are null until then. It returns void
    // because gtest's fatal assertions require that.
    void Start(const std::string& faults, const std::vector<std::string>& args = {})
    {
        ASSERT_TRUE(sim.Start(WithFaults(faults), args));
        client = std::make_unique<Client>(sim.SocketPath());
        loader = std::make_unique<Loader>(*client, kDevice);
    }
    // Members are destroyed in reverse order, so the loader goes before the client it uses, and
    // the client before the simulator it is connected to.
    Simulator sim;
    std::unique_ptr<Client> client;
    std::unique_ptr<Loader> loader;
};

TEST_F(SimFault, ReadErrorSpoilsTheKthToNthReadInItsAddressRange)
{
    Start(R"([ { "kind": "read_error", "address": ["0xFFFFF0000400", "0xFFFFF0000403"],
                 "from": 2, "to": 3, "status": 31 } ])");
    std::vector<std::uint32_t> statuses;
    for (int i = 0; i < 4; ++i) {
        statuses.push_back(client->Read(kDevice, kRomStart, 4).status);
        statuses.push_back(client->Read(kDevice, kRomStart + 4, 4).status);  // outside the range
    }
    // Only reads inside the range advance the count, so its 2nd and 3rd reads fail, at positions 2
    // and 4. If the outside reads counted too, the 3rd read overall would be the only one to fail.
    EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 0, 31, 0, 31, 0, 0, 0}));
}

TEST_F(SimFault, WriteTimeoutsComeFirstThenWritesGoThrough)
{
    // The scenario has no faults, so this one comes from the option alone. It names no status, and
    // the writes fail with the time-out.
    Start("[]", {"--fault", R"({ "kind": "write_error", "count": 2 })"});
    EXPECT_EQ(client->WriteQuadlets(kDevice, kLockWord, {1}), kErrorSemTimeout);
    EXPECT_EQ(client->WriteQuadlets(kDevice, kLockWord, {1}), kErrorSemTimeout);
    EXPECT_EQ(client->WriteQuadlets(kDevice, kLockWord, {1}), 0u);
    EXPECT_EQ(client->ReadQuadlet(kDevice, kLockWord), 1u);
}

TEST_F(SimFault, BusyLoaderShowsTheExecuteBitAtTheBusyCheck)
{
    Start(R"([ { "kind": "loader_busy", "from": 2, "to": 2 } ])");
    EXPECT_FALSE(loader->Run(0, {0}).busyAtStart);
    EXPECT_TRUE(loader->Run(0, {0}).busyAtStart);
    // The third run shows that the fault covers the second busy check only and leaves no command
    // running.
    EXPECT_FALSE(loader->Run(0, {0}).busyAtStart);
}

TEST_F(SimFault, DeleteFailsItsFirstAttemptsWithTheScriptedStatus)
{
    Start(R"([ { "kind": "loader_status", "opcode": "DELETE_IMAGE", "count": 2, "status": 9 } ])");
    EXPECT_EQ(loader->Run(0, {0}).status, 0u);  // other opcodes are not affected
    EXPECT_EQ(loader->Delete("dice").status, 9u);
    EXPECT_EQ(loader->Delete("dice").status, 9u);
    EXPECT_EQ(loader->AllDescriptors().size(), 1u);  // a failed delete deletes nothing
    // The count of two is used up, so the third attempt really deletes.
    EXPECT_EQ(loader->Delete("dice").status, 0u);
    EXPECT_TRUE(loader->AllDescriptors().empty());
}

TEST_F(SimFault, HangingCommandNeverClearsTheExecuteBit)
{
    // The opcode can be given as a number as well as by name.
    Start(R"([ { "kind": "loader_hang", "opcode": 2 } ])");
    ASSERT_TRUE(loader->Upload(MakeImage(100, 0, "1", "5")));
    // The name is packed low byte first: 'n' is 0x6E in bits 7..0 and 't' is 0x74 in the top byte.
    ASSERT_TRUE(loader->Start(2, {100, 0x00030000, 0x00030040, 0x7478656E, 0, 0, 0}));  // "next"
    // Creates take 0 ms in this scenario, so a command that did not hang would have cleared the
    // bit long before the twentieth poll.
    for (int poll = 0; poll < 20; ++poll) {
        EXPECT_EQ(client->ReadQuadlet(kDevice, kLoaderCommand), kExecute | 2u);
    }
    EXPECT_TRUE(loader->Run(0, {0}).busyAtStart);
}

TEST_F(SimFault, WrongSumAddsItsDelta)
{
    Start(R"([ { "kind": "wrong_sum", "delta": 16 } ])");
    ASSERT_TRUE(loader->Upload({1, 2, 3}));
    // The bytes add up to 6, and the loader reports 22.
    EXPECT_EQ(loader->UploadSum(3), 6u + 16u);
}

TEST_F(SimFault, LockWordReadsTakenForTheScriptedReads)
{
    Start(R"([ { "kind": "lock_taken", "from": 2, "to": 2 } ])");
    EXPECT_EQ(client->ReadQuadlet(kDevice, kLockWord), 0u);
    EXPECT_EQ(client->ReadQuadlet(kDevice, kLockWord), 1u);
    // Nobody wrote the word, so the 1 was only in the answer of the second read and the stored
    // value is still 0.
    EXPECT_EQ(client->ReadQuadlet(kDevice, kLockWord), 0u);
}

TEST_F(SimFault, VendorIdRepairIsAcknowledgedButDoesNotStick)
{
    Start(R"([ { "kind": "repair_ignored" } ])");
    constexpr std::uint64_t kStoredVendorId = 0xFFFE'E000'1000 + 96;
    // The value written differs from the default 0x00B7C4, stored as C4 B7 00; otherwise the read
    // below could not tell an ignored write from one that took effect.
    ASSERT_EQ(client->Write(kDevice, kStoredVendorId, {0x00, 0xB7, 0x00}), 0u);
    EXPECT_EQ(client->ReadQuadlet(kDevice, kStoredVendorId).value_or(0) & 0xFFFFFF00, 0xC4B70000u);
}

TEST_F(SimFault, VanishedDeviceStopsAnsweringAfterNRequests)
{
    Start(R"([ { "kind": "vanish", "node": 0, "after": 3 } ])");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client->Read(kDevice, kRomStart, 4).status, 0u);
    }
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4).status, kErrorSemTimeout);
    // Writes time out as well as reads once the three requests are used up.
    EXPECT_EQ(client->WriteQuadlets(kDevice, kLockWord, {1}), kErrorSemTimeout);
}

TEST_F(SimFault, BusResetBumpsTheGenerationAtTheScriptedRequest)
{
    Start(R"([ { "kind": "bus_reset", "at": 3 } ])");
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4, 5).status, 0u);
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4, 5).status, 0u);
    // The reset comes before the third request is served, so that request is already stale with
    // generation 5.
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4, 5).status, kErrorStaleGeneration);
    // Generation 0 is accepted whatever the current one is, so it works without knowing the new
    // number.
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4, 0).status, 0u);
    Reply map = client->ReadTopologyMap();
    ASSERT_EQ(map.status, 0u);
    EXPECT_EQ(LeAt(map.data, 4), 6u);
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4, 6).status, 0u);
    EXPECT_NE(sim.Log().find("bus reset: generation 6"), std::string::npos);
}

TEST_F(SimFault, LostAcknowledgementLandsTheWriteButAnswersTheTimeOut)
{
    Start(R"([ { "kind": "lost_ack", "address": "0xFFFFE0000360", "count": 1 } ])");
    // A caller that sees this time-out cannot conclude that the write did not happen; the next
    // read finds 1.
    EXPECT_EQ(client->WriteQuadlets(kDevice, kLockWord, {1}), kErrorSemTimeout);
    EXPECT_EQ(client->ReadQuadlet(kDevice, kLockWord), 1u) << "the write landed";
    EXPECT_EQ(client->WriteQuadlets(kDevice, kLockWord, {0}), 0u);
    EXPECT_EQ(client->ReadQuadlet(kDevice, kLockWord), 0u);
}

TEST_F(SimFault, UnpluggedNodeLeavesTheSelfIdsWithABusReset)
{
    Start(R"([ { "kind": "unplug", "node": 0, "after": 2 } ])");
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4, 5).status, 0u);
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4, 5).status, 0u);
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4, 5).status, kErrorStaleGeneration);
    Reply map = client->ReadTopologyMap();
    ASSERT_EQ(map.status, 0u);
    EXPECT_EQ(LeAt(map.data, 4), 6u) << "the generation went up";
    EXPECT_EQ(Le16At(map.data, 8), 1u) << "the local node is left alone";
    // The ID is little-endian 0xFFC0, with the node number in its low six bits. The local node was
    // node 1 before the device left.
    EXPECT_EQ(client->Exchange(kGetLocalNodeId, {0, 0}).data, (Bytes{0xC0, 0xFF}))
        << "and is node 0 now";
    EXPECT_NE(sim.Log().find("node 0 (node number 0) unplugged"), std::string::npos);
}

TEST_F(SimFault, StalledDriverAnswersNoRequestFromTheStallOn)
{
    Start(R"([ { "kind": "driver_stall", "from": 2 } ])");
    constexpr int kWaitMs = 300;
    EXPECT_EQ(client->Read(kDevice, kRomStart, 4).status, 0u);
    // Sent without waiting for a reply, because none will come; the bounded wait below then checks
    // the silence.
    ASSERT_TRUE(client->SendRequest(kGetLocalNodeId, {0, 0}));
    EXPECT_FALSE(client->ReplyArrivesWithin(kWaitMs));
    Client another(sim.SocketPath());
    ASSERT_TRUE(another.Connected()) << "connections are still taken";
    ASSERT_TRUE(another.SendRequest(kGetLocalNodeId, {0, 0}));
    EXPECT_FALSE(another.ReplyArrivesWithin(kWaitMs));
    // Both unanswered requests, one from each connection, must still be in the log.
    EXPECT_EQ(test::RequestCount(sim.Log(), "fault=driver_stall"), 2);
    EXPECT_TRUE(sim.Stop()) << "and the simulator still ends on a signal";
}

}  // namespace
}  // namespace simtest
