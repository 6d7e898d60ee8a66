// The four bus driver requests served through the kernel's device files: what each send
// request carries, how each response code becomes a status, generations, node numbers after a
// bus reset, the topology map and the local node's identity, and long transfers in pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>
#include <string>
#include <vector>

#include "bus/bus_requests.h"
#include "bus/node_record.h"
#include "platform/firewire/firewire_statuses.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/platform/firewire/firewire_fixture.h"

namespace firewire_test {
namespace {

using platform::testing::FakeAnswer;
using platform::testing::FakeSentRequest;
using platform::testing::ScriptedNode;

using FirewireRequestTest = FirewireBackendTest;

// One row: the request as sent to the backend and the transaction code expected at the kernel.
struct SendCase {
    const char* name;
    DWORD code;
    std::size_t length;
    std::uint32_t generation;  // in the request; 0: the current one
    std::uint32_t tcode;
};

// Every field of the send request: the transaction code by length and direction, the offset,
// length and generation, a write's data, and a closure of its own for each request.
TEST_F(FirewireRequestTest, EachSendRequestCarriesWhatTheAsyncRequestAsks)
{
    // A length of exactly 4 makes a quadlet transaction; the 3-byte and empty writes show that
    // shorter lengths go as block transactions too.
    const SendCase cases[] = {
        {"quadlet read", IOCTL_BUS_ASYNC_READ, 4, GENERATION, TCODE_READ_QUADLET_REQUEST},
        {"block read", IOCTL_BUS_ASYNC_READ, 184, GENERATION, TCODE_READ_BLOCK_REQUEST},
        {"read at the current generation", IOCTL_BUS_ASYNC_READ, 4, 0, TCODE_READ_QUADLET_REQUEST},
        {"quadlet write", IOCTL_BUS_ASYNC_WRITE, 4, GENERATION, TCODE_WRITE_QUADLET_REQUEST},
        {"three-byte write", IOCTL_BUS_ASYNC_WRITE, 3, GENERATION, TCODE_WRITE_BLOCK_REQUEST},
        {"block write", IOCTL_BUS_ASYNC_WRITE, 64, 0, TCODE_WRITE_BLOCK_REQUEST},
        {"empty write", IOCTL_BUS_ASYNC_WRITE, 0, GENERATION, TCODE_WRITE_BLOCK_REQUEST},
    };
    HANDLE handle = OpenCard();
    // Starting from 0 also demands that the first closure is not 0.
    std::uint64_t lastClosure = 0;
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the requests of the row before, so that the count below is this row's alone.
        kernel.ClearSentRequests();
        const std::uint64_t address = TARGET_MEMORY + 0x20;
        // For a read the payload is zeroed room for the answer; its bytes are not expected in the
        // send request.
        const Bytes payload =
            c.code == IOCTL_BUS_ASYNC_WRITE ? Counting(c.length, 0xA0) : Bytes(c.length);
        Bytes block = AsyncRequest(TARGET_NODE, address, c.generation, payload);
        ASSERT_EQ(Send(handle, c.code, block), ERROR_SUCCESS);

        const auto sent = kernel.SentRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].closure, lastClosure);
        lastClosure = sent[0].closure;
        // The closure is the backend's own choice, so it is copied from the request and compared
        // only with its predecessor above. The generation is GENERATION even in rows that ask for
        // 0: the backend must have put in the current one.
        const FakeSentRequest expected{kernel.PathOfNode(card, TARGET_NODE),
                                       c.tcode,
                                       static_cast<std::uint32_t>(c.length),
                                       address,
                                       sent[0].closure,
                                       GENERATION,
                                       c.code == IOCTL_BUS_ASYNC_WRITE ? payload : Bytes{}};
        EXPECT_EQ(sent[0], expected);
    }
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, AReadBringsThePayloadBackInBusOrderAtOffset36)
{
    HANDLE handle = OpenCard();
    Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY + 8, GENERATION, Bytes(12));
    // The copy is taken before the request, so the comparison covers the whole block: the header
    // and the four bytes after the payload must come back unchanged.
    Bytes expected = block;
    const Bytes memory = Counting(TARGET_MEMORY_SIZE);
    // Memory holds its own offsets, so the twelve bytes from offset 8 are 8 to 19 and belong at 36
    // to 47 of the block.
    std::copy(memory.begin() + 8, memory.begin() + 20, expected.begin() + 36);
    ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_SUCCESS);
    EXPECT_EQ(block, expected);

    Bytes write = AsyncRequest(TARGET_NODE, TARGET_MEMORY + 4, 0, {0xDE, 0xAD, 0xBE});
    ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_WRITE, write), ERROR_SUCCESS);
    const Bytes after = bus.Memory(TARGET_NODE, TARGET_MEMORY);
    // The slice takes one byte on either side of the three written: 3 and 7 must still be there,
    // which shows that the write was not rounded up to a quadlet.
    EXPECT_EQ(Bytes(after.begin() + 3, after.begin() + 8), (Bytes{3, 0xDE, 0xAD, 0xBE, 7}));
    CloseHandle(handle);
}

