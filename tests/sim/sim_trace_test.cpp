// Recordings on the simulator's side: its log is a recording that --replay serves request for
// request; a departure is answered with a failure and told, both requests decoded; a bad
// recording is refused with its line named and nothing served; and scrub replaces the unit IDs
// and the nickname consistently while the scrubbed recording still replays.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "tests/sim/replay_runner.h"
#include "tests/sim/sim_client.h"
#include "tests/support/child_process.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kEndTimeoutMs = 10'000;
constexpr std::uint32_t kDepartureStatus = 31;
// Node numbers follow the order of the nodes in kScenario: the device is first, the other node
// second. The scenario has three nodes, so number 5 is absent.
constexpr std::uint8_t kDevice = 0;
constexpr std::uint8_t kOther = 1;
constexpr std::uint8_t kAbsent = 5;

// The scrub test depends on these values: the chip ID parts of the EUI-64s must differ from what
// replaces them, and the nickname's 12 characters fix the length byte 0x0c. Changing an ID, the
// nickname or the node order means changing the expected hexadecimal texts there.
constexpr const char* kScenario = R"({ "adapters": [ { "nodes": [
  { "kind": "device", "eui64": "0x00B7C40100001A2B", "nickname": "Rack B, left",
    "images": [ { "name": "dice", "major": 1, "minor": 2 } ] },
  { "kind": "other", "vendor_id": "0x00C0FE", "model_id": "0x000210",
    "eui64": "0x00C0FE0000A10210" },
  { "kind": "local", "eui64": "0x00FACEFFFE000001" } ] } ] })";

// The simulated device's layout (sim/README.md): what the session below reads and writes.
constexpr std::uint64_t kRomHeader = 0xFFFF'F000'0400;
constexpr std::uint64_t kEuiHigh = 0xFFFF'F000'040C;
constexpr std::uint64_t kEuiLow = 0xFFFF'F000'0410;
constexpr std::uint64_t kNicknamePointer = 0xFFFF'E000'0010;
constexpr std::uint64_t kNicknameRecordPointer = 0xFFFF'E000'0114;
// The record is a length byte followed by the characters. "Rack B, left" takes 1 + 12 = 13 bytes,
// which is why the session reads four quadlets from here.
constexpr std::uint64_t kNicknameRecord = 0xFFFF'E000'0120;
constexpr std::uint64_t kVendorTablePointer = 0xFFFF'E000'0018;
constexpr std::uint64_t kVendorTable = 0xFFFF'E000'0300;
// Steps over 4 bytes at the start of the table and two entries of 20 bytes, then 8 bytes into the
// third entry: 4 + 40 + 8 = 52, which gives 0xFFFF'E000'0334.
constexpr std::uint64_t kMakersBlockOffset = kVendorTable + 4 + 2 * 20 + 8;
constexpr std::uint64_t kLockWord = 0xFFFF'E000'0360;
constexpr std::uint32_t kLockTaken = 1;
constexpr std::uint32_t kLockFree = 0;

// One request in the form the client sends it: the control code and the complete buffer. The same
// buffer is later compared with the recorded "in" text.
struct Sent {
    std::uint32_t code;
    Bytes buffer;
};

// Overwrites four bytes in place, lowest byte first, so 0xFFC1 becomes C1 FF 00 00. The caller
// must supply a buffer of at least at + 4 bytes, as nothing here checks or grows it.
void PutLe32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// An asynchronous request as the updater fills it, the payload in bus order.
Sent Async(std::uint32_t code, std::uint8_t node, std::uint64_t address, Bytes payload)
{
    // The payload begins at byte 36, yet the buffer is 40 bytes longer than the payload, so four
    // zero bytes trail it. A quadlet request is thus 44 bytes long, with its payload in bytes 36
    // to 39.
    Bytes buffer(40 + payload.size(), 0);
    PutLe32(buffer, 4, 1);
    // The upper ten bits, all set, mean the local bus, and the lower six hold the node number:
    // node 5 becomes 0xFFC5.
    PutLe32(buffer, 8, 0xFFC0u | node);
    // The 48-bit address is split into a high and a low word, each little-endian: 0xFFFF'E000'0360
    // is stored as 0x0000FFFF here and 0xE0000360 at byte 16.
    PutLe32(buffer, 12, static_cast<std::uint32_t>(address >> 32));
    PutLe32(buffer, 16, static_cast<std::uint32_t>(address));
    PutLe32(buffer, 20, static_cast<std::uint32_t>(payload.size()));
    PutLe32(buffer, 24, 512);
    std::copy(payload.begin(), payload.end(), buffer.begin() + 36);
    return {code, buffer};
}

