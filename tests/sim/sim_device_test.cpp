// The target device: nickname section, vendor block table with its lock word and settings area,
// and the firmware loader's commands, timing and persistence.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "tests/sim/sim_client.h"
#include "tests/support/simulator.h"

namespace simtest {
namespace {

using test::ReadFile;
using test::Simulator;

// Each test writes a one-device scenario, starts a simulator on it and talks to the device over
// the simulator's socket. Reads follow pointers from fixed addresses to the nickname record and
// the vendor settings, while firmware commands go through a Loader built on the same client. Tests
// that check persistence close their client, stop the simulator and start it again through the
// same Simulator object, so that the second run finds what the first one saved. Tests that change
// images mostly set the flash time to 0, and one sets it to a minute to catch a command while it
// runs.
constexpr std::uint8_t kDevice = 0;

// The device comes first and so is node 0, which is kDevice; the local node is node 1. The fields
// are pasted in after a comma, so deviceFields must hold at least one complete JSON member. A
// non-empty timings is a whole member too, and lands at the top level beside "adapters".
std::string OneDevice(const std::string& deviceFields, const std::string& timings = "")
{
    return R"({ "adapters": [ { "nodes": [ { "kind": "device", )" + deviceFields +
           R"( }, { "kind": "local" } ] } ])" + (timings.empty() ? "" : ", " + timings) + " }";
}

// Tests rely on this order: "boot" is descriptor 0 and "dice" is descriptor 1. They also rely on
// version 1.2, which differs from the 1.5 that the update tests install.
const std::string kDiceDevice = OneDevice(R"("nickname": "Rack B, left",
                 "images": [ { "name": "boot", "major": 1, "minor": 0 },
                             { "name": "dice", "major": 1, "minor": 2 } ])");

// Where the vendor settings live, found as the tool finds them.
struct Settings {
    std::uint32_t block = 0;  // B, the AdrLo of the vendor block
    std::uint64_t base = 0;   // the settings area's 48-bit address
};

// Follows the table offset at 0xFFFFE0000018, then scans the table for the entry whose first two
// quadlets are 0x00B7C4 and 0x100. The result is nullopt when the offset or the count cannot be
// read, or when no entry matches.
std::optional<Settings> LocateSettings(Client& client)
{
    auto table = client.ReadQuadlet(kDevice, 0xFFFF'E000'0018);
    if (!table) {
        return std::nullopt;
    }
    // The table offset counts from 0xE0000000, and t is only the low 32 bits of the address; each
    // read adds the 0xFFFF high part again.
    std::uint32_t t = 0xE000'0000 + *table;
    auto count = client.ReadQuadlet(kDevice, 0xFFFF'0000'0000 + t);
    // Testing count in the loop condition turns a failed count read into zero rounds, which ends
    // in nullopt.
    for (std::uint32_t i = 0; count && i < *count; ++i) {
        // The entries follow the 4-byte count and take 20 bytes each, so entry 0 is at t + 4 and
        // entry 1 at t + 24.
        std::uint64_t entry = 0xFFFF'0000'0000 + t + 4 + 20 * i;
        if (client.ReadQuadlet(kDevice, entry) == 0x00B7C4u &&
            client.ReadQuadlet(kDevice, entry + 4) == 0x100u) {
            Settings settings;
            // The offset in the entry is relative to the start of the table, not to the entry
            // itself.
            settings.block = t + *client.ReadQuadlet(kDevice, entry + 8);
            std::uint32_t h = *client.ReadQuadlet(kDevice, 0xFFFF'0000'0000 + settings.block + 4);
            std::uint32_t o = *client.ReadQuadlet(kDevice, 0xFFFF'0000'0000 + settings.block + 8);
            // The high part is the low half of h minus one, kept to 16 bits: 0xFFFF gives 0xFFFE.
            std::uint64_t adrHi = static_cast<std::uint16_t>((h & 0xFFFF) - 1);
            // The shifted high part is 64 bits wide and comes first, so a carry out of the low
            // half is kept. With adrHi 0xFFFE, block 0xE0000360 and o 0xCA0 the sum is
            // 0xFFFEE0001000.
            settings.base = (adrHi << 32) + settings.block + o;
            return settings;
        }
    }
    return std::nullopt;
}

// Goes from the section offset to the record offset to the record, whose first byte is the text
// length. A failed read counts as 0, so it shows up as a wrong nickname in the caller's comparison
// and not as an error here.
std::string ReadNickname(Client& client)
{
    std::uint32_t s = 0xE000'0000 + client.ReadQuadlet(kDevice, 0xFFFF'E000'0010).value_or(0);
    std::uint32_t field = client.ReadQuadlet(kDevice, 0xFFFF'0000'0000 + s + 0x14).value_or(0);
    // The top bit of the field is not part of the offset and is masked off; the remaining 31 bits
    // count from s + 4.
    std::uint64_t r = 0xFFFF'0000'0000 + s + 4 + (field & 0x7FFF'FFFF);
    std::uint32_t q = client.ReadQuadlet(kDevice, r).value_or(0);
    std::size_t length = q >> 24;
    std::string text;
    // The first quadlet has room for three characters after the length byte. "Rack B, left" has
    // 12, so 3 come from here and 9 from the next three quadlets; a length of 0 skips both loops.
    for (int shift = 16; shift >= 0 && text.size() < length; shift -= 8) {
        text += static_cast<char>((q >> shift) & 0xFF);
    }
    // Each round adds up to four characters even when its read fails, so the loop ends after 63
    // rounds at the latest.
    for (std::uint64_t next = r + 4; text.size() < length; next += 4) {
        std::uint32_t quadlet = client.ReadQuadlet(kDevice, next).value_or(0);
        for (int shift = 24; shift >= 0 && text.size() < length; shift -= 8) {
            text += static_cast<char>((quadlet >> shift) & 0xFF);
        }
    }
    return text;
}

// The lengths cover the edges of the record: 0 has no text, 3 just fills the first quadlet, and
// 255 is the most a one-byte length can say, with its last 252 characters filling exactly 63
// quadlets.
TEST(SimDevice, NicknameRecordHoldsTheScenarioNickname)
{
    for (const std::string& nickname : {std::string("Rack B, left"), std::string(""),
                                        std::string("abc"), std::string(255, 'n')}) {
        Simulator sim;
        ASSERT_TRUE(sim.Start(OneDevice(R"("nickname": ")" + nickname + "\"")));
        Client client(sim.SocketPath());
        EXPECT_EQ(ReadNickname(client), nickname);
    }
}

// The scenario is UTF-8; the device holds its texts in Latin-1, one byte a character, as the
// updater reads them.
TEST(SimDevice, NicknameIsStoredInLatin1)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(OneDevice(R"("nickname": "Régie Süd ½")")));
    Client client(sim.SocketPath());
    // The expected text is split after \xFC because a hex escape takes every hex digit that
    // follows, and the "d" of "Süd" is one. The stored length must be 11, the number of
    // characters, not the 14 bytes of the UTF-8 text.
    EXPECT_EQ(ReadNickname(client),
              "R\xE9gie S\xFC"
              "d \xBD");
}