// One response code with the status it becomes for reads and writes alike, and the fate of a write
// that ended with it.
struct RcodeCase {
    std::uint32_t rcode;
    DWORD status;
    platform::WriteFate write;
};

// The status table, row by row (docs/driver-protocol.md): the status, and whether a write that
// ended so may have been carried out.
TEST_F(FirewireRequestTest, EachResponseCodeBecomesTheSimulatorsStatusForTheSameCase)
{
    using platform::WriteFate;
    // The last three codes have no RCODE_ name; they stand for whatever the table does not know,
    // which must end as a general failure with the write in doubt.
    const RcodeCase cases[] = {
        {RCODE_COMPLETE, ERROR_SUCCESS, WriteFate::CarriedOut},
        {RCODE_CANCELLED, ERROR_SEM_TIMEOUT, WriteFate::InDoubt},
        {RCODE_NO_ACK, ERROR_SEM_TIMEOUT, WriteFate::InDoubt},
        {RCODE_BUSY, ERROR_RETRY, WriteFate::NotCarriedOut},
        {RCODE_SEND_ERROR, ERROR_RETRY, WriteFate::NotCarriedOut},
        {RCODE_GENERATION, ERROR_BUS_RESET, WriteFate::NotCarriedOut},
        {RCODE_ADDRESS_ERROR, ERROR_INVALID_ADDRESS, WriteFate::NotCarriedOut},
        {RCODE_TYPE_ERROR, ERROR_WRITE_PROTECT, WriteFate::NotCarriedOut},
        {RCODE_DATA_ERROR, ERROR_CRC, WriteFate::NotCarriedOut},
        {RCODE_CONFLICT_ERROR, ERROR_BUSY, WriteFate::NotCarriedOut},
        {0x3, ERROR_GEN_FAILURE, WriteFate::InDoubt},
        {0x15, ERROR_GEN_FAILURE, WriteFate::InDoubt},
        {0xFFFFFFFF, ERROR_GEN_FAILURE, WriteFate::InDoubt},
    };
    HANDLE handle = OpenCard();
    for (const RcodeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rcode 0x" << std::hex << c.rcode);
        // The fate is asked of the function directly, since the status alone does not tell it:
        // ERROR_GEN_FAILURE, for one, says nothing about whether data was written.
        EXPECT_EQ(platform::WriteFateOfResponseCode(c.rcode), c.write);
        for (DWORD code : {IOCTL_BUS_ASYNC_READ, IOCTL_BUS_ASYNC_WRITE}) {
            FakeAnswer answer;
            answer.rcode = c.rcode;
            // Four bytes match the length of the read below, so that the successful row has a full
            // payload to deliver.
            answer.data = Bytes{1, 2, 3, 4};
            bus.QueueAnswer(answer);
            // The generation is given rather than 0. With 0 the backend would send again after
            // RCODE_GENERATION, and the status of that row would not come through.
            Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION, Bytes(4, 0xEE));
            EXPECT_EQ(Send(handle, code, block), c.status);
        }
    }
    CloseHandle(handle);
}