Sent ReadQuadlet(std::uint8_t node, std::uint64_t address)
{
    // The four zero bytes are room for the answer as well as the source of the length field: the
    // quadlet read comes back at the same place, byte 36.
    return Async(kAsyncRead, node, address, Bytes(4, 0));
}

Sent WriteQuadlet(std::uint8_t node, std::uint64_t address, std::uint32_t value)
{
    // The value goes out big-endian, unlike the little-endian header fields. A lock value of 1 is
    // therefore 00 00 00 01, with the set byte last.
    return Async(kAsyncWrite, node, address, Be(value));
}

Sent LocalUniqueId()
{
    Bytes buffer(24, 0);
    // Byte 4 holds the sub-command of a local request, here 1. The bad recording with sub-command
    // 9 further down places its 9 in the same byte.
    PutLe32(buffer, 4, 1);
    return {kLocalRequest, buffer};
}

// A session as discovery and the vendor settings check make one: the local unique ID, the
// ROMs and their EUI-64s, the nickname, the vendor block table, the lock taken, and a read of a
// node that is not there.
std::vector<Sent> Session(std::uint32_t lockValue = kLockTaken)
{
    // Tests address these requests by position, so an insertion shifts kLockWriteIndex, the
    // indices in the scrub test and the count of 18 in the expected messages. The device's low
    // EUI-64 half is read twice, at indices 3 and 12, so that scrub can be shown to give one unit
    // the same number both times.
    return {LocalUniqueId(),
            ReadQuadlet(kDevice, kRomHeader),
            ReadQuadlet(kDevice, kEuiHigh),
            ReadQuadlet(kDevice, kEuiLow),
            ReadQuadlet(kOther, kEuiHigh),
            ReadQuadlet(kOther, kEuiLow),
            ReadQuadlet(kDevice, kNicknamePointer),
            ReadQuadlet(kDevice, kNicknameRecordPointer),
            ReadQuadlet(kDevice, kNicknameRecord),
            ReadQuadlet(kDevice, kNicknameRecord + 4),
            ReadQuadlet(kDevice, kNicknameRecord + 8),
            ReadQuadlet(kDevice, kNicknameRecord + 12),
            ReadQuadlet(kDevice, kEuiLow),
            ReadQuadlet(kDevice, kVendorTablePointer),
            ReadQuadlet(kDevice, kVendorTable),
            ReadQuadlet(kDevice, kMakersBlockOffset),
            WriteQuadlet(kDevice, kLockWord, lockValue),
            ReadQuadlet(kAbsent, kRomHeader)};
}
// Counted from 0 in the list Session returns. The messages count from 1 and call the same request
// number 17.
constexpr std::size_t kLockWriteIndex = 16;

// Sends the requests in order over one connection and keeps one reply for each, whatever its
// status, so reply i belongs to request i. The client goes away on return, and that closing is
// what lets a fully served replay end by itself.
std::vector<Reply> Send(const std::string& socketPath, const std::vector<Sent>& session)
{
    Client client(socketPath);
    EXPECT_TRUE(client.Connected());
    std::vector<Reply> replies;
    for (const Sent& sent : session) {
        replies.push_back(client.Exchange(sent.code, sent.buffer));
    }
    return replies;
}

std::vector<json> JsonLines(const std::string& text)
{
    std::vector<json> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // A line that is not JSON, a blank one included, makes parse throw, which fails the
        // calling test.
        lines.push_back(json::parse(line));
    }
    return lines;
}