TEST(SimDevice, VendorBlockLeadsToLockWordAndStoredVendorId)
{
    struct Case {
        const char* stored;
        std::uint32_t expected;  // the quadlet at settings + 96, bits 7..0 cleared
    };
    // The ID is stored low byte first but read as a big-endian quadlet, so 0x00B7C4 lies in memory
    // as C4 B7 00 and reads back as 0xC4B700xx.
    for (const Case& c : {Case{"0x00B7C4", 0xC4B70000}, Case{"0x00B700", 0x00B70000}}) {
        Simulator sim;
        std::string field = std::string(R"("stored_vendor_id": ")") + c.stored + "\"";
        ASSERT_TRUE(sim.Start(OneDevice(field)));
        Client client(sim.SocketPath());
        auto settings = LocateSettings(client);
        ASSERT_TRUE(settings);
        EXPECT_NE(settings->base >> 32, 0xFFFFu);  // the settings area has an AdrHi of its own
        // The lock word is the first quadlet of the vendor block, and it reads 0 on a fresh
        // device.
        EXPECT_EQ(client.ReadQuadlet(kDevice, 0xFFFF'0000'0000 + settings->block), 0u);
        auto stored = client.ReadQuadlet(kDevice, settings->base + 96);
        ASSERT_TRUE(stored);
        // The ID fills only three bytes; the fourth is masked out, so the test makes no claim
        // about it.
        EXPECT_EQ(*stored & 0xFFFFFF00, c.expected) << c.stored;
    }
}