// A busy node refuses the write before carrying it out (1237); a cancelled one leaves it in
// doubt (121): the transport tries both again.
TEST_F(FirewireRequestTest, WritesRefusedOrLeftUnansweredAreRetriedAsTheTransportPrescribes)
{
    platform::testing::ManualClock clock;
    // The hooks hold a pointer to the local clock, so they must be taken out again before it goes
    // out of scope.
    platform::testing::SetClockHooks(&clock);
    HANDLE handle = OpenCard();
    // Six refusals use up all the attempts of one WriteQuadlets call: it returns false after
    // exactly six transactions.
    for (int i = 0; i < 6; ++i) {
        FakeAnswer busy;
        busy.rcode = RCODE_BUSY;
        bus.QueueAnswer(busy);
    }
    // WriteQuadlets takes a handle but no node number or generation; these are set in the global
    // record, emptied first of what an earlier test may have left.
    g_CurrentNode = NodeRecord{};
    g_CurrentNode.Handle = handle;
    g_CurrentNode.BusID = 0x3FF;
    g_CurrentNode.NodeID = TARGET_NODE;
    g_CurrentNode.Gene = GENERATION;
    const DWORD value = 1;
    // The two address halves together are TARGET_MEMORY + 4.
    EXPECT_FALSE(WriteQuadlets(handle, 1, &value, 0xFFFF, 0xE0100004));
    EXPECT_EQ(bus.Transactions().size(), 6u);

    FakeAnswer cancelled;
    cancelled.rcode = RCODE_CANCELLED;
    bus.QueueAnswer(cancelled);
    EXPECT_TRUE(WriteQuadlets(handle, 1, &value, 0xFFFF, 0xE0100004));
    // The count runs on from the six above: the cancelled attempt is the seventh, and the eighth
    // meets an empty queue and succeeds.
    EXPECT_EQ(bus.Transactions().size(), 8u);
    platform::testing::SetClockHooks(nullptr);
    CloseHandle(handle);
}