std::vector<json> RequestLines(const std::vector<json>& lines)
{
    std::vector<json> requests;
    for (const json& line : lines) {
        // The format line at the top has no "kind"; the empty default lets it drop out instead of
        // raising an error.
        if (line.value("kind", "") == "request") {
            requests.push_back(line);
        }
    }
    return requests;
}

// Renders a buffer as the recording writes it, in lowercase with the trailing zero bytes left off:
// 01 00 20 00 00 becomes "010020", and a buffer of zeros becomes an empty text. Zeros between
// other bytes stay.
std::string TrimmedHex(const Bytes& bytes)
{
    std::string text;
    char pair[3];
    std::size_t size = bytes.size();
    while (size > 0 && bytes[size - 1] == 0) {
        --size;
    }
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// The four payload bytes of an asynchronous request's answer, from its recorded line.
std::string PayloadOf(const json& request)
{
    // A line without "out" stands for an answer equal to the request, so "in" takes its place.
    std::string hex = request.value("out", request["in"].get<std::string>());
    // Puts back the trailing zeros that the recording leaves off. With n = 44 the text grows to 88
    // digits, and the payload at byte 36 is digits 72 to 79; without the padding, a payload ending
    // in zeros would come out short or lie past the end.
    hex.resize(2 * request["n"].get<std::size_t>(), '0');
    return hex.substr(2 * 36, 8);
}

// The session run against the simulator with its log on: the log, and what it answered.
struct Recorded {
    // The path of the copied log, not its text.
    std::string log;
    // Kept after the simulator has ended, because the recording names this socket as its card and
    // the departure message repeats it.
    std::string socketPath;
    std::vector<Reply> replies;
};

// Runs the session on a simulator of its own and copies the log into the caller's directory, which
// must outlive the use of the returned path. The checks are EXPECT, as an ASSERT cannot return
// from a function that yields a value; a failed start is thus reported and the function carries
// on.
Recorded RecordSession(const test::TempDir& dir)
{
    test::Simulator sim;
    EXPECT_TRUE(sim.Start(kScenario));
    Recorded recorded{"", sim.SocketPath(), Send(sim.SocketPath(), Session())};
    // The simulator is stopped before the copy, so the log is taken when nothing is being added to
    // it any more.
    EXPECT_TRUE(sim.Stop());
    recorded.log = dir.File("session.trace");
    fs::copy_file(sim.LogPath(), recorded.log);
    return recorded;
}

TEST(SimTrace, TheLogIsARecordingThatTheReplayServesRequestForRequest)
{
    test::TempDir dir;
    const Recorded recorded = RecordSession(dir);

    const std::vector<json> lines = JsonLines(test::ReadFile(recorded.log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["format"], "ieee1394-bus-trace");
    EXPECT_EQ(lines.front()["version"], 1);
    EXPECT_EQ(lines.front()["program"], "ieee1394-bus-sim");
    EXPECT_EQ(lines.front()["backend"], "simulator");
    EXPECT_EQ(lines.front()["card"], recorded.socketPath);
    const std::vector<json> requests = RequestLines(lines);
    const std::vector<Sent> session = Session();
    // Equal sizes are required before the loop, which indexes requests, session and replies side
    // by side.
    ASSERT_EQ(requests.size(), session.size());
    for (std::size_t i = 0; i < session.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i]["n"], session[i].buffer.size());
        EXPECT_EQ(requests[i]["in"], TrimmedHex(session[i].buffer));
        EXPECT_EQ(requests[i]["status"], recorded.replies[i].status);
        EXPECT_TRUE(requests[i]["note"].is_string());
    }
    // The last request reads the absent node. Its timeout is part of the recording like any other
    // answer, and the replay below must return it too.
    EXPECT_EQ(requests.back()["status"], kErrorSemTimeout);

    ReplayRunner replay;
    ASSERT_TRUE(replay.Start(recorded.log)) << replay.ErrorOutput();
    // By now the simulator is gone, so the answers can come only from the recording. Status and
    // data must both match, including those of the failed read.
    const std::vector<Reply> replayed = Send(replay.SocketPath(), session);
    for (std::size_t i = 0; i < session.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replayed[i].status, recorded.replies[i].status);
        EXPECT_EQ(replayed[i].data, recorded.replies[i].data);
    }
    EXPECT_EQ(replay.WaitForEnd(kEndTimeoutMs), 0) << "ends by itself once the client let go";
    EXPECT_NE(replay.ErrorOutput().find("all 18 recorded requests were served as recorded"),
              std::string::npos)
        << replay.ErrorOutput();
}