TEST(SimDevice, LockWordAndSettingsTakeWritesAndKeepThemAcrossARestart)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(OneDevice(R"("stored_vendor_id": "0x00B700")")));
    // The lambda is called on the spot so that its client is gone before the simulator stops,
    // while the addresses it found stay usable for the second run.
    auto settings = [&] {
        Client client(sim.SocketPath());
        auto found = LocateSettings(client);
        EXPECT_TRUE(found);
        std::uint64_t lock = 0xFFFF'0000'0000 + found->block;

        EXPECT_EQ(client.WriteQuadlets(kDevice, lock, {1}), 0u);
        EXPECT_EQ(client.ReadQuadlet(kDevice, lock), 1u);
        // These are byte writes of 3 and 2 bytes, so the settings area has to accept lengths that
        // are not whole quadlets.
        EXPECT_EQ(client.Write(kDevice, found->base + 96, {0xC4, 0xB7, 0x00}), 0u);
        EXPECT_EQ(client.Write(kDevice, found->base + 18, {0xFF, 0xFF}), 0u);
        EXPECT_EQ(client.WriteQuadlets(kDevice, lock, {0}), 0u);
        return *found;
    }();
    ASSERT_TRUE(sim.Stop());

    // The scenario still gives 0x00B700, so reading 0xC4B700 below shows that the saved state wins
    // over the scenario.
    ASSERT_TRUE(sim.Start(OneDevice(R"("stored_vendor_id": "0x00B700")")));
    Client client(sim.SocketPath());
    EXPECT_EQ(client.ReadQuadlet(kDevice, settings.base + 96).value_or(0) & 0xFFFFFF00,
              0xC4B70000u);
    // The two bytes written at offset 18 are the low half of the quadlet at offset 16.
    EXPECT_EQ(client.ReadQuadlet(kDevice, settings.base + 16).value_or(0) & 0xFFFF, 0xFFFFu);
}

TEST(SimDevice, DescriptorsCarryPackedNamesAndVersionsAndEndWithANonzeroStatus)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(kDiceDevice));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);

    auto dice = loader.ReadDescriptor(1);
    ASSERT_TRUE(dice);
    ASSERT_EQ(dice->bytes.size(), 184u);
    Bytes expected(184, 0);
    const Bytes name{0x65, 0x63, 0x69, 0x64};  // "dice", four bytes to a quadlet, reversed
    std::copy(name.begin(), name.end(), expected.begin());
    // Versions are big-endian quadlets, so a small number shows only in the last of its four
    // bytes.
    expected[47] = 1;  // major at byte 44
    expected[51] = 2;  // minor at byte 48
    // Comparing the whole array also requires each byte outside the name and the versions to be
    // zero.
    EXPECT_EQ(dice->bytes, expected);

    EXPECT_EQ(loader.ReadDescriptor(0)->name, "boot");
    std::uint32_t status = 0;
    // Index 2 is one past the last image; the nonzero status is how a reader that walks the
    // indexes learns where to stop.
    EXPECT_FALSE(loader.ReadDescriptor(2, &status));
    EXPECT_NE(status, 0u);
}

TEST(SimDevice, UploadSumIsTheSumOfTheUploadedBytes)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(kDiceDevice));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    // 1999 is not a multiple of 4, so the last quadlet carries only three image bytes and the sum
    // must still come out right.
    Bytes image = MakeImage(1999, 300, "1", "5");
    ASSERT_TRUE(loader.Upload(image));
    std::uint32_t sum = 0;
    for (std::uint8_t byte : image) {
        sum += byte;
    }
    EXPECT_EQ(loader.UploadSum(1999), sum);
    EXPECT_EQ(loader.UploadSum(0), 0u);
    // 1048574 + 4 is 1048578, two bytes more than the 1 MiB buffer. The command must still finish,
    // with an error status, and not leave the execute bit set.
    CommandResult tooLong = loader.Run(3, {1024 * 1024 - 2, 4, 0});  // past the upload buffer
    EXPECT_TRUE(tooLong.finished);
    EXPECT_NE(tooLong.status, 0u);
}