// No file of the card is known at an old generation (the kernel would refuse it anyway).
TEST_F(FirewireRequestTest, AStaleGenerationComesBackStaleAndNothingReachesTheBus)
{
    HANDLE handle = OpenCard();
    // GENERATION - 1 is 6, not 0, so the backend must take it as a given generation and not
    // replace it by the current one.
    Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION - 1, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_BUS_RESET);
    // Checked at the kernel as well as on the bus: the backend turns the request away itself,
    // without a send request that the kernel would have to refuse.
    EXPECT_TRUE(kernel.SentRequests().empty());
    EXPECT_TRUE(bus.Transactions().empty()) << "nothing of a stale generation reaches the bus";
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, ARequestForTheCurrentGenerationOutlivesABusReset)
{
    HANDLE handle = OpenCard();
    // The bus resets while the first attempt is under way; the kernel calls it stale.
    bus.SetGeneration(GENERATION + 1);
    FakeAnswer stale;
    stale.rcode = RCODE_GENERATION;
    // The reset comes ahead of the stale response, so the backend has learned of generation 8 by
    // the time it decides whether to send again.
    stale.resetFirst = true;
    bus.QueueAnswer(stale);
    // Generation 0 is what permits the second attempt: the first goes out with 7, the next with 8.
    Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, 0, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_SUCCESS);
    const auto sent = kernel.SentRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].generation, GENERATION);
    EXPECT_EQ(sent[1].generation, GENERATION + 1);

    // A request of a given generation is not sent again.
    bus.SetGeneration(GENERATION + 2);
    bus.QueueAnswer(stale);
    Bytes given = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION + 1, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, given), ERROR_BUS_RESET);
    // Two requests from the first part and one from this: a retry would have made it four.
    EXPECT_EQ(kernel.SentRequests().size(), 3u);
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, NodeNumbersFollowTheLatestBusReset)
{
    HANDLE handle = OpenCard();
    // This first read makes the backend use the target's file under its old number, so that a
    // number remembered from before the reset would show up below.
    Bytes before = AsyncRequest(TARGET_NODE, TARGET_MEMORY, 0, Bytes(4));
    ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, before), ERROR_SUCCESS);
    // Noted before the renumbering, because the path is looked up by node number.
    const std::string targetFile = kernel.PathOfNode(card, TARGET_NODE);

    // The target becomes node 3 and the card node 1.
    bus.Renumber(TARGET_NODE, 3);
    // The target has to leave number 1 first; in the other order two nodes would share it and the
    // call above could not tell them apart.
    bus.Renumber(LOCAL_NODE, TARGET_NODE);
    bus.SetGeneration(GENERATION + 1);
    kernel.BusReset(card);
    kernel.ClearSentRequests();

    Bytes moved = AsyncRequest(3, TARGET_MEMORY, 0, Bytes(4));
    ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, moved), ERROR_SUCCESS);
    Bytes nodeId(2);
    ASSERT_EQ(Send(handle, IOCTL_BUS_GET_LOCAL_NODE_ID, nodeId), ERROR_SUCCESS);
    // The low byte holds two bits of the bus number above the six of the node: 0xC1 & 0x3F is 1.
    EXPECT_EQ(nodeId[0] & 0x3F, TARGET_NODE);
    Bytes gone = AsyncRequest(2, TARGET_MEMORY, 0, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, gone), ERROR_SEM_TIMEOUT) << "no node 2 any more";

    const auto sent = kernel.SentRequests();
    // Only the read of node 3 was sent; the one for node 2 ended without reaching the kernel.
    ASSERT_EQ(sent.size(), 1u);
    // The device file stays with the node, not with its number: node 3 is reached through the file
    // that served node 1.
    EXPECT_EQ(sent[0].path, targetFile);
    EXPECT_EQ(sent[0].generation, GENERATION + 1);
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, NodesWithoutADeviceFileOrOffTheLocalBusDoNotAnswer)
{
    bus.AddNode(ScriptedNode{3, {}});            // still booting: no file
    bus.AddNode(ScriptedNode{4, {}, 2, false});  // link off
    kernel.BusReset(card);
    HANDLE handle = OpenCard();
    // 3 and 4 are on the bus without a file, 5 does not exist, and 63 is the broadcast number,
    // which no single node answers to.
    for (std::uint8_t node : {3, 4, 5, 63}) {
        Bytes block = AsyncRequest(node, 0xFFFF'F000'0400, 0, Bytes(4));
        EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_SEM_TIMEOUT)
            << "node " << int(node);
    }
    Bytes otherBus = AsyncRequest(TARGET_NODE, TARGET_MEMORY, 0, Bytes(4));
    // Byte 9 is the upper half of the destination ID, which goes from 0xFFC1 to 0x00C1. The node
    // bits still say 1, so a backend that looked at them alone would read from the target.
    otherBus[9] = 0x00;  // a bus number other than 0x3FF
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, otherBus), ERROR_SEM_TIMEOUT);
    EXPECT_TRUE(kernel.SentRequests().empty());
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, ANodeOrCardThatGoesAwayEndsTheRequestWithGenFailure)
{
    HANDLE handle = OpenCard();
    FakeAnswer nodeGone;
    // The node vanishes while its request is under way, which is a general failure. The next
    // request finds no file for the node and times out like one for an absent node.
    nodeGone.nodeGone = true;
    bus.QueueAnswer(nodeGone);
    Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_GEN_FAILURE);
    Bytes again = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, again), ERROR_SEM_TIMEOUT) << "its file is gone";
    // The loss of one node must leave the handle usable for the others.
    Bytes other = AsyncRequest(OTHER_NODE, 0xFFFF'F000'0400, GENERATION, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, other), ERROR_SUCCESS);

    FakeAnswer cardGone;
    cardGone.cardGone = true;
    bus.QueueAnswer(cardGone);
    // The block of the successful read is sent again unchanged, so the different status comes from
    // the lost card alone.
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, other), ERROR_GEN_FAILURE);
    // Requests about the card itself fail too, instead of answering from what the backend learned
    // before the card went.
    Bytes nodeId(2);
    EXPECT_EQ(Send(handle, IOCTL_BUS_GET_LOCAL_NODE_ID, nodeId), ERROR_GEN_FAILURE);
    Bytes map = TopologyMapRequest();
    EXPECT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, map), ERROR_GEN_FAILURE);
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, EveryWaitOnTheKernelIsBoundedBeyondItsSplitTimeout)
{
    HANDLE handle = OpenCard();
    FakeAnswer silent;
    // With no answer at all, the wait ends only through the poll's own time-out.
    silent.noResponse = true;
    bus.QueueAnswer(silent);
    Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_SEM_TIMEOUT);
    // Poll time-outs are in milliseconds. At 3000 or less the backend could give up on a request
    // that the kernel was still going to complete.
    EXPECT_GT(kernel.LongestPollTimeout(), 3000) << "the kernel's longest split time-out is 3 s";
    EXPECT_LE(kernel.LongestPollTimeout(), 5000);
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, TheTopologyMapCarriesTheBusGenerationNotTheMapsUpdateCount)
{
    HANDLE handle = OpenCard();
    kernel.ClearSentRequests();
    Bytes block = TopologyMapRequest();
    ASSERT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, block), ERROR_SUCCESS);
    // A precondition of the check below: were the two numbers equal, the generation field could
    // not show which of them was copied.
    ASSERT_NE(kernel.MapUpdateCount(card), GENERATION);

    const std::size_t data = 24;
    // The upper half counts the quadlets that follow: the generation, the two counts and three
    // self-IDs, so 5 << 16. This header is in host order, while the self-IDs stay in bus order.
    EXPECT_EQ(Le32At(block, data + 0), (3u + 2u) << 16) << "length of the map, host order";
    EXPECT_EQ(Le32At(block, data + 4), GENERATION);
    EXPECT_EQ(Le16At(block, data + 8), 3u);
    EXPECT_EQ(Le16At(block, data + 10), 3u);
    // Three self-IDs of four bytes each follow the twelve bytes of header.
    const Bytes selfIds(block.begin() + data + 12, block.begin() + data + 24);
    EXPECT_EQ(selfIds,
              (Bytes{0x80, 0x7F, 0x80, 0x00, 0x81, 0x7F, 0x80, 0x00, 0x82, 0x7F, 0x80, 0x00}))
        << "self-IDs in bus order: node number, link active, gap count 63, S400";
    // The answer fills 24 bytes of the data area; the rest of the large block must stay zero.
    EXPECT_TRUE(std::all_of(block.begin() + data + 24, block.end(), [](BYTE b) { return b == 0; }));
    // Read from the card's CSR space through its own file, as the kernel's core serves it: the
    // map's header (length, generation, counts), then the three self-IDs it counts.
    const auto sent = kernel.SentRequests();
    ASSERT_EQ(sent.size(), 2u);
    // The header's three quadlets are read first, because its count gives the length of the second
    // read: 3 * 4 = 12 bytes, starting 12 bytes further on.
    const std::uint64_t offsets[] = {TOPOLOGY_MAP_ADDRESS, TOPOLOGY_MAP_ADDRESS + 12};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].path, kernel.PathOfNode(card, LOCAL_NODE));
        EXPECT_EQ(sent[i].tcode, TCODE_READ_BLOCK_REQUEST);
        EXPECT_EQ(sent[i].offset, offsets[i]);
        EXPECT_EQ(sent[i].length, 12u);
        EXPECT_EQ(sent[i].generation, GENERATION);
    }
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, TheLocalNodesIdentityAndNumberComeFromItsRomAndLatestBusReset)
{
    HANDLE handle = OpenCard();
    Bytes id = UniqueIdRequest();
    ASSERT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, id), ERROR_SUCCESS);
    // The low half of the EUI-64 comes first: 0xFE000001 at 12 and 0x00FACEFF at 16.
    EXPECT_EQ(Le32At(id, 12), static_cast<std::uint32_t>(LOCAL_EUI64));
    EXPECT_EQ(Le32At(id, 16), static_cast<std::uint32_t>(LOCAL_EUI64 >> 32));

    Bytes nodeId{0, 0};
    ASSERT_EQ(Send(handle, IOCTL_BUS_GET_LOCAL_NODE_ID, nodeId), ERROR_SUCCESS);
    // 0xFFC2, lowest byte first: bus number 0x3FF and node 2.
    EXPECT_EQ(nodeId, (Bytes{0xC2, 0xFF}));

    Bytes unknown = UniqueIdRequest();
    // Byte 4 selects the operation; 1 asks for the unique ID and 6 for the topology map, while 2
    // must be refused.
    unknown[4] = 2;
    EXPECT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, unknown), ERROR_INVALID_FUNCTION);
    // The operation is valid, but the answer reaches up to byte 20 and does not fit in 16.
    Bytes shortId(16, 0);
    shortId[4] = 1;
    EXPECT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, shortId), ERROR_INVALID_PARAMETER);
    // One byte less than the two a node ID takes.
    Bytes noRoom(1);
    EXPECT_EQ(Send(handle, IOCTL_BUS_GET_LOCAL_NODE_ID, noRoom), ERROR_INVALID_PARAMETER);
    CloseHandle(handle);
}