TEST(SimTrace, ADepartureIsAnsweredWithAFailureAndToldWithBothRequestsDecoded)
{
    test::TempDir dir;
    const Recorded recorded = RecordSession(dir);
    ReplayRunner replay;
    ASSERT_TRUE(replay.Start(recorded.log)) << replay.ErrorOutput();

    // Differs from the recorded session in one value, the lock word written: 0 instead of 1. The
    // 16 requests before it are the same and must still be served.
    std::vector<Sent> session = Session(kLockFree);
    // Keeps the lock write and one request after it, 16 + 2 = 18. The extra request equals its
    // recorded counterpart, yet must fail as well, because a replay does not resume after a
    // departure.
    session.resize(kLockWriteIndex + 2);
    const std::vector<Reply> replies = Send(replay.SocketPath(), session);
    EXPECT_EQ(replies[kLockWriteIndex - 1].status, 0u);
    EXPECT_EQ(replies[kLockWriteIndex].status, kDepartureStatus);
    EXPECT_EQ(replies[kLockWriteIndex + 1].status, kDepartureStatus) << "and every later one";
    EXPECT_EQ(replay.WaitForEnd(kEndTimeoutMs), 3);

    const std::vector<json> lines = JsonLines(test::ReadFile(recorded.log));
    // Finds the lock write's line number in the log, counted from 1. The counter moves on request
    // lines alone, since && skips seen++ for the others; format, open and event lines still count
    // towards i.
    std::size_t lockLine = 0;
    for (std::size_t i = 0, seen = 0; i < lines.size(); ++i) {
        if (lines[i].value("kind", "") == "request" && seen++ == kLockWriteIndex) {
            lockLine = i + 1;
        }
    }
    const std::string socket = "interface 0 (" + recorded.socketPath + ")";
    const std::string lockWrite =
        "ASYNC_WRITE to node 0, generation 0, 0xFFFF_E000_0360, 4 bytes: the vendor block's "
        "lock word: ";
    // The whole text is compared, so an added or reworded line fails here. Request 17 is index 16
    // counted from 1. The value 1 is sent as 00 00 00 01, hence the difference at payload byte 3,
    // which is buffer byte 39. The window of bytes 28 to 43 shows four quadlets, the third being
    // the payload.
    EXPECT_EQ(replay.ErrorOutput(),
              "ieee1394-bus-sim: replay of " + recorded.log +
                  ": request 17 departs from the recording\n"
                  "  recorded on line " +
                  std::to_string(lockLine) + ", on " + socket + ": " + lockWrite +
                  "VENDOR_LOCK_TAKEN\n"
                  "  received on " +
                  socket + ": " + lockWrite +
                  "VENDOR_LOCK_FREE\n"
                  "  first difference: payload byte 3: 0x01 recorded, 0x00 received\n"
                  "  recorded bytes 28..43: 00000000 00000000 00000001 00000000\n"
                  "  received bytes 28..43: 00000000 00000000 00000000 00000000\n"
                  "  It and every later request are answered with 31 (ERROR_GEN_FAILURE).\n"
                  "ieee1394-bus-sim: replay of " +
                  recorded.log +
                  ": 16 of 18 recorded requests were served before the departure told above\n");
}