TEST(SimDevice, CreatedImageTakesItsVersionFromTheUploadedHeader)
{
    struct Case {
        const char* major;
        const char* minor;
        std::int32_t expectedMajor;
        std::int32_t expectedMinor;
    };
    // The texts are read as leading white space, an optional sign and then digits up to the first
    // other character, so " +2x" gives 2, and text without digits gives 0.
    const Case cases[] = {
        {"1", "05", 1, 5}, {" +2x", "\t7", 2, 7},      {"-3", "12", -3, 12},
        {"x", "y", 0, 0},  {"1", "1234567", 1, 12345},  // reading stops after marker + 66
    };
    Simulator sim;
    ASSERT_TRUE(sim.Start(kDiceDevice, {"--flash-ms", "0"}));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    for (const Case& c : cases) {
        Bytes image = MakeImage(5000, 1000, c.major, c.minor);
        ASSERT_TRUE(loader.Upload(image));
        // Creating a name that exists fails, so each round deletes "dice" first. The new image
        // then appears at index 1, behind "boot".
        EXPECT_EQ(loader.Delete("dice").status, 0u);
        EXPECT_EQ(loader.Create(5000, "dice").status, 0u);
        auto all = loader.AllDescriptors();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1].name, "dice");
        EXPECT_EQ(all[1].major, c.expectedMajor) << c.major << " / " << c.minor;
        EXPECT_EQ(all[1].minor, c.expectedMinor) << c.major << " / " << c.minor;
    }
    // Only the first marker counts, and a marker beyond the created length is not seen.
    Bytes twoMarkers = MakeImage(5000, 4000, "9", "9");
    Bytes first = MakeImage(5000, 100, "4", "1");
    // The 67 bytes from marker + 0 to marker + 66 hold the marker and both version texts, so this
    // puts a complete 4.1 header ahead of the 9.9 one at 4000.
    std::copy(first.begin() + 100, first.begin() + 167, twoMarkers.begin() + 100);
    ASSERT_TRUE(loader.Upload(twoMarkers));
    ASSERT_EQ(loader.Delete("dice").status, 0u);
    ASSERT_EQ(loader.Create(5000, "dice").status, 0u);
    EXPECT_EQ(loader.AllDescriptors()[1].major, 4);
    ASSERT_EQ(loader.Delete("dice").status, 0u);
    // This create reuses the upload from above. Its 50 bytes end before the marker at 100, so the
    // version falls back to 0.
    ASSERT_EQ(loader.Create(50, "dice").status, 0u);
    EXPECT_EQ(loader.AllDescriptors()[1].major, 0);
}

TEST(SimDevice, DeleteOfAMissingImageAndCreateOfAnExistingOneFail)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(kDiceDevice, {"--flash-ms", "0"}));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    EXPECT_NE(loader.Delete("nothing").status, 0u);
    // The refused create must leave the existing image alone, as the delete that follows still has
    // to find it.
    EXPECT_NE(loader.Create(10, "dice").status, 0u);
    EXPECT_EQ(loader.Delete("DICE").status, 0u);  // names compare without case, as the tool does
    EXPECT_NE(loader.Delete("dice").status, 0u);
    EXPECT_EQ(loader.AllDescriptors().size(), 1u);
}

TEST(SimDevice, ExecuteBitStaysSetWhileAFlashCommandRuns)
{
    Simulator sim;
    // A minute is far longer than the polls below take, so the delete is still running at each of
    // them.
    ASSERT_TRUE(sim.Start(kDiceDevice, {"--flash-ms", "60000"}));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    ASSERT_TRUE(loader.Start(1, PackName("dice", 2)));
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(client.ReadQuadlet(kDevice, kLoaderCommand), kExecute | 1u);
    }
    // A second command finds the loader busy, and its start is ignored.
    EXPECT_TRUE(loader.Run(0, {0}).busyAtStart);
    // The write itself succeeds on the bus. Only the start is dropped, which shows in the register
    // still holding opcode 1 and not 0.
    EXPECT_EQ(client.WriteQuadlets(kDevice, kLoaderCommand, {kExecute | 0}), 0u);
    EXPECT_EQ(client.ReadQuadlet(kDevice, kLoaderCommand), kExecute | 1u);
}

// A slow bus leaves a test that watches the log time to act between two requests: each request
// is served (and logged) no sooner than its answer time after it arrived.
TEST(SimDevice, AnswerTimeHoldsEveryRequestBack)
{
    // Must match the answer_ms in the scenario text below.
    constexpr int kAnswerMs = 30;
    Simulator sim;
    ASSERT_TRUE(sim.Start(OneDevice(R"("images": [])", R"("timings": { "answer_ms": 30 })")));
    Client client(sim.SocketPath());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.ReadQuadlet(kDevice, kLoaderCommand));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Only a lower bound is checked, 90 ms for three requests sent one after another, so a slow
    // machine cannot fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(3 * kAnswerMs));
}

TEST(SimDevice, BusyPollsKeepTheExecuteBitForThatManyPolls)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(OneDevice(R"("images": [])", R"("timings": { "busy_polls": 3 })")));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    CommandResult result = loader.Run(4, {0});
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.polls, 4);  // three see the bit set, the fourth sees it clear
}