// One transfer to a node of a given speed (0 is S100, 2 is S400) and max_rec, with the lengths of
// the pieces it must be sent in; they add up to `length`.
struct PieceCase {
    const char* name;
    int speed;
    std::uint32_t maxRec;
    DWORD code;
    std::size_t length;
    std::vector<std::uint32_t> pieces;
};

// An upload block's 520 parameter bytes at S100, and what max_rec allows at S400.
TEST_F(FirewireRequestTest, TransfersLongerThanTheNodeTakesGoInPiecesInAddressOrder)
{
    // The smaller of two limits sets the piece: 512 bytes at S100, and 2^(max_rec + 1) from the
    // ROM, which is 1024 for 9 and 256 for 7. So 520 bytes become 512 + 8 in the first row and 256
    // + 256 + 8 in the fourth.
    const PieceCase cases[] = {
        {"520-byte write at S100", 0, 9, IOCTL_BUS_ASYNC_WRITE, 520, {512, 8}},
        {"516-byte write at S100", 0, 9, IOCTL_BUS_ASYNC_WRITE, 516, {512, 4}},
        {"1100-byte read at S100", 0, 9, IOCTL_BUS_ASYNC_READ, 1100, {512, 512, 76}},
        {"520-byte write at S400, max_rec 7", 2, 7, IOCTL_BUS_ASYNC_WRITE, 520, {256, 256, 8}},
        {"1024-byte write at S400", 2, 9, IOCTL_BUS_ASYNC_WRITE, 1024, {1024}},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        bus.RemoveNode(TARGET_NODE);
        bus.AddNode(ScriptedNode{TARGET_NODE, Rom(TARGET_EUI64, c.maxRec), c.speed});
        // Mapped anew for each row, since the writes of earlier rows changed the pattern.
        bus.MapMemory(TARGET_NODE, TARGET_MEMORY, Counting(TARGET_MEMORY_SIZE));
        // The scripted generation is not advanced, so the requests below can go on naming
        // GENERATION.
        kernel.BusReset(card);
        HANDLE handle = OpenCard();
        kernel.ClearSentRequests();
        const Bytes payload =
            c.code == IOCTL_BUS_ASYNC_WRITE ? Counting(c.length, 0x40) : Bytes(c.length);
        Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY + 16, GENERATION, payload);
        ASSERT_EQ(Send(handle, c.code, block), ERROR_SUCCESS);

        const auto sent = kernel.SentRequests();
        ASSERT_EQ(sent.size(), c.pieces.size());
        // Each piece must begin where the one before ended: the 1100-byte read goes to offsets 16,
        // 528 and 1040 of the target's memory.
        std::uint64_t offset = TARGET_MEMORY + 16;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].offset, offset);
            EXPECT_EQ(sent[i].length, c.pieces[i]);
            offset += c.pieces[i];
        }
        const Bytes memory = bus.Memory(TARGET_NODE, TARGET_MEMORY);
        const Bytes moved(memory.begin() + 16, memory.begin() + 16 + c.length);
        if (c.code == IOCTL_BUS_ASYNC_WRITE) {
            EXPECT_EQ(moved, payload);
        } else {
            // Leaves out the 36 bytes of header and the four after the payload, so that the joined
            // pieces are compared with the memory they came from.
            EXPECT_EQ(Bytes(block.begin() + 36, block.end() - 4), moved);
        }
        CloseHandle(handle);
    }
}

