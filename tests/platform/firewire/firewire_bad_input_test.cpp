// Everything the kernel hands back is data from the bus: responses shorter or longer than
// asked, events cut short or of other requests, bus resets in the middle of a request, ROM
// copies whose length says more than the copy holds, maps that claim more than their CSR holds.
// Each ends with a clear status, and nothing beyond what was asked reaches the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <linux/firewire-cdev.h>
#include <vector>

#include "platform/win32/kernel.h"
#include "tests/platform/firewire/firewire_fixture.h"

namespace firewire_test {
namespace {

using platform::testing::FakeAnswer;
using platform::testing::ScriptedNode;

using FirewireBadInputTest = FirewireBackendTest;

// The size is separate from the event's type, so a caller can pass fewer bytes than the struct has
// and get an event cut short.
Bytes EventBytes(const void* event, std::size_t size)
{
    const auto* bytes = static_cast<const BYTE*>(event);
    return Bytes(bytes, bytes + size);
}

// Fields not set here stay zero.
Bytes BusResetEvent(std::uint32_t generation, std::uint32_t nodeId, std::uint32_t localNodeId)
{
    fw_cdev_event_bus_reset event{};
    event.type = FW_CDEV_EVENT_BUS_RESET;
    event.generation = generation;
    event.node_id = nodeId;
    event.local_node_id = localNodeId;
    return EventBytes(&event, sizeof event);
}

// The status also picks the buffer check: on success the data must be there, otherwise the block
// must be unchanged.
struct ResponseCase {
    const char* name;
    FakeAnswer answer;
    DWORD status;
};

// The claimed length and the bytes really sent are set apart, so they can disagree: WithLength(16,
// 4) claims 16 and carries 4.
FakeAnswer WithLength(std::uint32_t length, std::size_t dataBytes)
{
    FakeAnswer answer;
    answer.lengthField = length;
    answer.data = Counting(dataBytes, 0x90);
    return answer;
}

// The given events come ahead of the normal 16-byte response, or in place of it when noResponse is
// set. Stamping gives them the closure of the request under way, so they look like answers to it.
FakeAnswer WithRawEvents(std::vector<Bytes> events, bool noResponse)
{
    FakeAnswer answer;
    answer.eventsBefore = std::move(events);
    answer.stampClosure = true;
    answer.noResponse = noResponse;
    answer.data = Counting(16, 0x90);
    return answer;
}

TEST_F(FirewireBadInputTest, EachBadResponseEndsWithAClearStatusAndCopiesNothing)
{
    fw_cdev_event_response header{};
    header.type = FW_CDEV_EVENT_RESPONSE;
    header.length = 16;
    // Twelve bytes hold the closure and the type but end before the rcode and the length. Such an
    // event can't count as a response, so the request runs into its timeout.
    const Bytes cutHeader = EventBytes(&header, 12);
    // The header and 8 of the 16 payload bytes its length claims.
    Bytes cutPayload = EventBytes(&header, offsetof(fw_cdev_event_response, data));
    // The payload starts at the offset of data, not at sizeof, which can be larger because of
    // padding.
    cutPayload.resize(cutPayload.size() + 8, 0x90);
    // A length of 16 with 4 bytes behind it matches what was asked, so only a comparison with the
    // bytes received catches it. 0xFFFFFFF0 plus the 20 header bytes wraps to 4 in 32 bits, so a
    // sum that narrow would seem to fit.
    const ResponseCase cases[] = {
        {"shorter than asked", WithLength(12, 12), ERROR_GEN_FAILURE},
        {"longer than asked", WithLength(24, 24), ERROR_GEN_FAILURE},
        {"length beyond the event", WithLength(16, 4), ERROR_GEN_FAILURE},
        {"length far beyond any buffer", WithLength(0xFFFFFFF0, 4), ERROR_GEN_FAILURE},
        {"our response cut in its header", WithRawEvents({cutHeader}, true), ERROR_SEM_TIMEOUT},
        {"our response cut in its payload", WithRawEvents({cutPayload}, true), ERROR_GEN_FAILURE},
        {"an empty event first", WithRawEvents({Bytes{}}, false), ERROR_SUCCESS},
        {"another request's response first",
         [] {
             FakeAnswer answer = WithRawEvents({}, false);
             fw_cdev_event_response stale{};
             stale.closure = 0xDEAD;
             stale.type = FW_CDEV_EVENT_RESPONSE;
             stale.rcode = RCODE_COMPLETE;
             answer.eventsBefore.push_back(EventBytes(&stale, sizeof stale));
             // The stale response must keep its own closure; stamped, it would pass for the answer
             // to this request.
             answer.stampClosure = false;
             return answer;
         }(),
         ERROR_SUCCESS},
        {"an event of an unknown kind first", WithRawEvents({Bytes(64, 0x5A)}, false),
         ERROR_SUCCESS},
    };
    // All cases share one handle, so anything a bad answer leaves behind would upset the case
    // after it.
    HANDLE handle = OpenCard();
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        bus.QueueAnswer(c.answer);
        // The data area starts as 0xEE, so even a partial copy on failure shows up against the
        // saved block.
        Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION, Bytes(16, 0xEE));
        const Bytes before = block;
        const DWORD status = Send(handle, IOCTL_BUS_ASYNC_READ, block);
        EXPECT_EQ(status, c.status);
        if (status == ERROR_SUCCESS) {
            // The payload sits at offset 36 of the block, and the four bytes after its 16 come
            // back as zero.
            EXPECT_EQ(Bytes(block.begin() + 36, block.begin() + 52), Counting(16, 0x90));
            EXPECT_EQ(Bytes(block.begin() + 52, block.end()), Bytes(4, 0));
        } else {
            EXPECT_EQ(block, before) << "the caller's buffer stays as it was";
        }
    }
    CloseHandle(handle);
}