TEST(SimDevice, ExactImageNamesTellDiceFromDICE)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(OneDevice(R"("image_names": "exact",
                                       "images": [ { "name": "DICE", "major": 1, "minor": 2 } ])"),
                          {"--flash-ms", "0"}));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    // Were names compared without case here, this would delete "DICE" and return 0.
    EXPECT_EQ(loader.Delete("dice").status, 3u) << "no image of that name";
    EXPECT_EQ(loader.Delete("DICE").status, 0u);
    EXPECT_TRUE(loader.AllDescriptors().empty());
}

// A restart of the simulator stands for its driver restarting under a device that stays
// powered: the last summed upload is still in the device's memory, so a create after the
// restart makes the image from it.
TEST(SimDevice, SummedUploadOutlivesARestart)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(kDiceDevice, {"--flash-ms", "0"}));
    {
        Client client(sim.SocketPath());
        Loader loader(client, kDevice);
        const Bytes image = MakeImage(3000, 0, "1", "05");
        ASSERT_TRUE(loader.Upload(image));
        // The value is not compared; the sum is asked for because it is the summed upload that is
        // kept for the next run.
        ASSERT_TRUE(loader.UploadSum(3000).has_value());
    }
    ASSERT_TRUE(sim.Stop());

    ASSERT_TRUE(sim.Start(kDiceDevice, {"--flash-ms", "0"}));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    ASSERT_EQ(loader.Delete("dice").status, 0u);
    ASSERT_EQ(loader.Create(3000, "dice").status, 0u);
    auto all = loader.AllDescriptors();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].major, 1);
    // The scenario gives "dice" version 1.2, so minor 5 can only come from the upload made before
    // the restart.
    EXPECT_EQ(all[1].minor, 5);
}

TEST(SimDevice, FinishedUpdateShowsAfterARestart)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(kDiceDevice, {"--flash-ms", "0"}));
    {
        Client client(sim.SocketPath());
        Loader loader(client, kDevice);
        ASSERT_TRUE(loader.Upload(MakeImage(3000, 0, "1", "05")));
        ASSERT_EQ(loader.Delete("dice").status, 0u);
        ASSERT_EQ(loader.Create(3000, "dice").status, 0u);
    }
    ASSERT_TRUE(sim.Stop());

    // This run only reads descriptors, so it needs no flash time option.
    ASSERT_TRUE(sim.Start(kDiceDevice));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    auto all = loader.AllDescriptors();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].name, "dice");
    EXPECT_EQ(all[1].major, 1);
    EXPECT_EQ(all[1].minor, 5);
}

// A simulator killed in the middle of a save must leave a whole state file behind, so a save
// replaces the file rather than rewriting it: a reader that opened it before still reads the
// old state in full.
TEST(SimDevice, StateFileIsReplacedWholeNotRewrittenInPlace)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(kDiceDevice, {"--flash-ms", "0"}));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    // The first delete makes the simulator save, so a state file that still lists "dice" exists to
    // be opened.
    ASSERT_EQ(loader.Delete("boot").status, 0u);
    std::ifstream before(sim.StatePath());
    ASSERT_TRUE(before.is_open());

    ASSERT_EQ(loader.Delete("dice").status, 0u);
    // Nothing is read from the stream until the second save is done. A rewrite in place would show
    // the new text here, while a replaced file stays readable through the open stream. The extra
    // parentheses keep the line from being parsed as a function declaration.
    std::string old((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_NE(old.find("\"dice\""), std::string::npos) << old;
    EXPECT_EQ(ReadFile(sim.StatePath()).find("\"dice\""), std::string::npos);
    // The ".new" file must be gone once the save is complete.
    EXPECT_FALSE(std::ifstream(sim.StatePath() + ".new").is_open());
}

TEST(SimDevice, LogNamesTheLoaderCommandsThatReachedTheDevice)
{
    Simulator sim;
    ASSERT_TRUE(sim.Start(kDiceDevice, {"--flash-ms", "0"}));
    Client client(sim.SocketPath());
    Loader loader(client, kDevice);
    ASSERT_EQ(loader.Delete("dice").status, 0u);
    std::string log = sim.Log();
    // The address is kLoaderCommand and the data is kExecute with opcode 1; n counts the whole
    // 44-byte request, of which 4 bytes are payload.
    EXPECT_NE(log.find("ASYNC_WRITE n=44 node=0 gen=0 addr=0xFFFFE0100004 len=4 data=80000001 -> 0 "
                       "loader=DELETE_IMAGE"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("loader DELETE_IMAGE finished status=0x0 name=dice"), std::string::npos);
}

}  // namespace
}  // namespace simtest