TEST(SimTrace, AReplayStoppedEarlyNamesTheNextRecordedRequest)
{
    test::TempDir dir;
    const Recorded recorded = RecordSession(dir);
    ReplayRunner replay;
    ASSERT_TRUE(replay.Start(recorded.log)) << replay.ErrorOutput();
    Client client(replay.SocketPath());
    const std::vector<Sent> session = Session();
    // Three requests leave index 3 as the next one, the read of the device's low EUI-64 half,
    // which the message below must describe.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(client.Exchange(session[i].code, session[i].buffer).status, 0u);
    }

    // The client is still connected at this point, so the replay has not ended by itself. Being
    // stopped with requests left over gives exit code 4, apart from 0 for a full replay and 3 for
    // a departure.
    EXPECT_EQ(replay.Stop(), 4);
    EXPECT_NE(replay.ErrorOutput().find(
                  "stopped after 3 of 18 recorded requests; the next one, on line "),
              std::string::npos)
        << replay.ErrorOutput();
    EXPECT_NE(replay.ErrorOutput().find(": ASYNC_READ of node 0, generation 0, 0xFFFF_F000_0410, "
                                        "4 bytes: configuration ROM: the EUI-64, low half\n"),
              std::string::npos)
        << replay.ErrorOutput();
}

// Each bad recording is refused with the line that makes it bad, before anything is published.
TEST(SimTrace, ABadRecordingIsRefusedNamingItsLineAndNothingIsServed)
{
    // The newline is added as an ordinary literal, because \n inside a raw string would be two
    // characters. Each piece is one complete line, so the cases can join them and count lines from
    // 1.
    const std::string header = R"({"format":"ieee1394-bus-trace","version":1})"
                               "\n";
    const std::string open = R"({"kind":"open","conn":1,"path":"/dev/fw0","status":0})"
                             "\n";
    // A valid request line by itself: it becomes bad when cut, or when no open line for connection
    // 1 comes before it.
    const std::string read =
        R"({"kind":"request","conn":1,"code":"0x22241C","n":44,"in":"","status":121})"
        "\n";
    struct Case {
        const char* name;
        std::string text;
        // Everything after the path in the error output, compared in full and not as a substring.
        std::string error;
    };
    // The second "cut short" case lacks nothing but the final newline: its JSON is complete, and
    // it is refused all the same. Lengths are tested just past their bounds: "000000" is three
    // bytes where n allows 2, and 1048577 is one more than 1 MiB.
    const Case cases[] = {
        {"empty", "", "line 1: the file is empty: a recording begins with its format line"},
        {"not JSON lines", header + open + "ASYNC_READ node=1 -> 0\n", "line 3: not JSON"},
        {"not an object", header + "[1, 2]\n", "line 2: not a JSON object"},
        {"cut short", header + open + read.substr(0, 40),
         "line 3: cut short: the file ends inside this line"},
        {"cut short after a whole line", header + open + read.substr(0, read.size() - 1),
         "line 3: cut short: the file ends inside this line"},
        {"not a recording", open,
         "line 1: not a recording of bus traffic: no \"format\": "
         "\"ieee1394-bus-trace\""},
        {"a newer format version",
         R"({"format":"ieee1394-bus-trace","version":2})"
         "\n" +
             open + read,
         "line 1: format version 2 is newer than this program reads (1); a newer "
         "ieee1394-bus-sim reads it"},
        {"a request the protocol does not know",
         header + open +
             R"({"kind":"request","conn":1,"code":"0x222999","n":4,"in":"","status":0})"
             "\n",
         "line 3: control code 0x222999 is not a request of the driver protocol"},
        {"a local sub-command the protocol does not know",
         header + open +
             R"({"kind":"request","conn":1,"code":"0x222430","n":24,"in":"0000000009","status":1})"
             "\n",
         "line 3: local request sub-command 9 is not one of the driver protocol"},
        {"a kind of line this version does not know",
         header + R"({"kind":"reset"})"
                  "\n",
         "line 2: \"kind\": \"reset\" is not a kind of line this version knows"},
        {"a request on a connection never opened", header + read,
         "line 2: a request on connection 1, which no open line opened"},
        {"more bytes than the length",
         header + open +
             R"({"kind":"request","conn":1,"code":"0x22243C","n":2,"in":"000000","status":0})"
             "\n",
         "line 3: \"in\": expected up to 2 bytes in hexadecimal"},
        {"a length over 1 MiB",
         header + open +
             R"({"kind":"request","conn":1,"code":"0x22241C","n":1048577,"in":"","status":0})"
             "\n",
         "line 3: \"n\": expected a number up to 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.File("bad.trace");
        test::WriteFile(path, c.text);
        // Only the path is formed here. The directory is not created, so its absence after the run
        // shows that the refusal came before anything was published.
        const std::string registry = dir.File("registry");
        const test::Finished run =
            test::RunToEnd({test::SimPath(), "--replay", path, "--registry", registry});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "ieee1394-bus-sim: " + path + ": " + c.error + "\n");
        EXPECT_EQ(run.out, "") << "no \"ready\": nothing was served";
        EXPECT_FALSE(fs::exists(registry));
    }
}