TEST_F(FirewireBadInputTest, ABusResetInTheMiddleOfARequestIsTakenInAndTheResponseDecides)
{
    HANDLE handle = OpenCard();
    // The bus resets while a read is under way, and the card becomes node 5; the read itself
    // completes.
    bus.SetGeneration(GENERATION + 1);
    bus.Renumber(LOCAL_NODE, 5);
    FakeAnswer answer;
    // The reset event reaches the file just ahead of the response. Until then the backend knows
    // only the old generation, which is why the read below still carries it.
    answer.resetFirst = true;
    answer.data = Counting(4, 0x10);
    bus.QueueAnswer(answer);
    Bytes block = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION, Bytes(4));
    ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_SUCCESS);
    EXPECT_EQ(Bytes(block.begin() + 36, block.begin() + 40), Counting(4, 0x10));

    // A bus reset event cut short tells nothing.
    FakeAnswer cut;
    // The first 20 bytes reach through the local node ID but stop before the generation. Taking
    // the fragment at its word would make the card node 9.
    const Bytes reset = BusResetEvent(99, 0xFFC9, 0xFFC9);
    cut.eventsBefore = {Bytes(reset.begin(), reset.begin() + 20)};
    cut.data = Counting(4);
    bus.QueueAnswer(cut);
    // Cleared so that the one request counted below is the next read.
    kernel.ClearSentRequests();
    // Generation 0 means the current one, so the request sent shows which generation the backend
    // holds: the one from the whole event, not 99.
    Bytes current = AsyncRequest(TARGET_NODE, TARGET_MEMORY, 0, Bytes(4));
    ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, current), ERROR_SUCCESS);
    ASSERT_EQ(kernel.SentRequests().size(), 1u);
    EXPECT_EQ(kernel.SentRequests()[0].generation, GENERATION + 1);

    Bytes nodeId(2);
    ASSERT_EQ(Send(handle, IOCTL_BUS_GET_LOCAL_NODE_ID, nodeId), ERROR_SUCCESS);
    // Node 5 on the local bus has the ID 0xFFC5, low byte first. 0xC9 here would mean the cut
    // event was believed.
    EXPECT_EQ(nodeId[0], 0xC5);
    CloseHandle(handle);
}