// The kernel sets a node's speed anew when it reads its ROM again after a bus reset
// (read_config_rom), and the ROM's max_rec may change with it: each bus reset event brings the
// limits of the transfers that follow it.
TEST_F(FirewireRequestTest, PayloadLimitsFollowEachBusReset)
{
    // The one handle stays open through both resets; opening another would read the limits afresh
    // and prove nothing about following them.
    HANDLE handle = OpenCard();
    const auto piecesOfA1024ByteWrite = [&] {
        kernel.ClearSentRequests();
        // Generation 0 keeps the same request valid after each reset.
        Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, 0, Counting(1024));
        EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_WRITE, block), ERROR_SUCCESS);
        std::vector<std::uint32_t> pieces;
        for (const auto& sent : kernel.SentRequests()) {
            pieces.push_back(sent.length);
        }
        return pieces;
    };
    // Puts the target back under the same number and EUI-64 with another speed and max_rec, then
    // announces the reset; the new generation is set first so that the event can carry it.
    const auto resetWith = [&](int speed, std::uint32_t maxRec, std::uint32_t generation) {
        bus.RemoveNode(TARGET_NODE);
        bus.AddNode(ScriptedNode{TARGET_NODE, Rom(TARGET_EUI64, maxRec), speed});
        bus.SetGeneration(generation);
        kernel.BusReset(card);
    };
    EXPECT_EQ(piecesOfA1024ByteWrite(), (std::vector<std::uint32_t>{1024}));
    resetWith(platform::testing::FAKE_SPEED_S100, 9, GENERATION + 1);
    EXPECT_EQ(piecesOfA1024ByteWrite(), (std::vector<std::uint32_t>{512, 512})) << "S100";
    // The speed is high again, so the 256 bytes of max_rec 7 are now the limit: 4 * 256 = 1024.
    resetWith(platform::testing::FAKE_SPEED_S400, 7, GENERATION + 2);
    EXPECT_EQ(piecesOfA1024ByteWrite(), (std::vector<std::uint32_t>{256, 256, 256, 256}))
        << "max_rec 7";
    CloseHandle(handle);
}

