// Driver requests and the quadlet transport, against a fake driver that records every byte.
#include <gtest/gtest.h>

#include "bus/bus_requests.h"
#include "platform/win32/testing/fake_driver.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/support/hex_bytes.h"

namespace {

using platform::testing::FakeRequest;
using test::Hex;
using test::WithZeros;

constexpr GUID ADAPTER_CLASS = {
    0x1EE622A9, 0x0025, 0x4619, {0xAF, 0xCB, 0xC4, 0x22, 0xB9, 0x4B, 0xE2, 0xDD}};
// Status 121 is ERROR_SEM_TIMEOUT; the trace prints statuses in decimal.
const std::string WRITE_TIMEOUT_LINE = "ERROR:AsyncWrite:sts=121\n";

// A whole AsyncRequest buffer as a driver answers a read: zeros around the payload.
std::vector<BYTE> AsyncReply(const std::vector<BYTE>& payload)
{
    // For one quadlet this makes 36 header bytes, 4 of payload and 4 trailing zeros, 44 in all,
    // the same size as the request. The length matters, because a read whose reply has another
    // size counts as failed.
    std::vector<BYTE> reply(AsyncRequest::PAYLOAD, 0);
    reply.insert(reply.end(), payload.begin(), payload.end());
    return WithZeros(reply, 4);
}

// One adapter on a fake driver, the current node 2 on the local bus in generation 7, a manual
// clock and the captured debugger output.
class BusRequestTest : public testing::Test {
protected:
    BusRequestTest()
    {
        platform::testing::SetClockHooks(&clock);
        platform::testing::SetDebugOutputHook(
            [this](const std::string& line) { trace.push_back(line); });
        // The current node is a global that the transport reads for its destination and
        // generation, so it is set anew for each test and nothing carries over from the one
        // before.
        g_CurrentNode = NodeRecord{};
        g_CurrentNode.BusID = LOCAL_BUS_ID;
        g_CurrentNode.NodeID = 2;
        g_CurrentNode.Gene = 7;
        handle = OpenAdapter(driver.DevicePath().c_str());
    }
    ~BusRequestTest() override
    {
        // The hooks point at this fixture and its clock, so they are taken out before the members
        // are destroyed.
        CloseHandle(handle);
        platform::testing::SetDebugOutputHook(nullptr);
        platform::testing::SetClockHooks(nullptr);
    }

    // Answers every request by filling its payload with 00 01 02 ...
    void AnswerReadsWithCountingBytes()
    {
        driver.SetHandler([](DWORD, std::vector<BYTE>& buffer) {
            // The bound leaves the four bytes after the payload as they were. With 184 payload
            // bytes the counter stays below 256, so every byte value differs.
            for (std::size_t i = AsyncRequest::PAYLOAD; i + 4 < buffer.size(); ++i) {
                buffer[i] = static_cast<BYTE>(i - AsyncRequest::PAYLOAD);
            }
            return ERROR_SUCCESS;
        });
    }

