// The loader client against the fake device: parameter blocks and the command sequence on
// the wire, busy, device errors, time-outs and the stop cell on a manual clock, bus failures,
// and the look-up of the image "dice".
#include <gtest/gtest.h>

#include <functional>

#include "device/fw_loader.h"
#include "tests/device/device_fixture.h"

namespace {

using fake::Csr;
using Ops = std::vector<std::string>;

// Copies a descriptor's quadlets into a vector, so that EXPECT_EQ compares two descriptors by
// content and prints the quadlets that differ.
std::vector<DWORD> QuadletsOf(const ImageDescriptor& d)
{
    return std::vector<DWORD>(d.quadlets, d.quadlets + IMAGE_DESCRIPTOR_QUADLETS);
}

// Put into status and sum before a call. It differs from 0 and from the error statuses used here,
// so finding it afterwards shows that the loader left the output alone.
constexpr DWORD UNTOUCHED = 0xDEADBEEF;

// The transactions of one command after its parameter block: busy check, start, one poll
// that finds the command done, the status.
Ops CommandOps(const std::string& opcodeQuadlet)
{
    // The quadlet is the opcode with the execute bit set, "80000001" for a delete. The list holds
    // for a command that ends at its first poll; with more polls or a stop cell set, the register
    // reads differ in number.
    return {"R FFFF.E0100004 4", "W FFFF.E0100004 " + opcodeQuadlet, "R FFFF.E0100004 4",
            "R FFFF.E0100008 4"};
}

// Joins the lists in the order given, so that an expected sequence can be written as block,
// command, result.
Ops Concat(std::initializer_list<Ops> parts)
{
    Ops all;
    for (const Ops& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Gives each test a loader client on the fixture's bus handle, with the fixture's device as its
// target.
class LoaderTest : public fake::DeviceFixture {
protected:
    LoaderTest()
    {
        loader.SetHandle(handle);
        // Several tests compare the whole transaction list or its front, so recording has to start
        // after the set-up.
        device.ClearOps();
    }

    CFwLoader loader;
};

// --- Parameter blocks and the command sequence ------------------------------------------------

struct BlockCase {
    // One loader call and the complete list of transactions it must cause, the parameter block
    // included.
    const char* name;
    std::function<int(CFwLoader&, DWORD&)> run;
    Ops ops;
};

// The cases share one device and run in order. The descriptor read comes first, while all four
// images are present, as index 3 exists only with four of them.
TEST_F(LoaderTest, EachCommandWritesItsBlockThenRunsTheCommandSequence)
{
    // Four descriptors, and an image of each name the deletes below name: the device refuses to
    // delete one it does not hold.
    device.SetImages({fake::FakeDevice::Descriptor("dice", 0, 0),
                      fake::FakeDevice::Descriptor("", 0, 0),
                      fake::FakeDevice::Descriptor("abcdefghijklmno", 0, 0),
                      fake::FakeDevice::Descriptor("boot", 0, 0)});
    // The fields are offset, byte count and data. The count goes out unrounded while the data is
    // padded with zeros to whole quadlets: 5 bytes travel as count 5 and two quadlets, 04030201
    // and 00000005. The records are static so that the lambdas, which capture nothing, can use
    // them.
    static const UploadBlockRecord oneByte = {0x200, 1, {0xAB}};
    static const UploadBlockRecord fiveBytes = {0x10, 5, {0x01, 0x02, 0x03, 0x04, 0x05}};
    static const UploadBlockRecord noData = {0, 0, {}};
    // A name is packed with its first character in the lowest byte, so "dice" becomes 65636964. A
    // delete sends the name with its NUL, rounded up to quadlets: 5 bytes take two quadlets, the
    // empty name one, 15 characters four. A create sends a name field of four quadlets whatever
    // the length of the name.
    const BlockCase cases[] = {
        {"descriptor 3",
         [](CFwLoader& l, DWORD& s) {
             ImageDescriptor d;
             return l.ReadImageDescriptor(s, 3, &d);
         },
         Concat({{"W FFFF.E010002C 00000003"}, CommandOps("80000000"), {"R FFFF.E010002C 184"}})},
        {"delete dice", [](CFwLoader& l, DWORD& s) { return l.DeleteImage(s, "dice", nullptr); },
         Concat({{"W FFFF.E010002C 65636964 00000000"}, CommandOps("80000001")})},
        {"delete the empty name",
         [](CFwLoader& l, DWORD& s) { return l.DeleteImage(s, "", nullptr); },
         Concat({{"W FFFF.E010002C 00000000"}, CommandOps("80000001")})},
        {"delete a 15-character name",
         [](CFwLoader& l, DWORD& s) { return l.DeleteImage(s, "abcdefghijklmno", nullptr); },
         Concat({{"W FFFF.E010002C 64636261 68676665 6C6B6A69 006F6E6D"}, CommandOps("80000001")})},
        {"create dice",
         [](CFwLoader& l, DWORD& s) {
             return l.CreateImage(s, 0x1234, 0x00030000, 0x00030040, "dice", nullptr);
         },
         Concat({{"W FFFF.E010002C 00001234 00030000 00030040 65636964 00000000 00000000 00000000"},
                 CommandOps("80000002")})},
        {"create with a 15-character name",
         [](CFwLoader& l, DWORD& s) {
             // Fifteen characters and the NUL fill the 16-byte name field exactly; the zero top
             // byte of 006F6E6D is the NUL.
             return l.CreateImage(s, 1, 2, 3, "abcdefghijklmno", nullptr);
         },
         Concat({{"W FFFF.E010002C 00000001 00000002 00000003 64636261 68676665 6C6B6A69 006F6E6D"},
                 CommandOps("80000002")})},
        {"upload 1 byte", [](CFwLoader& l, DWORD& s) { return l.UploadBlock(s, oneByte); },
         Concat({{"W FFFF.E010002C 00000200 00000001 000000AB"}, CommandOps("80000003")})},
        {"upload 5 bytes", [](CFwLoader& l, DWORD& s) { return l.UploadBlock(s, fiveBytes); },
         Concat({{"W FFFF.E010002C 00000010 00000005 04030201 00000005"}, CommandOps("80000003")})},
        {"upload no data", [](CFwLoader& l, DWORD& s) { return l.UploadBlock(s, noData); },
         Concat({{"W FFFF.E010002C 00000000 00000000"}, CommandOps("80000003")})},
        {"upload sum",
         [](CFwLoader& l, DWORD& s) {
             DWORD sum = 0;
             // The length to sum goes out in the first parameter quadlet, and the sum is read back
             // from the same address.
             return l.ReadUploadSum(s, 0x10, &sum);
         },
         Concat({{"W FFFF.E010002C 00000010"}, CommandOps("80000004"), {"R FFFF.E010002C 4"}})},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        device.ClearOps();
        // Set anew for each case, so that a 0 left by the case before cannot pass for a status
        // that was read.
        DWORD status = UNTOUCHED;
        EXPECT_EQ(c.run(loader, status), LOADER_OK);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(device.OpStrings(), c.ops);
    }
}

TEST_F(LoaderTest, FullUploadBlockIs130QuadletsWithEveryGroupOfFourBytesReversed)
{
    // The largest block allowed: two header quadlets and 512 / 4 = 128 data quadlets make 130.
    UploadBlockRecord block{0x400, UPLOAD_BLOCK_MAX_DATA, {}};
    for (DWORD k = 0; k < UPLOAD_BLOCK_MAX_DATA; ++k) {
        // Neighbouring bytes differ, so a wrong order within a group shows: the first group 01 08
        // 0F 16 must appear on the wire as 16 0F 08 01. The cast lets the values wrap at 256.
        block.data[k] = static_cast<BYTE>(k * 7 + 1);
    }
    DWORD status = UNTOUCHED;
    ASSERT_EQ(loader.UploadBlock(status, block), LOADER_OK);

    // The header as bytes on the wire, most significant first: offset 0x400, then length 0x200.
    std::vector<BYTE> expected = {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00};
    for (DWORD k = 0; k < UPLOAD_BLOCK_MAX_DATA; k += 4) {
        expected.insert(expected.end(),
                        {block.data[k + 3], block.data[k + 2], block.data[k + 1], block.data[k]});
    }
    // The parameter block is the first transaction of a command, and the fixture has cleared what
    // came before it.
    const fake::BusOp write = device.Ops().front();
    EXPECT_EQ(write.kind, fake::BusOp::Write);
    EXPECT_EQ(write.address, Csr(LOADER_REG_PARAMS));
    EXPECT_EQ(write.data, expected);    // 520 bytes: 130 quadlets in one write
    std::vector<BYTE> image(0x400, 0);  // the device keeps the data at the block's offset
    // The data is expected in its original order here: the device undoes the reversal within each
    // quadlet, so only the wire format has the bytes swapped.
    image.insert(image.end(), block.data, block.data + UPLOAD_BLOCK_MAX_DATA);
    EXPECT_EQ(device.UploadedBytes(), image);
}

TEST_F(LoaderTest, ResultsAreReadFromTheParameterArea)
{
    ImageDescriptor stored = fake::FakeDevice::Descriptor("dice", 1, 5);
    // Gives each remaining quadlet its own value, 0x0D0D0D0D for quadlet 13, so that a quadlet
    // dropped or out of place is noticed. Quadlets 0 to 12 stay as the builder made them, for the
    // name and version checks below.
    for (std::size_t q = 13; q < IMAGE_DESCRIPTOR_QUADLETS; ++q) {
        stored.quadlets[q] = static_cast<DWORD>(0x01010101u * q);  // kept as read
    }
    device.SetImages({stored});
    ImageDescriptor read;
    DWORD status = UNTOUCHED;
    ASSERT_EQ(loader.ReadImageDescriptor(status, 0, &read), LOADER_OK);
    EXPECT_EQ(QuadletsOf(read), QuadletsOf(stored));
    // The four bytes of a filled quadlet are equal and say nothing about byte order; the name
    // does, with 'd' in the lowest byte.
    EXPECT_EQ(read.quadlets[0], 0x65636964u);
    EXPECT_EQ(read.Major(), 1);
    EXPECT_EQ(read.Minor(), 5);

    // 0xF0 + 0x0F + 0x01 = 0x100, one more than a byte holds, so the sum has to be kept in more
    // than 8 bits.
    const UploadBlockRecord block = {0, 3, {0xF0, 0x0F, 0x01}};
    ASSERT_EQ(loader.UploadBlock(status, block), LOADER_OK);
    DWORD sum = UNTOUCHED;
    ASSERT_EQ(loader.ReadUploadSum(status, 3, &sum), LOADER_OK);
    EXPECT_EQ(sum, 0x100u);
}

// Sixteen characters and a NUL need 17 bytes, one more than the name field has. A null name gets
// the same result code. The check comes before the first bus transfer, so the status keeps its old
// value.
TEST_F(LoaderTest, NameOver15CharactersOrMissingIsRefusedBeforeAnythingIsWritten)
{
    DWORD status = UNTOUCHED;
    EXPECT_EQ(loader.DeleteImage(status, "abcdefghijklmnop", nullptr), LOADER_NAME_TOO_LONG);
    EXPECT_EQ(loader.CreateImage(status, 1, 2, 3, "abcdefghijklmnop", nullptr),
              LOADER_NAME_TOO_LONG);
    EXPECT_EQ(loader.DeleteImage(status, nullptr, nullptr), LOADER_NAME_TOO_LONG);
    EXPECT_EQ(loader.CreateImage(status, 1, 2, 3, nullptr, nullptr), LOADER_NAME_TOO_LONG);
    EXPECT_EQ(status, UNTOUCHED);
    EXPECT_TRUE(device.Ops().empty());
}

TEST_F(LoaderTest, UploadBlockLongerThan512BytesIsRefusedWithoutWriting)
{
    // 513 is the first length over the limit.
    UploadBlockRecord block{0, UPLOAD_BLOCK_MAX_DATA + 1, {}};
    DWORD status = UNTOUCHED;
    EXPECT_EQ(loader.UploadBlock(status, block), LOADER_IO_ERROR);
    // In 32 bits this length plus 3 wraps to 2, so a limit applied after rounding up to quadlets
    // would let it pass. The length itself has to be compared.
    block.length = 0xFFFFFFFF;
    EXPECT_EQ(loader.UploadBlock(status, block), LOADER_IO_ERROR);
    EXPECT_EQ(status, UNTOUCHED);
    EXPECT_TRUE(device.Ops().empty());
}

// --- Busy, device errors, time-outs and the stop cell ------------------------------------------

TEST_F(LoaderTest, BusyLoaderGetsTheBlockButNoOpcode)
{
    device.SetBusy();
    DWORD status = UNTOUCHED;
    EXPECT_EQ(loader.DeleteImage(status, "dice", nullptr), LOADER_BUSY);
    EXPECT_EQ(status, UNTOUCHED);
    // The parameter block goes out before the busy check, so a refused command has still written
    // the parameter area. The list ends with the busy check: no opcode, no status read.
    EXPECT_EQ(device.OpStrings(), (Ops{"W FFFF.E010002C 65636964 00000000", "R FFFF.E0100004 4"}));
    EXPECT_TRUE(device.LoaderCommandsSeen().empty());
}

TEST_F(LoaderTest, NonzeroStatusIsADeviceErrorAndHandedBack)
{
    // Without a count the fault holds for every sum command. 0x2A differs from the device's own
    // STATUS_REFUSED, so the value handed back can only be the scripted one.
    device.FailCommand(LOADER_OP_UPLOAD_SUM, 0x2A);
    DWORD status = UNTOUCHED;
    DWORD sum = UNTOUCHED;
    EXPECT_EQ(loader.ReadUploadSum(status, 4, &sum), LOADER_DEVICE_ERROR);
    EXPECT_EQ(status, 0x2Au);
    EXPECT_EQ(sum, UNTOUCHED) << "no result is read after a device error";
    EXPECT_EQ(device.OpStrings(), Concat({{"W FFFF.E010002C 00000004"}, CommandOps("80000004")}));
}

TEST_F(LoaderTest, CommandDoneAtFirstPollTakesOnePollNoSleepAndOneStatusRead)
{
    DWORD status = UNTOUCHED;
    EXPECT_EQ(loader.DeleteImage(status, "dice", nullptr), LOADER_OK);
    // A delete pauses 1000 ms between polls. No sleep at all means that the first poll comes
    // before the first pause.
    EXPECT_EQ(clock.SleepCount(), 0u);
    EXPECT_EQ(device.StatusReads(), 1u);
}

// The time-out is passed to ExecuteLoaderCommand, but the pause is not: the loader picks it by
// opcode. pauseMs is the value expected of it.
struct TimingCase {
    DWORD opcode;
    DWORD timeoutMs;
    DWORD pauseMs;
};

TEST_F(LoaderTest, CommandThatNeverFinishesTimesOutAfterItsTimeOutWithItsPause)
{
    const TimingCase cases[] = {
        {LOADER_OP_READ_DESCRIPTOR, 400, 10},  {LOADER_OP_DELETE_IMAGE, 60000, 1000},
        {LOADER_OP_CREATE_IMAGE, 60000, 1000}, {LOADER_OP_UPLOAD_BLOCK, 200, 10},
        {LOADER_OP_UPLOAD_SUM, 4000, 10},
    };
    device.SetNeverFinishes(true);
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.opcode);
        // The counter starts 256 ms before it wraps. Waits of 400 ms and more run past zero, so
        // elapsed time has to be an unsigned difference, not a comparison with an end time; the
        // 200 ms wait ends at 0xFFFFFFC8.
        platform::testing::ManualClock caseClock(0xFFFFFF00);  // the counter wraps during the wait
        platform::testing::SetClockHooks(&caseClock);
        device.ClearOps();
        unsigned polls = 0;
        // Poll numbers start at 1, so the last one seen is the count. The hook refers to this
        // pass's variable and is therefore set again in each pass.
        device.OnLoaderPoll([&](unsigned poll) { polls = poll; });
        DWORD status = UNTOUCHED;
        EXPECT_EQ(loader.ExecuteLoaderCommand(status, c.opcode, c.timeoutMs, nullptr),
                  LOADER_TIMEOUT);
        EXPECT_EQ(status, UNTOUCHED);
        // With 400 ms and a pause of 10 the polls fall at 0, 10, up to 390 ms, which makes 40. The
        // last pause reaches 400 ms, and the command times out without another poll.
        EXPECT_EQ(polls, c.timeoutMs / c.pauseMs);
        EXPECT_EQ(caseClock.TotalSlept(), c.timeoutMs);
        EXPECT_EQ(caseClock.SleepCount(), c.timeoutMs / c.pauseMs);
        EXPECT_EQ(device.StatusReads(), 0u);
        EXPECT_EQ(device.Ops().back().ToString(), "R FFFF.E0100004 4") << "nothing cancels";
        // The execute bit is still set after a time-out; left so, the busy check of the next case
        // would end in LOADER_BUSY.
        device.FinishNow();  // before the next case starts its command
    }
    // caseClock ends with each pass, so the hooks must go back to the fixture's clock, which
    // outlives the loop.
    platform::testing::SetClockHooks(&clock);
}

TEST_F(LoaderTest, CommandsThatPassOnTheirTimeOutReportTimeOut)
{
    device.SetPollsUntilDone(40);  // clears at the 41st poll, at 400 ms
    DWORD status = UNTOUCHED;
    ImageDescriptor d;
    // A descriptor read has 400 ms and pauses of 10 ms, so the poll that would find it done comes
    // just too late. With one poll fewer, below, the same command succeeds: the two calls mark the
    // exact limit.
    EXPECT_EQ(loader.ReadImageDescriptor(status, 0, &d), LOADER_TIMEOUT);

    // Ends the command that timed out, which would otherwise make the next call report busy.
    device.FinishNow();
    device.SetPollsUntilDone(39);  // clears at the 40th poll, at 390 ms
    EXPECT_EQ(loader.ReadImageDescriptor(status, 0, &d), LOADER_OK);
}

TEST_F(LoaderTest, StopCellEndsAPollingCommandWithOkAndNoStatusRead)
{
    std::atomic<LONG> stop{0};
    unsigned long long sleptAtStop = 0;
    unsigned pollsSeen = 0;
    device.SetNeverFinishes(true);
    device.OnLoaderPoll([&](unsigned poll) {
        pollsSeen = poll;
        if (poll == 3) {
            // 255 is the value the loader takes as a stop. It is set from inside the third poll,
            // so the loader can notice it only after that poll.
            stop = 255;
            sleptAtStop = clock.TotalSlept();
        }
    });
    DWORD status = UNTOUCHED;
    // A stopped command returns LOADER_OK like a finished one. The untouched status tells them
    // apart, so a caller that can stop a command must not take the result alone as success.
    EXPECT_EQ(loader.DeleteImage(status, "dice", &stop), LOADER_OK);
    EXPECT_EQ(status, UNTOUCHED);
    EXPECT_EQ(pollsSeen, 3u) << "no poll after the stop was seen";
    EXPECT_LE(clock.TotalSlept() - sleptAtStop, 1000u) << "seen within one pause";
    EXPECT_EQ(device.StatusReads(), 0u);
    // The stop ends the waiting, not the command: the opcode has already reached the device and is
    // not withdrawn.
    EXPECT_EQ(device.LoaderCommandsSeen(), (std::vector<DWORD>{LOADER_OP_DELETE_IMAGE}));
}

TEST_F(LoaderTest, StopCellAlreadySetStillWritesBlockAndOpcodeButPollsNever)
{
    // The stop cell is first looked at after the opcode is written, so a stop set beforehand does
    // not keep the command from starting. The one register read in the list below is the busy
    // check.
    std::atomic<LONG> stop{255};
    DWORD status = UNTOUCHED;
    EXPECT_EQ(loader.CreateImage(status, 8, 0x00030000, 0x00030040, "dice", &stop), LOADER_OK);
    EXPECT_EQ(status, UNTOUCHED);
    EXPECT_EQ(device.OpStrings(),
              (Ops{"W FFFF.E010002C 00000008 00030000 00030040 65636964 00000000 00000000 00000000",
                   "R FFFF.E0100004 4", "W FFFF.E0100004 80000002"}));
}

TEST_F(LoaderTest, StopCellHoldingAnotherValueIsIgnored)
{
    // Nonzero but not 255: the loader compares with the exact value, and the command runs through
    // to its status read.
    std::atomic<LONG> stop{1};
    DWORD status = UNTOUCHED;
    EXPECT_EQ(loader.DeleteImage(status, "dice", &stop), LOADER_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(device.StatusReads(), 1u);
}

// --- Bus failures ----------------------------------------------------------------------------

struct IoFailureCase {
    // One failing transfer in the course of a descriptor read. skip is the number of matching
    // transfers let through first: the poll case needs 1, because the busy check reads the same
    // register before it.
    const char* name;
    fake::BusOp::Kind kind;
    DWORD address;
    unsigned skip;
    std::size_t opsSent;  // transactions that reach the device, the failed one included
};

TEST_F(LoaderTest, FailedBusTransferEndsTheCommandWithIoErrorAtOnce)
{
    const IoFailureCase cases[] = {
        {"parameter block", fake::BusOp::Write, LOADER_REG_PARAMS, 0, 1},
        {"busy check", fake::BusOp::Read, LOADER_REG_COMMAND, 0, 2},
        {"opcode", fake::BusOp::Write, LOADER_REG_COMMAND, 0, 3},
        {"poll", fake::BusOp::Read, LOADER_REG_COMMAND, 1, 4},
        {"status", fake::BusOp::Read, LOADER_REG_STATUS, 0, 5},
        {"result", fake::BusOp::Read, LOADER_REG_PARAMS, 0, 6},
    };
    for (const IoFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, so that no fault or half-finished command carries over to
        // the next.
        fake::FakeDevice failing(2);
        bus.Attach(failing);
        // Only the node number changes, not the loader's handle: the loader addresses its requests
        // to the node that g_CurrentNode names.
        g_CurrentNode.NodeID = failing.Number();
        if (c.kind == fake::BusOp::Read) {
            failing.FailReads(Csr(c.address), ERROR_GEN_FAILURE, c.skip);
        } else {
            failing.FailWrites(Csr(c.address), ERROR_GEN_FAILURE, c.skip);
        }
        ImageDescriptor descriptor = fake::FakeDevice::Descriptor("old", 9, 9);
        DWORD status = UNTOUCHED;
        EXPECT_EQ(loader.ReadImageDescriptor(status, 0, &descriptor), LOADER_IO_ERROR);
        // The exact count shows two things: this error is not retried, and nothing is sent after
        // it.
        EXPECT_EQ(failing.Ops().size(), c.opsSent);
        EXPECT_NE(failing.Ops().back().status, 0u);
        EXPECT_EQ(descriptor.Major(), 9) << "the descriptor is left as it was";
        // The device ends with this pass, so it must leave the bus first.
        bus.Detach(failing);
    }
}

// --- A write of the command that may not have arrived ----------------------------------------

// The write of the command is never sent again blindly: after one left unanswered (121) the
// command register is read back, and only a command the device did not take is sent again;
// one refused before the device saw it (1237) is sent again at once. Attempts and pauses are
// the transport's. The device's commands end at the first read of the command register.
struct CommandWriteCase {
    const char* name;
    DWORD opcode;
    // Holds the opcode of an earlier, ended command. After a lost answer the loader compares the
    // register with what it sent: for a delete over an old 4, reading 4 means not taken, while 1
    // or 80000001 means taken. If the earlier opcode is the same, the register cannot tell.
    DWORD registerBefore;  // the command register as the busy check finds it
    std::function<void(fake::FakeDevice&)> fault;
    int result;
    DWORD status;  // as the command hands it back
    Ops ops;       // after the busy check
    std::vector<DWORD> commandsRun;
    std::vector<DWORD> slept;
    unsigned traceLines;
};

TEST_F(LoaderTest, ACommandWriteThatMayHaveArrivedIsReadBackNotSentAgain)
{
    // Building blocks of the expected lists: command write, command register read, status read. A
    // "!" and a number at the end of an entry give the Windows error of a failed transfer.
    const std::string W = "W FFFF.E0100004 ";
    const std::string R = "R FFFF.E0100004 4";
    const std::string S = "R FFFF.E0100008 4";
    const CommandWriteCase cases[] = {
        {"acknowledgement lost: taken, and finished by the read back",
         LOADER_OP_DELETE_IMAGE,
         LOADER_OP_UPLOAD_SUM,
         [](fake::FakeDevice& d) { d.LoseAcks(Csr(LOADER_REG_COMMAND), ERROR_SEM_TIMEOUT, 0, 1); },
         LOADER_OK,
         0,
         {W + "80000001 !121", R, R, S},
         {LOADER_OP_DELETE_IMAGE},
         {},
         1},
        {"acknowledgement lost: taken, and still running",
         LOADER_OP_CREATE_IMAGE,
         LOADER_OP_DELETE_IMAGE,
         [](fake::FakeDevice& d) {
             // LoseAcks lets the device take the write and fails it for the sender only;
             // FailWrites, in other cases, keeps it from the device.
             d.LoseAcks(Csr(LOADER_REG_COMMAND), ERROR_SEM_TIMEOUT, 0, 1);
             // The read back counts as the first poll and still finds the execute bit set; the
             // loader's first regular poll then ends the command. The transactions are therefore
             // the same as in the case before.
             d.SetPollsUntilDone(1);
         },
         LOADER_OK,
         0,
         {W + "80000002 !121", R, R, S},
         {LOADER_OP_CREATE_IMAGE},
         {},
         1},
        {"lost on its way: not taken, sent again",
         LOADER_OP_DELETE_IMAGE,
         LOADER_OP_UPLOAD_SUM,
         [](fake::FakeDevice& d) {
             // The read back finds the earlier opcode 4, which shows that the delete was not
             // taken; it is sent again after one retry pause.
             d.FailWrites(Csr(LOADER_REG_COMMAND), ERROR_SEM_TIMEOUT, 0, 1);
         },
         LOADER_OK,
         0,
         {W + "80000001 !121", R, W + "80000001", R, S},
         {LOADER_OP_DELETE_IMAGE},
         {WRITE_RETRY_DELAY_MS},
         1},
        {"refused before the device saw it: sent again without a look",
         LOADER_OP_DELETE_IMAGE,
         LOADER_OP_UPLOAD_SUM,
         [](fake::FakeDevice& d) { d.FailWrites(Csr(LOADER_REG_COMMAND), ERROR_RETRY, 0, 2); },
         LOADER_OK,
         0,
         {W + "80000001 !1237", W + "80000001 !1237", W + "80000001", R, S},
         {LOADER_OP_DELETE_IMAGE},
         {WRITE_RETRY_DELAY_MS, WRITE_RETRY_DELAY_MS},
         2},
        // The register reads as before a write of the same command: a delete is not sent again;
        // the status register tells the outcome of the one before (the caller retries it).
        {"same delete before: counts as taken, never sent twice",
         LOADER_OP_DELETE_IMAGE,
         LOADER_OP_DELETE_IMAGE,
         [](fake::FakeDevice& d) {
             d.FailWrites(Csr(LOADER_REG_COMMAND), ERROR_SEM_TIMEOUT, 0, 1);
             // Planted as the outcome of the earlier delete. The loader must reach the status read
             // and hand this back, although no command ran in this case.
             d.SetQuadlet(Csr(LOADER_REG_STATUS), 0x10);
         },
         LOADER_DEVICE_ERROR,
         0x10,
         {W + "80000001 !121", R, R, S},
         {},
         {},
         1},
        {"same upload block before: sent again, as running it twice does no harm",
         LOADER_OP_UPLOAD_BLOCK,
         LOADER_OP_UPLOAD_BLOCK,
         [](fake::FakeDevice& d) {
             // The register is just as unclear here, but writing the same bytes to the same offset
             // again leaves the same buffer, so the loader may repeat the opcode.
             d.FailWrites(Csr(LOADER_REG_COMMAND), ERROR_SEM_TIMEOUT, 0, 1);
         },
         LOADER_OK,
         0,
         {W + "80000003 !121", R, W + "80000003", R, S},
         {LOADER_OP_UPLOAD_BLOCK},
         {WRITE_RETRY_DELAY_MS},
         1},
        {"never arrives: six attempts, each looked at",
         LOADER_OP_DELETE_IMAGE,
         LOADER_OP_UPLOAD_SUM,
         [](fake::FakeDevice& d) { d.FailWrites(Csr(LOADER_REG_COMMAND), ERROR_SEM_TIMEOUT); },
         LOADER_IO_ERROR,
         UNTOUCHED,
         {W + "80000001 !121", R, W + "80000001 !121", R, W + "80000001 !121", R,
          W + "80000001 !121", R, W + "80000001 !121", R, W + "80000001 !121", R},
         {},
         std::vector<DWORD>(5, WRITE_RETRY_DELAY_MS),
         6},
        {"read back fails",
         LOADER_OP_DELETE_IMAGE,
         LOADER_OP_UPLOAD_SUM,
         [](fake::FakeDevice& d) {
             d.LoseAcks(Csr(LOADER_REG_COMMAND), ERROR_SEM_TIMEOUT, 0, 1);
             // The skip of 1 spares the busy check and fails the read back. The device did run the
             // delete, yet the caller gets an I/O error: that result does not prove that nothing
             // happened.
             d.FailReads(Csr(LOADER_REG_COMMAND), ERROR_SEM_TIMEOUT, 1);
         },
         LOADER_IO_ERROR,
         UNTOUCHED,
         {W + "80000001 !121", R + " !121"},
         {LOADER_OP_DELETE_IMAGE},
         {},
         2},
        {"any other failure ends it at once",
         LOADER_OP_DELETE_IMAGE,
         LOADER_OP_UPLOAD_SUM,
         [](fake::FakeDevice& d) { d.FailWrites(Csr(LOADER_REG_COMMAND), ERROR_BUSY); },
         LOADER_IO_ERROR,
         UNTOUCHED,
         {W + "80000001 !170"},
         {},
         {},
         1},
    };
    for (const CommandWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeDevice fresh(2);
        bus.Attach(fresh);
        g_CurrentNode.NodeID = fresh.Number();
        platform::testing::ManualClock caseClock;
        platform::testing::SetClockHooks(&caseClock);
        std::vector<std::string> trace;
        platform::testing::SetDebugOutputHook(
            [&](const std::string& line) { trace.push_back(line); });
        // A bare opcode without the execute bit, so the busy check passes and the device does not
        // count it as a command.
        fresh.SetQuadlet(Csr(LOADER_REG_COMMAND), c.registerBefore);
        // ExecuteLoaderCommand writes no parameter block, so the name must already be in place for
        // the device to find the image to delete.
        if (c.opcode == LOADER_OP_DELETE_IMAGE) {
            fresh.SetQuadlet(Csr(LOADER_REG_PARAMS), 0x65636964);  // its block: "dice"
        }
        c.fault(fresh);
        DWORD status = UNTOUCHED;
        EXPECT_EQ(loader.ExecuteLoaderCommand(status, c.opcode, 60000, nullptr), c.result);
        EXPECT_EQ(status, c.status);
        // Both hooks refer to objects of this pass and are put back before those go out of scope.
        platform::testing::SetDebugOutputHook(nullptr);
        platform::testing::SetClockHooks(&clock);
        EXPECT_EQ(fresh.OpStrings(), Concat({{R}, c.ops}));
        // Sent and arrived are checked apart: the transaction list holds each attempt, this list
        // only the opcodes the device took.
        EXPECT_EQ(fresh.LoaderCommandsSeen(), c.commandsRun);
        // Pauses come between attempts, not after the last: six failed attempts make five. No poll
        // pause appears, as each command that runs is done by the loader's first regular poll.
        EXPECT_EQ(caseClock.Sleeps(), c.slept);
        EXPECT_EQ(trace.size(), c.traceLines) << "a line for each failed request";
        bus.Detach(fresh);
    }
}

TEST_F(LoaderTest, FailedSumReadLeavesTheSumUntouched)
{
    // A sum command reads the parameter area just once, for its result, so the command itself
    // still succeeds.
    device.FailReads(Csr(LOADER_REG_PARAMS), ERROR_GEN_FAILURE);
    DWORD status = UNTOUCHED;
    DWORD sum = UNTOUCHED;
    EXPECT_EQ(loader.ReadUploadSum(status, 0, &sum), LOADER_IO_ERROR);
    EXPECT_EQ(status, 0u) << "the status was read before the result";
    EXPECT_EQ(sum, UNTOUCHED);
}

// --- FindImage ---------------------------------------------------------------------------------

class FindImageTest : public LoaderTest {
protected:
    // Each image gets version 2.7, which tells a descriptor copied from the device from the 3.4
    // that tests put into the output beforehand.
    std::vector<ImageDescriptor> Named(std::initializer_list<const char*> names)
    {
        std::vector<ImageDescriptor> images;
        for (const char* name : names) {
            images.push_back(fake::FakeDevice::Descriptor(name, 2, 7));
        }
        return images;
    }
    // The descriptor indexes that were written, in order.
    std::vector<DWORD> IndexesRead() const
    {
        std::vector<DWORD> indexes;
        for (const fake::BusOp& op : device.Ops()) {
            if (op.kind == fake::BusOp::Write && op.address == Csr(LOADER_REG_PARAMS)) {
                // A parameter write begins with the index, most significant byte first, so byte 3
                // holds it for values under 256: index 5 is 00 00 00 05. Writes that failed on the
                // bus are counted too.
                indexes.push_back(static_cast<DWORD>(op.data[3]));
            }
        }
        return indexes;
    }
};

TEST_F(FindImageTest, FindsDiceWithCaseIgnoredThroughTheCurrentNodesHandle)
{
    // A longer name and a shorter one come before the match, and a second match follows it. The
    // search must pass over the first two and end at index 3 without reading index 4.
    std::vector<ImageDescriptor> images = Named({"boot", "dices", "dic", "DICE", "dice"});
    device.SetImages(images);
    loader.SetHandle(nullptr);  // FindImage takes the handle of g_CurrentNode
    ImageDescriptor found;
    ASSERT_TRUE(loader.FindImage(&found));
    EXPECT_EQ(QuadletsOf(found), QuadletsOf(images[3]));
    EXPECT_EQ(IndexesRead(), (std::vector<DWORD>{0, 1, 2, 3}));
}

TEST_F(FindImageTest, MatchesOnlyDiceFollowedByItsNul)
{
    // The comparison covers five bytes, the NUL included: "dices" and "dice\x01" differ in the
    // fifth, "dic" already in the fourth.
    const struct {
        const char* name;
        bool matches;
    } cases[] = {{"dice", true},      {"DiCe", true}, {"dices", false}, {"dic", false},
                 {"dice\x01", false}, {"Dice", true}, {"tice", false},  {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.SetImages(Named({c.name}));
        ImageDescriptor found = fake::FakeDevice::Descriptor("untouched", 0, 0);
        EXPECT_EQ(loader.FindImage(&found), c.matches);
    }
}

TEST_F(FindImageTest, ReadsExactly32DescriptorsWhenNoneIsDice)
{
    // More images than the loader looks at, so the search ends by its own limit and not because
    // the device refuses an index.
    device.SetImages(std::vector<ImageDescriptor>(40, fake::FakeDevice::Descriptor("boot", 1, 0)));
    ImageDescriptor found = fake::FakeDevice::Descriptor("untouched", 3, 4);
    EXPECT_FALSE(loader.FindImage(&found));
    EXPECT_EQ(device.LoaderCommandsSeen(), std::vector<DWORD>(32, LOADER_OP_READ_DESCRIPTOR));
    EXPECT_EQ(IndexesRead().back(), 31u);
    EXPECT_EQ(found.Major(), 3);
}

TEST_F(FindImageTest, StopsAtTheFirstFailedRead)
{
    // Index 5 does not exist: the device refuses it with a nonzero status.
    device.SetImages(Named({"a", "b", "c", "d", "e"}));
    ImageDescriptor found = fake::FakeDevice::Descriptor("untouched", 3, 4);
    EXPECT_FALSE(loader.FindImage(&found));
    EXPECT_EQ(IndexesRead(), (std::vector<DWORD>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(found.Major(), 3);

    // A bus failure at index 2 ends the search the same way.
    device.SetImages(Named({"a", "b", "c", "dice"}));
    device.ClearOps();
    // Lets the writes for indexes 0 and 1 through and fails the one for index 2. "dice" at index 3
    // would be found if the search went on.
    device.FailWrites(Csr(LOADER_REG_PARAMS), ERROR_GEN_FAILURE, 2, 1);
    EXPECT_FALSE(loader.FindImage(&found));
    // ClearOps does not clear the list of commands seen: six reads come from the first search, the
    // refused index 5 among them, and two from this one.
    EXPECT_EQ(device.LoaderCommandsSeen().size(), 6u + 2u);
}

// The look the worker takes after a failed delete: the end of the device's list (an index it
// refuses, or 32 without "dice") says "dice" is absent; any other failure leaves it uncertain.
TEST_F(FindImageTest, ALookTellsTheEndOfTheListFromALookCutShort)
{
    using Look = CFwLoader::ImageLook;
    // An empty index list stands for all 32 indexes and is filled in by the loop below.
    struct Case {
        const char* name;
        std::vector<ImageDescriptor> images;
        std::function<void(fake::FakeDevice&)> fault;
        Look look;
        std::vector<DWORD> indexes;
    } cases[] = {
        {"found at index 1", Named({"boot", "DICE"}), nullptr, Look::Found, {0, 1}},
        {"index 2 refused", Named({"boot", "other"}), nullptr, Look::Absent, {0, 1, 2}},
        {"none of 32", std::vector<ImageDescriptor>(32, Named({"boot"})[0]), nullptr, Look::Absent,
         std::vector<DWORD>()},
        {"bus error at index 1",
         Named({"boot", "dice"}),
         [](fake::FakeDevice& d) { d.FailWrites(Csr(LOADER_REG_PARAMS), ERROR_GEN_FAILURE, 1, 1); },
         Look::Uncertain,
         {0, 1}},
        {"loader busy",
         Named({"dice"}),
         [](fake::FakeDevice& d) { d.SetBusy(); },
         Look::Uncertain,
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.SetImages(c.images);
        // Each look starts with the execute bit clear; a case that wants a busy loader sets it in
        // its fault.
        device.SetQuadlet(Csr(LOADER_REG_COMMAND), 0);
        device.ClearOps();
        if (c.fault) {
            c.fault(device);
        }
        ImageDescriptor found = fake::FakeDevice::Descriptor("untouched", 3, 4);
        // For the busy loader index 0 is still recorded, because the parameter block is written
        // before the busy check.
        EXPECT_EQ(loader.LookForImage(&found), c.look);
        std::vector<DWORD> indexes = c.indexes;
        if (indexes.empty()) {
            for (DWORD i = 0; i < LOADER_MAX_DESCRIPTORS; ++i) {
                indexes.push_back(i);
            }
        }
        EXPECT_EQ(IndexesRead(), indexes);
        // Major 2 comes from a device image and 3 is the value put in above: the output changes
        // only when the image was found.
        EXPECT_EQ(found.Major(), c.look == Look::Found ? 2 : 3);
    }
}

}  // namespace