// A path that is no recording file is refused for what it is, and a file too large for one by
// its size, before a byte of it is read; a FIFO without a writer does not hold the replay up.
TEST(SimTrace, APathThatIsNoRecordingFileIsRefusedForWhatItIs)
{
    struct Case {
        const char* name;
        // Called with the case's own directory, so whatever it creates lies there. It returns the
        // path even if the creation failed, and that failure is reported by the EXPECT inside.
        std::function<std::string(const test::TempDir&)> make;  // the path to replay
        std::string error;
    };
    const Case cases[] = {
        {"missing", [](const test::TempDir& d) { return d.File("absent.trace"); },
         "cannot read: No such file or directory"},
        {"a directory", [](const test::TempDir& d) { return d.Path(); },
         "is a directory, not a recording"},
        {"a FIFO",
         [](const test::TempDir& d) {
             // Opening a FIFO for reading normally blocks until a writer appears, and none does
             // here, so a replay that simply opened the path would hang this test.
             const std::string fifo = d.File("fifo");
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             return fifo;
         },
         "is a FIFO (named pipe), not a recording file"},
        {"a link to /dev/zero",
         [](const test::TempDir& d) {
             const std::string link = d.File("zero.trace");
             EXPECT_EQ(::symlink("/dev/zero", link.c_str()), 0);
             return link;
         },
         "is a device file, not a recording file"},
        {"300 MB, sparse",
         [](const test::TempDir& d) {
             const std::string path = d.File("large.trace");
             // truncate needs an existing file, so an empty one is written first. It is then
             // extended to 300,000,000 bytes without data being written, which is above 256 MiB =
             // 268,435,456 bytes.
             test::WriteFile(path, "");
             EXPECT_EQ(::truncate(path.c_str(), 300'000'000), 0);
             return path;
         },
         "300000000 bytes, more than the 256 MiB a recording may have (a whole update of the "
         "largest image records about 5 MiB, and a recording's lines are kept parsed, at several "
         "times their size in memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = c.make(dir);
        const std::string registry = dir.File("registry");
        const test::Finished run =
            test::RunToEnd({test::SimPath(), "--replay", path, "--registry", registry});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "ieee1394-bus-sim: " + path + ": " + c.error + "\n");
        // scrub must refuse the same path for the same reason. The text is searched for, not
        // compared whole, which leaves open what scrub prints before the path.
        const test::Finished scrub =
            test::RunToEnd({test::SimPath(), "scrub", path, dir.File("out")});
        EXPECT_NE(scrub.err.find(path + ": " + c.error + "\n"), std::string::npos) << scrub.err;
    }
}