// Since ABI 6 the kernel answers with RESPONSE2 events (time stamps before the payload) whoever
// asks for it (complete_transaction); the backend asks for the ABI whose RESPONSE events it reads.
TEST_F(FirewireRequestTest, ResponsesComeInTheLayoutOfTheAbiTheBackendAsksFor)
{
    HANDLE handle = OpenCard();
    Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY + 8, 0, Bytes(4));
    ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_SUCCESS);
    EXPECT_EQ(Bytes(block.begin() + 36, block.begin() + 40), (Bytes{8, 9, 10, 11}));
    CloseHandle(handle);

    // A client of ABI 6 reads the payload from byte 32 of a RESPONSE2 event.
    constexpr std::uint32_t RESPONSE2 = 0x0B;
    // Opens the file on the fake kernel directly, past the backend, to act as a client of the
    // newer ABI. It has to be closed by hand, as the fixture counts open files at the end.
    const int fd = kernel.Open(kernel.PathOfNode(card, TARGET_NODE).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    fw_cdev_get_info info{};
    // The version a client names here decides the layout of the response events it gets later, so
    // this call precedes the request.
    info.version = platform::testing::FAKE_ABI_WITH_TIME_STAMPS;
    ASSERT_EQ(kernel.Ioctl(fd, FW_CDEV_IOC_GET_INFO, &info), 0);
    fw_cdev_send_request request{};
    request.tcode = TCODE_READ_QUADLET_REQUEST;
    request.length = 4;
    request.offset = TARGET_MEMORY + 8;
    request.generation = GENERATION;
    ASSERT_EQ(kernel.Ioctl(fd, FW_CDEV_IOC_SEND_REQUEST, &request), 0);
    Bytes event(64);
    // 32 bytes before the payload and 4 of payload.
    ASSERT_EQ(kernel.Read(fd, event.data(), event.size()), 36);
    EXPECT_EQ(Le32At(event, offsetof(fw_cdev_event_response, type)), RESPONSE2);
    // The buffer has 64 bytes, so end() - 28 is byte 36, the end of the payload.
    EXPECT_EQ(Bytes(event.begin() + 32, event.end() - 28), (Bytes{8, 9, 10, 11}));
    kernel.Close(fd);
}