    platform::testing::FakeDriver driver{ADAPTER_CLASS};
    platform::testing::ManualClock clock;
    std::vector<std::string> trace;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// --- Byte layouts ---------------------------------------------------------------------------

TEST_F(BusRequestTest, WriteOfOneQuadletSendsThe44ByteBlock)
{
    driver.QueueReply(ERROR_SUCCESS);
    const DWORD value = 1;
    // Header fields are little-endian and the payload is big-endian. Node 2 on the local bus is
    // 0xFFC2 and appears as C2FF, the address 0xE0100004 as 040010E0, generation 7 as 07000000,
    // but the value 1 as 00000001. With 36 bytes of header and 4 trailing zeros the block is 44
    // bytes long.
    EXPECT_TRUE(WriteQuadlets(handle, 1, &value, 0xFFFF, 0xE0100004));
    EXPECT_EQ(driver.Requests(),
              (std::vector<FakeRequest>{
                  {IOCTL_BUS_ASYNC_WRITE, Hex("00000000 01000000 C2FF 0000 FFFF 0000 040010E0 "
                                              "04000000 00020000 00000000 07000000 00000001 "
                                              "00000000")}}));
    EXPECT_TRUE(trace.empty());
}

// The length field is 46 * 4 = 184, or B8, and the block 36 + 184 + 4 = 224 bytes. The last
// quadlet starts at payload byte 180, which is B4, hence 0xB4B5B6B7.
TEST_F(BusRequestTest, ReadOf46QuadletsSends224BytesAndTurnsBusOrderIntoHostValues)
{
    AnswerReadsWithCountingBytes();
    DWORD values[46] = {};
    EXPECT_TRUE(ReadQuadlets(handle, 46, values, 0xFFFF, 0xE0100030));

    // The payload is still zero here although the handler filled it: the driver records a request
    // as it was sent, before the reply is written.
    EXPECT_EQ(driver.Requests(),
              (std::vector<FakeRequest>{
                  {IOCTL_BUS_ASYNC_READ, WithZeros(Hex("00000000 01000000 C2FF 0000 FFFF 0000 "
                                                       "300010E0 B8000000 00020000 00000000 "
                                                       "07000000"),
                                                   184 + 4)}}));
    EXPECT_EQ(values[0], 0x00010203u);
    EXPECT_EQ(values[1], 0x04050607u);
    EXPECT_EQ(values[45], 0xB4B5B6B7u);
}

TEST_F(BusRequestTest, WriteQuadletsPutsTheMostSignificantByteFirst)
{
    driver.QueueReply(ERROR_SUCCESS);
    const DWORD values[2] = {0x0A1B2C3D, 0x80000001};
    EXPECT_TRUE(WriteQuadlets(handle, 2, values, 0xFFFF, 0xE010002C));
    ASSERT_EQ(driver.Requests().size(), 1u);
    const std::vector<BYTE> bytes = driver.Requests()[0].bytes;
    // Skips the 36 header bytes; what remains is the payload and the four trailing zeros.
    EXPECT_EQ(std::vector<BYTE>(bytes.begin() + 36, bytes.end()),
              Hex("0A1B2C3D 80000001 00000000"));
}

// The length is neither rounded up to a full quadlet nor are the bytes swapped: 36 + 3 + 4 = 43.
TEST_F(BusRequestTest, WriteOfThreeBytesSendsThemUnchangedIn43Bytes)
{
    driver.QueueReply(ERROR_SUCCESS);
    const BYTE bytes[3] = {0xC4, 0xB7, 0x00};
    EXPECT_TRUE(WriteBytes(handle, 3, bytes, 0xFFC0, 0x00000060));
    EXPECT_EQ(driver.Requests(),
              (std::vector<FakeRequest>{
                  {IOCTL_BUS_ASYNC_WRITE, Hex("00000000 01000000 C2FF 0000 C0FF 0000 60000000 "
                                              "03000000 00020000 00000000 07000000 C4B700 "
                                              "00000000")}}));
}

// A count of zero is still sent to the driver, as a bare header with four trailing bytes, and the
// null data pointer is accepted because there is nothing to copy.
TEST_F(BusRequestTest, ZeroLengthTransfersSendThe40ByteBlock)
{
    // One handler answers all three requests, so no reply has to be queued for each.
    driver.SetHandler([](DWORD, std::vector<BYTE>&) { return ERROR_SUCCESS; });
    const std::vector<BYTE> header =
        Hex("00000000 01000000 C2FF 0000 FFFF 0000 040010E0 "
            "00000000 00020000 00000000 07000000 00000000");
    EXPECT_TRUE(ReadQuadlets(handle, 0, nullptr, 0xFFFF, 0xE0100004));
    EXPECT_TRUE(WriteQuadlets(handle, 0, nullptr, 0xFFFF, 0xE0100004));
    EXPECT_TRUE(WriteBytes(handle, 0, nullptr, 0xFFFF, 0xE0100004));
    EXPECT_EQ(driver.Requests(), (std::vector<FakeRequest>{{IOCTL_BUS_ASYNC_READ, header},
                                                           {IOCTL_BUS_ASYNC_WRITE, header},
                                                           {IOCTL_BUS_ASYNC_WRITE, header}}));
}

TEST_F(BusRequestTest, FillAsyncRequestWritesOnlyItsFieldsAndKeepsSixNodeBits)
{
    // The 0xEE filling shows which bytes are left alone: the two after the destination, the two
    // after the high address part, and the last four.
    std::vector<BYTE> block(40, 0xEE);
    // Node 0x47 is cut to its low six bits, 7, and joined to bus 0x155 shifted up by six: 0x5540 |
    // 7 = 0x5547, stored as 47 55.
    FillAsyncRequest(block.data(), 0x47, 0x155, 0x1234, 0x89ABCDEF, 0x01020304, false, 0xA0B0C0D0);
    EXPECT_EQ(block, Hex("00000000 00000000 4755 EEEE 3412 EEEE EFCDAB89 04030201 00020000 "
                         "00000000 D0C0B0A0 EEEEEEEE"));
}

TEST_F(BusRequestTest, LocalNodeNumberIsTheLowSixBitsOfTheFirstReplyByte)
{
    // The reply C2 FF is 0xFFC2; the low six bits of C2 are 2, and the rest is the bus number.
    driver.QueueReply(ERROR_SUCCESS, {0xC2, 0xFF});
    WORD node = 0;
    EXPECT_EQ(GetLocalNodeNumber(handle, &node), ERROR_SUCCESS);
    EXPECT_EQ(node, 2);
    EXPECT_EQ(driver.Requests(),
              (std::vector<FakeRequest>{{IOCTL_BUS_GET_LOCAL_NODE_ID, {0x00, 0x00}}}));

    // node still holds 2 from the first call, so this also shows that a failure overwrites the old
    // number and does not leave it standing.
    driver.QueueReply(ERROR_GEN_FAILURE);
    EXPECT_EQ(GetLocalNodeNumber(handle, &node), ERROR_GEN_FAILURE);
    EXPECT_EQ(node, NO_NODE_NUMBER);
}

TEST_F(BusRequestTest, LocalUniqueIdTakesTheLowHalfFromOffset12AndTheHighFrom16)
{
    // Both halves are little-endian: 605F4E3D at offset 12 is 0x3D4E5F60, and 2C1B0A00 at offset
    // 16 is 0x000A1B2C.
    driver.QueueReply(ERROR_SUCCESS, Hex("00000000 01000000 00000000 605F4E3D 2C1B0A00 "
                                         "00000000"));
    ULONGLONG id = 0;
    EXPECT_EQ(GetLocalUniqueID(handle, &id), ERROR_SUCCESS);
    EXPECT_EQ(id, 0x000A1B2C3D4E5F60u);
    EXPECT_EQ(driver.Requests(),
              (std::vector<FakeRequest>{
                  {IOCTL_BUS_LOCAL_REQUEST, Hex("00000000 01000000 00000000 00000000 "
                                                "00000000 00000000")}}));

    // Unlike the node number, the ID keeps its earlier value when the request fails, so a caller
    // must go by the status.
    driver.QueueReply(ERROR_SEM_TIMEOUT);
    EXPECT_EQ(GetLocalUniqueID(handle, &id), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(id, 0x000A1B2C3D4E5F60u) << "no ID on failure";
}

// The size 16140 is 0x3F0C, stored as 0C3F0000. The field 1C3F0000 is 0x3F1C, 16 more. The whole
// request is 24 header bytes, the data and 8 trailing bytes.
TEST_F(BusRequestTest, TopologyMapRequestAsksFor16140BytesAt0xFFFFF0001000)
{
    driver.SetHandler([](DWORD, std::vector<BYTE>& buffer) {
        buffer[LocalRequest::READ_DATA + TopologyMap::GENERATION] = 0x2A;
        return ERROR_SUCCESS;
    });
    std::vector<BYTE> buffer(TOPOLOGY_MAP_BUFFER_SIZE, 0);
    EXPECT_EQ(ReadTopologyMap(handle, buffer.data()), ERROR_SUCCESS);

    EXPECT_EQ(driver.Requests(),
              (std::vector<FakeRequest>{
                  {IOCTL_BUS_LOCAL_REQUEST,
                   WithZeros(Hex("00000000 06000000 1C3F0000 FFFF 0000 001000F0 0C3F0000"),
                             16140 + 8)}}));
    EXPECT_EQ(buffer[24 + 4], 0x2A) << "the reply lands in the caller's buffer";
}

TEST_F(BusRequestTest, RemoteUniqueIdReadsHighThenLowHalfWithGenerationZero)
{
    // Replies are handed out in the order they are queued, so the high half must come first, to
    // match the read at 0xF000040C before the one at 0xF0000410.
    driver.QueueReply(ERROR_SUCCESS, AsyncReply(Hex("000A1B2C")));
    driver.QueueReply(ERROR_SUCCESS, AsyncReply(Hex("3D4E5F60")));
    ULONGLONG id = 0;
    EXPECT_EQ(ReadUniqueID(handle, 5, LOCAL_BUS_ID, &id), ERROR_SUCCESS);
    EXPECT_EQ(id, 0x000A1B2C3D4E5F60u);
    // The generation field is 0 in both reads although the current node has generation 7: this
    // call takes its node and bus from its arguments and does not use the current node.
    EXPECT_EQ(driver.Requests(),
              (std::vector<FakeRequest>{
                  {IOCTL_BUS_ASYNC_READ, Hex("00000000 01000000 C5FF 0000 FFFF 0000 0C0400F0 "
                                             "04000000 00020000 00000000 00000000 00000000 "
                                             "00000000")},
                  {IOCTL_BUS_ASYNC_READ, Hex("00000000 01000000 C5FF 0000 FFFF 0000 100400F0 "
                                             "04000000 00020000 00000000 00000000 00000000 "
                                             "00000000")}}));
}

TEST_F(BusRequestTest, RemoteUniqueIdStopsAtAFailedFirstRead)
{
    driver.QueueReply(ERROR_SEM_TIMEOUT);
    // A recognisable value, so the check below proves that a failed read leaves the output alone.
    ULONGLONG id = 0x1234;
    EXPECT_EQ(ReadUniqueID(handle, 5, LOCAL_BUS_ID, &id), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(id, 0x1234u);
    EXPECT_EQ(driver.Requests().size(), 1u);
    EXPECT_TRUE(trace.empty()) << "requests leave no trace; only the transport does";
}

// --- Retries and trace lines ------------------------------------------------------------------

struct WriteRetryCase {
    const char* name;
    std::vector<DWORD> statuses;  // one per attempt, in order
    bool result;
    std::vector<std::string> lines;
    // Pauses fall between attempts and none follows the last, so six attempts sleep five times 100
    // ms, which is 500.
    unsigned sleptMs;
    // GoogleTest finds this by argument lookup and prints the case's name in place of its raw
    // bytes.
    friend void PrintTo(const WriteRetryCase& c, std::ostream* os) { *os << c.name; }
};

class WriteRetry : public BusRequestTest, public testing::WithParamInterface<WriteRetryCase> {};

// 121: no answer, the write may have arrived; 1237: refused before the node carried it out.
TEST_P(WriteRetry, RetriesOnlyOnNoAnswerOrRefusedUnsentUpToSixAttempts100MsApart)
{
    const auto& c = GetParam();
    for (DWORD status : c.statuses) {
        driver.QueueReply(status);
    }
    driver.QueueReply(ERROR_SUCCESS);  // never reached: would betray one attempt too many
    const DWORD value = 0x11223344;
    EXPECT_EQ(WriteQuadlets(handle, 1, &value, 0xFFFF, 0xE0100004), c.result);
    const auto requests = driver.Requests();
    // One request for each listed status: fewer would mean that the write gave up early, more that
    // it tried again when it should have stopped.
    EXPECT_EQ(requests.size(), c.statuses.size());
    for (const auto& request : requests) {
        EXPECT_EQ(request, requests.front()) << "every attempt sends the same block";
    }
    EXPECT_EQ(trace, c.lines);
    EXPECT_EQ(clock.TotalSlept(), c.sleptMs);
    // Checked besides the total, so that one long pause cannot pass for several of 100 ms.
    EXPECT_EQ(clock.SleepCount(), c.sleptMs / 100);
}

// Statuses 121 and 1237 draw on the same six attempts, as the mixed case shows. Any other status
// ends the write at once, even 170 (ERROR_BUSY), and also when it follows a timeout. Every failed
// attempt leaves one trace line, so a write that succeeds in the end may still have left some.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRetry,
    testing::Values(
        WriteRetryCase{"FirstAttemptSucceeds", {0}, true, {}, 0},
        WriteRetryCase{"TimeoutThenSuccess", {121, 0}, true, {WRITE_TIMEOUT_LINE}, 100},
        WriteRetryCase{"SixTimeouts",
                       {121, 121, 121, 121, 121, 121},
                       false,
                       std::vector<std::string>(6, WRITE_TIMEOUT_LINE),
                       500},
        WriteRetryCase{"FiveTimeoutsThenSuccess",
                       {121, 121, 121, 121, 121, 0},
                       true,
                       std::vector<std::string>(5, WRITE_TIMEOUT_LINE),
                       500},
        WriteRetryCase{
            "RefusedUnsentThenSuccess", {1237, 0}, true, {"ERROR:AsyncWrite:sts=1237\n"}, 100},
        WriteRetryCase{
            "SixMixedNoAnswerAndRefusedUnsent",
            {1237, 121, 1237, 121, 121, 1237},
            false,
            {"ERROR:AsyncWrite:sts=1237\n", WRITE_TIMEOUT_LINE, "ERROR:AsyncWrite:sts=1237\n",
             WRITE_TIMEOUT_LINE, WRITE_TIMEOUT_LINE, "ERROR:AsyncWrite:sts=1237\n"},
            500},
        WriteRetryCase{"OtherStatusEndsAtOnce", {31}, false, {"ERROR:AsyncWrite:sts=31\n"}, 0},
        WriteRetryCase{"BusyDeviceEndsAtOnce", {170}, false, {"ERROR:AsyncWrite:sts=170\n"}, 0},
        WriteRetryCase{"TimeoutThenOtherStatus",
                       {121, 5},
                       false,
                       {WRITE_TIMEOUT_LINE, "ERROR:AsyncWrite:sts=5\n"},
                       100}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(BusRequestTest, WriteBytesRetriesLikeWriteQuadlets)
{
    for (int i = 0; i < 6; ++i) {
        driver.QueueReply(ERROR_SEM_TIMEOUT);
    }
    const BYTE bytes[2] = {1, 2};
    EXPECT_FALSE(WriteBytes(handle, 2, bytes, 0xFFFF, 0xE0000060));
    EXPECT_EQ(driver.Requests().size(), 6u);
    EXPECT_EQ(trace, std::vector<std::string>(6, WRITE_TIMEOUT_LINE));
    EXPECT_EQ(clock.TotalSlept(), 500u);
}

// The one attempt of a write that must not be carried out twice: its status, never a retry.
TEST_F(BusRequestTest, WriteOnceMakesOneAttemptAndHandsBackItsStatus)
{
    for (DWORD status : {ERROR_SEM_TIMEOUT, ERROR_RETRY, ERROR_SUCCESS}) {
        SCOPED_TRACE(status);
        // The driver keeps its record from one status to the next, so it is emptied for the count
        // of one to hold.
        driver.ClearRequests();
        trace.clear();
        driver.QueueReply(status);  // a second attempt would find no reply queued
        const DWORD value = 0x80000001;
        EXPECT_EQ(WriteQuadletsOnce(handle, 1, &value, 0xFFFF, 0xE0100004), status);
        ASSERT_EQ(driver.Requests().size(), 1u);
        // The first payload byte is the most significant one of 0x80000001, so the single attempt
        // uses the same byte order as the retried writes.
        EXPECT_EQ(driver.Requests()[0].bytes[AsyncRequest::PAYLOAD], 0x80);
        EXPECT_EQ(trace.size(), status == ERROR_SUCCESS ? 0u : 1u);
    }
    EXPECT_EQ(clock.SleepCount(), 0u);
}

// The first attempt already changes the global node to 9 and its generation to 8. All six requests
// must still go to node 2 in generation 7, so the block is built once, before the first attempt.
// Building it anew each time would send the later attempts to another node.
TEST_F(BusRequestTest, WriteAddressesTheNodeAndGenerationOfItsStartOnEveryAttempt)
{
    driver.SetHandler([](DWORD, std::vector<BYTE>&) {
        g_CurrentNode.NodeID = 9;  // a change during the call does not reach later attempts
        g_CurrentNode.Gene = 8;
        return ERROR_SEM_TIMEOUT;
    });
    const DWORD value = 1;
    EXPECT_FALSE(WriteQuadlets(handle, 1, &value, 0xFFFF, 0xE0100004));
    const auto requests = driver.Requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests.back(), requests.front());
    EXPECT_EQ(requests.back().bytes[AsyncRequest::DESTINATION_ID], 0xC2);
    EXPECT_EQ(requests.back().bytes[AsyncRequest::GENERATION], 7);
}

// A read can fail in two ways: the driver reports an error, or it reports success with a reply of
// the wrong size.
struct ReadFailureCase {
    const char* name;
    DWORD driverStatus;
    std::vector<BYTE> reply;  // with status 0: a malformed reply
    std::string line;
    friend void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }
};

class ReadFailure : public BusRequestTest, public testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailure, OneAttemptOneTraceLineAndTheArrayUntouched)
{
    const auto& c = GetParam();
    driver.QueueReply(c.driverStatus, c.reply);
    // This spare success would let a second attempt pass, so a retry would show in the result as
    // well as in the request count.
    driver.QueueReply(ERROR_SUCCESS);
    // Two different marks, so a partial or swapped copy into the array would be noticed.
    DWORD values[2] = {0xAAAAAAAA, 0xBBBBBBBB};
    EXPECT_FALSE(ReadQuadlets(handle, 2, values, 0xFFFF, 0xE0100008));
    EXPECT_EQ(values[0], 0xAAAAAAAAu);
    EXPECT_EQ(values[1], 0xBBBBBBBBu);
    EXPECT_EQ(driver.Requests().size(), 1u);
    EXPECT_EQ(trace, std::vector<std::string>{c.line});
    EXPECT_EQ(clock.SleepCount(), 0u);
}

// Reads are not retried even on 121 and 1237, which a write does retry. For two quadlets the right
// reply is 36 + 8 + 4 = 48 bytes; 47 and 49 are both turned into status 31 (ERROR_GEN_FAILURE),
// although the driver reported success.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFailure,
    testing::Values(
        ReadFailureCase{
            "SemaphoreTimeoutIsNotRetried", ERROR_SEM_TIMEOUT, {}, "ERROR:AsyncRead:sts=121\n"},
        ReadFailureCase{"RefusedUnsentIsNotRetried", ERROR_RETRY, {}, "ERROR:AsyncRead:sts=1237\n"},
        ReadFailureCase{"ShortReplyIsAFailure", ERROR_SUCCESS, std::vector<BYTE>(47, 0x55),
                        "ERROR:AsyncRead:sts=31\n"},
        ReadFailureCase{"OversizedReplyIsAFailure", ERROR_SUCCESS, std::vector<BYTE>(49, 0x55),
                        "ERROR:AsyncRead:sts=31\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- Limits -------------------------------------------------------------------------------------

TEST_F(BusRequestTest, WriteLargerThanARequestMayCarryFailsWithoutReachingTheDriver)
{
    std::vector<BYTE> bytes(1u << 20, 0x5A);  // 1 MiB payload: 1 MiB + 40 bytes of request
    EXPECT_FALSE(WriteBytes(handle, static_cast<DWORD>(bytes.size()), bytes.data(), 0xFFFF, 0));
    EXPECT_TRUE(driver.Requests().empty());
    // The refusal is traced as status 87, ERROR_INVALID_PARAMETER. It is not one of the retried
    // statuses, so there is one line and no pause.
    EXPECT_EQ(trace, std::vector<std::string>{"ERROR:AsyncWrite:sts=87\n"});
    EXPECT_EQ(clock.SleepCount(), 0u);
}

// 0x40000000 quadlets are 2^32 bytes, which wraps to 0 in 32 bits. 0x3FFFFFFF quadlets are
// 0xFFFFFFFC bytes, which still fits, but adding the 40 bytes around the payload wraps to 36. Both
// counts must be refused before a buffer is sized or the single value is read past its end. Unlike
// the oversized write above, this leaves no trace line.
TEST_F(BusRequestTest, CountWhoseLengthOverflows32BitsFailsWithoutAnything)
{
    DWORD value = 0;
    EXPECT_FALSE(WriteQuadlets(handle, 0x40000000, &value, 0xFFFF, 0));
    EXPECT_FALSE(ReadQuadlets(handle, 0x3FFFFFFF, &value, 0xFFFF, 0));
    EXPECT_TRUE(driver.Requests().empty());
    EXPECT_TRUE(trace.empty());
}

}  // namespace