// What scrub makes of the session: each EUI-64's company ID kept and its chip ID numbered by
// first appearance, the same number wherever the same unit appears; the ROM header's CRC, which
// the EUI-64 enters, cleared; the nickname's characters replaced and its length kept; paths,
// notes and events gone. The requests stay as they were, so the scrubbed recording replays.
TEST(SimTrace, ScrubReplacesUnitIdsAndNicknameConsistentlyAndTheResultStillReplays)
{
    test::TempDir dir;
    const Recorded recorded = RecordSession(dir);
    const std::string scrubbed = dir.File("scrubbed.trace");
    const test::Finished run = test::RunToEnd({test::SimPath(), "scrub", recorded.log, scrubbed});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<json> before = JsonLines(test::ReadFile(recorded.log));
    const std::vector<json> after = JsonLines(test::ReadFile(scrubbed));
    EXPECT_EQ(after.front()["scrubbed"], true);
    EXPECT_EQ(after.front()["card"], "interface0");
    for (const json& line : after) {
        EXPECT_FALSE(line.contains("note")) << line;
        EXPECT_NE(line.value("kind", ""), "event") << line;
        if (line.contains("path")) {
            EXPECT_EQ(line["path"], "interface0");
        }
    }
    const std::vector<json> original = RequestLines(before);
    const std::vector<json> requests = RequestLines(after);
    ASSERT_EQ(requests.size(), original.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The requests must be untouched, because a replay compares what it receives with them: a
        // changed "in" would turn the unmodified session below into a departure.
        EXPECT_EQ(requests[i]["in"], original[i]["in"]) << i;
        EXPECT_EQ(requests[i]["status"], original[i]["status"]) << i;
    }
    // The payload quadlet each read answered, in hexadecimal.
    auto answered = [&](std::size_t i) { return PayloadOf(requests[i]); };
    // The local unique ID: low half 1, high half with its chip byte cleared (little-endian).
    EXPECT_EQ(requests[0]["out"].get<std::string>().substr(24), "0100000000cefa");
    EXPECT_EQ(answered(1).substr(0, 4), PayloadOf(original[1]).substr(0, 4)) << "lengths stay";
    EXPECT_EQ(answered(1).substr(4), "0000") << "the CRC is cleared";
    // 0x00B7C401 keeps its company ID 00B7C4 and loses the chip byte 01. The low half that follows
    // is 2, as the local node already took 1, and the other node gets 3.
    EXPECT_EQ(answered(2), "00b7c400");
    EXPECT_EQ(answered(3), "00000002");
    EXPECT_EQ(answered(4), "00c0fe00");
    EXPECT_EQ(answered(5), "00000003");
    EXPECT_EQ(answered(12), "00000002") << "the same unit, the same number";
    // "Rack B, left" (12 characters) reads "Scrubbed nic".
    EXPECT_EQ(PayloadOf(original[8]), "0c526163");
    // 0c is the length, still 12, and 53 63 72 is "Scr". The next quadlets read "ubbe", "d ni" and
    // "c", the last one filled up with three zero bytes.
    EXPECT_EQ(answered(8), "0c536372");
    EXPECT_EQ(answered(9), "75626265");
    EXPECT_EQ(answered(10), "64206e69");
    EXPECT_EQ(answered(11), "63000000");
    const std::string unchanged = "(as recorded)";
    // The lock write has no "out" field, since its answer equals its request, and scrub must not
    // add one.
    EXPECT_EQ(requests[16].value("out", unchanged), unchanged);

    ReplayRunner replay;
    ASSERT_TRUE(replay.Start(scrubbed)) << replay.ErrorOutput();
    const std::vector<Reply> replayed = Send(replay.SocketPath(), Session());
    for (std::size_t i = 0; i < replayed.size(); ++i) {
        // Only the status is compared, since the scrubbed answers differ from the recorded data on
        // purpose. The check below confirms that the replay serves the replaced nickname
        // characters.
        EXPECT_EQ(replayed[i].status, recorded.replies[i].status) << i;
    }
    EXPECT_EQ(BeAt(replayed[9].data, 36), 0x75626265u);
    EXPECT_EQ(replay.WaitForEnd(kEndTimeoutMs), 0) << replay.ErrorOutput();

    // A second scrub to the same output must fail with exit code 1 and leave the file alone, which
    // the last comparison checks against the lines read before.
    const test::Finished again = test::RunToEnd({test::SimPath(), "scrub", recorded.log, scrubbed});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "ieee1394-bus-sim: " + scrubbed +
                             ": exists already; it is not "
                             "overwritten\n");
    EXPECT_EQ(JsonLines(test::ReadFile(scrubbed)), after);
}

}  // namespace
}  // namespace simtest