TEST_F(FirewireRequestTest, APieceThatFailsEndsTheTransferWithItsStatus)
{
    bus.RemoveNode(TARGET_NODE);
    // Speed 0 limits a piece to 512 bytes, so the 1300 below would take three: 512, 512 and 276.
    bus.AddNode(ScriptedNode{TARGET_NODE, Rom(TARGET_EUI64), 0});
    kernel.BusReset(card);
    HANDLE handle = OpenCard();
    // An answer left at its defaults lets the first piece succeed; the busy one then meets the
    // second.
    FakeAnswer first;
    FakeAnswer second;
    second.rcode = RCODE_BUSY;
    bus.QueueAnswer(first);
    bus.QueueAnswer(second);
    Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION, Counting(1300));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_WRITE, block), ERROR_RETRY);
    EXPECT_EQ(kernel.SentRequests().size(), 2u) << "the third piece is not sent";
    CloseHandle(handle);
}

TEST_F(FirewireRequestTest, MalformedBuffersAndUnknownCodesAreRefusedBeforeAnythingIsSent)
{
    HANDLE handle = OpenCard();
    // One byte short of the 40 that even a request with an empty payload takes.
    Bytes tooShort(39, 0);
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, tooShort), ERROR_INVALID_PARAMETER);
    Bytes lengthBeyond = AsyncRequest(TARGET_NODE, TARGET_MEMORY, 0, Bytes(4));
    // The length field now claims 5 bytes in a block built for 4.
    lengthBeyond[20] = 5;
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, lengthBeyond), ERROR_INVALID_PARAMETER);
    Bytes mapBeyond = TopologyMapRequest();
    // Byte 22 is the third byte of the little-endian length at offset 20, so a 1 there adds
    // 0x10000.
    mapBeyond[22] = 0x01;  // 16140 + 64 KiB
    EXPECT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, mapBeyond), ERROR_INVALID_PARAMETER);
    Bytes any(8, 0);
    EXPECT_EQ(Send(handle, 0x222424, any), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(kernel.SentRequests().empty());
    CloseHandle(handle);
}

}  // namespace
}  // namespace firewire_test