TEST_F(FirewireBadInputTest, ARomLongerThanItsCopyGivesTheIdentityFromTheCopyAlone)
{
    // The card's node is replaced and the bus reset before the card is opened, so the request
    // meets this ROM and not the fixture's.
    bus.RemoveNode(LOCAL_NODE);
    bus.AddNode(ScriptedNode{LOCAL_NODE, Rom(LOCAL_EUI64, 9, 256)}, true);
    kernel.BusReset(card);
    HANDLE handle = OpenCard();
    Bytes id = UniqueIdRequest();
    ASSERT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, id), ERROR_SUCCESS);
    // The identity comes back with its low half at 12 and its high half at 16.
    EXPECT_EQ(Le32At(id, 12), static_cast<std::uint32_t>(LOCAL_EUI64));
    EXPECT_EQ(Le32At(id, 16), static_cast<std::uint32_t>(LOCAL_EUI64 >> 32));
    EXPECT_EQ(Le32At(id, 20), 0u) << "nothing beyond the identity";
    CloseHandle(handle);
}

TEST_F(FirewireBadInputTest, ALocalRomWithoutAnIdentityAnswersAnUnmappedAddress)
{
    // The identity lies in the fourth and fifth quadlets. The first ROM ends before them; the
    // second is long enough, but its first byte announces no such block.
    const std::vector<std::vector<std::uint32_t>> roms = {
        {0x04040000, 0x31333934},           // cut after two quadlets
        {0x01000000, 0x31333934, 0, 0, 0},  // a minimal ROM's first byte
    };
    for (const auto& rom : roms) {
        bus.RemoveNode(LOCAL_NODE);
        bus.AddNode(ScriptedNode{LOCAL_NODE, rom, 2, true, LOCAL_EUI64}, true);
        kernel.BusReset(card);
        HANDLE handle = OpenCard();
        Bytes id = UniqueIdRequest();
        const Bytes before = id;
        EXPECT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, id), ERROR_INVALID_ADDRESS);
        // A failed request leaves the caller's block as it was.
        EXPECT_EQ(id, before);
        CloseHandle(handle);
    }
}

TEST_F(FirewireBadInputTest, AMapClaimingMoreSelfIdsThanItsCsrHoldsIsCutAtTheCsr)
{
    // 300 continuation packets more: the CSR's 1 KiB holds 253 self-IDs after the header.
    bus.AppendSelfIds(std::vector<std::uint32_t>(300, 0x80FF0000));
    kernel.BusReset(card);
    HANDLE handle = OpenCard();
    Bytes block = TopologyMapRequest();
    ASSERT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, block), ERROR_SUCCESS);
    const std::size_t data = 24;
    // The map starts at 24 in the block, with the node count at +8, the self-ID count at +10 and
    // the self-IDs from +12. Continuation packets add self-IDs but no nodes, so the count stays 3.
    EXPECT_EQ(Le16At(block, data + 8), 3u);
    EXPECT_EQ(Le16At(block, data + 10), 253u);
    // Self-ID n is at +12 + 4n, so 252 is the last of 253. Its bytes come high one first, as
    // 0x80FF0000 shows.
    EXPECT_EQ(block[data + 12 + 4 * 252], 0x80);
    EXPECT_EQ(block[data + 12 + 4 * 252 + 1], 0xFF);
    EXPECT_TRUE(std::all_of(block.begin() + data + 12 + 4 * 253, block.end(),
                            [](BYTE b) { return b == 0; }));

    // A buffer shorter than the map takes what fits and nothing more.
    Bytes small = TopologyMapRequest();
    // Bytes 20 and 21 are the room for the map, low byte first. 14 bytes take the 12 before the
    // self-IDs and half of the first one.
    small[20] = 14;
    small[21] = 0;
    ASSERT_EQ(Send(handle, IOCTL_BUS_LOCAL_REQUEST, small), ERROR_SUCCESS);
    // The count still describes the whole map and not the part that fitted, so a caller can't use
    // it to tell how much was copied.
    EXPECT_EQ(Le16At(small, data + 10), 253u);
    EXPECT_EQ(small[data + 12], 0x80);
    EXPECT_EQ(small[data + 13], 0x7F);
    EXPECT_TRUE(std::all_of(small.begin() + data + 14, small.end(), [](BYTE b) { return b == 0; }));
    CloseHandle(handle);
}

}  // namespace
}  // namespace firewire_test
