// The command-line updater against the real ieee1394-bus-sim, through the socket backend and
// through the kernel backend: command lines and scenarios with the output, the exit status and
// the device's flash images at the end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "device/fw_device.h"
#include "device/update_lock.h"
#include "image/image_file.h"
#include "platform/win32/console.h"
#include "res/resource.h"
#include "tests/e2e/backend_dimension.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/named_objects.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_registry.h"
#include "tests/support/valid_image.h"
#include "tools/fw_update/fw_update_cli.h"

namespace {

using nlohmann::json;

// The user at the terminal: the answers typed, and a Ctrl-C when a text appears.
struct Terminal : fwupdate::Console {
    // Both streams only accumulate, so a test can compare a whole run's text once Run has
    // returned.
    std::string out;
    std::string err;
    // Consumed from the front, one per ReadLine. An answer left over at the end is not reported by
    // the table test, unlike a leftover in ctrlCAt.
    std::vector<std::string> answers;
    // Reported through OutIsTerminal. While false the updater prints plain "upload: 10%" lines,
    // and when true it redraws a single progress line.
    bool terminal = false;
    // Typed once when the output or the error stream first carries the text.
    std::vector<std::string> ctrlCAt;

    void Out(std::string_view text) override
    {
        // The text is stored before the Ctrl-C check, so it is already in the record when the
        // event is raised.
        out += text;
        CtrlCWhenSeen(text);
    }
    void Err(std::string_view text) override
    {
        // Error text can trigger a Ctrl-C too. CtrlCTwiceDuringTheDeleteAbandons needs this, as
        // its second trigger, "Press Ctrl-C again", is part of the warning written here.
        err += text;
        CtrlCWhenSeen(text);
    }
    bool ReadLine(std::string& line) override
    {
        // Running out of answers reads as the end of input, so an unexpected prompt gets false
        // back instead of blocking the test.
        if (answers.empty()) {
            return false;
        }
        line = answers.front();
        answers.erase(answers.begin());
        return true;
    }
    bool OutIsTerminal() const override { return terminal; }

private:
    // Looks only at the text of this one call, not at what has accumulated, so a trigger has to
    // lie wholly within a single Out or Err. One call uses up at most one trigger.
    void CtrlCWhenSeen(std::string_view text)
    {
        // Only the front entry is compared. With {"Initializing program ROM.", "Press Ctrl-C
        // again"}, the second text is not looked for until the first has been seen.
        if (!ctrlCAt.empty() && text.find(ctrlCAt.front()) != std::string_view::npos) {
            // Removed before the event is raised, so the same text appearing again cannot type a
            // second Ctrl-C.
            ctrlCAt.erase(ctrlCAt.begin());
            // Group 0 addresses every process that shares this console, the test process included.
            // Run executes inside this process, so its own handler receives the event, on a thread
            // that Windows creates for it.
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        }
    }
};

// Written as the updater prints and accepts an identifier: 16 hexadecimal digits without "0x". The
// scenario's own "eui64" values carry the prefix, which ScenarioWithDevices adds.
constexpr const char* kDevice = "00B7C40100001A2B";
constexpr const char* kSecond = "00B7C40100001A2C";
constexpr const char* kThird = "00B7C40100001A2D";
// The upload totals in the expected outputs are 19999, one byte fewer than this size. Changing it
// means changing those texts and the percentages with them.
constexpr std::size_t kImageSize = 20000;

// Builds one complete error line, prefix and newline included, so that expected error output can
// be compared for equality and not just searched.
std::string Line(const std::string& why)
{
    return std::string("ieee1394-fw-update: ") + why + "\n";
}

// The default bus with `extra` more devices like its own, numbered after it.
json ScenarioWithDevices(int extra)
{
    json scenario = e2e::DefaultScenario();
    // A reference into `scenario`, so the insertions below change the object that is returned.
    json& nodes = scenario["adapters"][0]["nodes"];
    const char* euis[] = {kSecond, kThird};
    for (int k = 0; k < extra; ++k) {
        // A separate copy, so the identifier and nickname set next leave the default device as it
        // was.
        json copy = e2e::DeviceNode(scenario);
        copy["eui64"] = std::string("0x") + euis[k];
        // Continues the default device's "Studio Rack A": k = 0 gives "Studio Rack B" and k = 1
        // gives "Studio Rack C".
        copy["nickname"] = "Studio Rack " + std::string(1, static_cast<char>('B' + k));
        // The local node stays last and each copy lands after the previous one. The devices
        // therefore appear as nodes 1, 2 and 3 in the order A, B, C, which the expected listings
        // rely on.
        nodes.insert(nodes.end() - 1, copy);  // before the local node
    }
    return scenario;
}

// The state of the image file before the run. Missing writes no file at all; BadSum and NoMarker
// each spoil one property so that a single check is what fails.
enum class File { Valid, Missing, BadSum, NoMarker };

// One row of the table, filled by position, so a new field in the middle shifts the values of
// every row. Fields after the last one a row gives keep their defaults.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int devices = 1;  // of the default kind on the bus
    // A `{}` in a row makes this list empty and does not select the default, so rows that want a
    // particular flash time spell it out.
    std::vector<std::string> simArgs = {"--flash-ms", "200"};
    std::vector<std::string> answers = {};
    std::vector<std::string> ctrlCAt = {};
    // Has no default, so each row has to reach at least this far and state its status.
    int exitCode;
    // Texts standard error holds, in order, and nothing else; empty: nothing.
    std::vector<std::string> errLines;
    // Texts standard output carries.
    std::vector<std::string> outHas;
    // Describes the default device even when another one is updated. NamedAmongThree updates the
    // third device and so expects the old images here. If left empty, the images are not compared.
    std::string images;  // of the default device at the end
    File file = File::Valid;
    // Paired with the device's 1.02: the rows for an equal version set 2, which makes the file
    // 1.02 as well.
    int fileMinor = e2e::kFileMinor;
    // What reached the device (e2e::DeviceTraffic), where it matters.
    const char* traffic = nullptr;
};

// Turns a multi-line resource text into the single line the command line prints: each newline
// becomes a space and trailing spaces are cut, so "a\nb\n" gives "a b". For a text of nothing but
// blanks, find_last_not_of returns npos, npos + 1 wraps to 0, and the result is empty.
std::string Retry(UINT id)
{
    std::string text = e2e::Text(id);
    for (char& c : text) {
        c = c == '\n' ? ' ' : c;
    }
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Built before main, so the Retry call in it loads its resource text that early. Some numbers
// depend on each other: the first progress line is 10% at 2048 bytes, as 1536 of 19999 is only 7%.
// A CREATE_IMAGE fault count of 5 uses up one round of attempts, so the next round succeeds; a
// count of 10 also uses up the round allowed by "--retries 1". The rows with a Ctrl-C during the
// delete use a flash time of 1500 ms so that the delete is still under way when the key arrives.
const Case kCases[] = {
    {"WholeUpdate",
     {"update", "--yes"},
     1,
     {"--flash-ms", "200"},
     {},
     {},
     0,
     {},
     {"Device: adapter 0  node 1  00B7C40100001A2B  Tessel 810 Audio Interface  \"Studio Rack A\""
      "  firmware 1.02\nFile:   ./IEEE1394_Firmware.bin, version 1.05\n"
      "Uploading firmware to device.\nupload: 10% (2048/19999 bytes)\n",
      "upload: 100% (19999/19999 bytes)\nupload: done\nInitializing program ROM.\ndelete: "
      "done\nUpdating program ROM.\ncreate: done\nThe update was completed.\n"},
     e2e::kNewImages},
    {"ConfirmedAtThePrompt",
     {"update"},
     1,
     {"--flash-ms", "0"},
     {"y"},
     {},
     0,
     {},
     {"Update the device now? [y/N] "},
     e2e::kNewImages},
    {"DeclinedAtThePrompt",
     {"update"},
     1,
     {},
     {"n"},
     {},
     130,
     {"not updated: the update was declined"},
     {"Update the device now? [y/N] "},
     e2e::kOldImages},
    {"DryRunWritesNothing",
     {"update", "--dry-run"},
     1,
     {},
     {},
     {},
     0,
     {},
     {"Dry run: the device and the file pass; nothing was written.\n"},
     e2e::kOldImages,
     File::Valid,
     e2e::kFileMinor,
     "READ_DESCRIPTORx2"},
    {"NamedAmongThree",
     {"update", "--yes", "--device", kThird},
     3,
     {"--flash-ms", "0"},
     {},
     {},
     0,
     {},
     {"00B7C40100001A2D", "The update was completed.\n"},
     e2e::kOldImages},
    {"TwoAndNoneNamed",
     {"update", "--yes"},
     2,
     {},
     {},
     {},
     4,
     {"2 devices found; name the one to update with --device EUI64"},
     {"adapter 0  node 1  00B7C40100001A2B  Tessel 810 Audio Interface  \"Studio Rack A\"  "
      "firmware 1.02\nadapter 0  node 2  00B7C40100001A2C  Tessel 810 Audio Interface  "
      "\"Studio Rack B\"  firmware 1.02\n"},
     e2e::kOldImages},
    {"NamedDeviceAbsent",
     {"update", "--yes", "--device", kThird},
     2,
     {},
     {},
     {},
     4,
     {"no device 00B7C40100001A2D on the bus; found 00B7C40100001A2B, 00B7C40100001A2C"},
     {},
     e2e::kOldImages},
    {"EqualVersionRefused",
     {"update", "--yes"},
     1,
     {},
     {},
     {},
     3,
     {"the device runs version 1.02, not older than the file's 1.02; --force updates it again"},
     {},
     e2e::kOldImages,
     File::Valid,
     2},
    {"EqualVersionForced",
     {"update", "--yes", "--force"},
     1,
     {"--flash-ms", "0"},
     {},
     {},
     0,
     {},
     {"The update was completed.\n"},
     e2e::kOldImages,
     File::Valid,
     2},
    {"NoImageFile",
     {"update", "--yes"},
     1,
     {},
     {},
     {},
     5,
     {"{file}: cannot be opened: there is no such file"},
     {},
     e2e::kOldImages,
     File::Missing},
    {"ImageWithABadSum",
     {"update", "--yes"},
     1,
     {},
     {},
     {},
     5,
     {"{file}: not a valid image: its byte sum is 0xFE, not 0xFF"},
     {},
     e2e::kOldImages,
     File::BadSum},
    {"ImageWithoutMarker",
     {"check"},
     1,
     {},
     {},
     {},
     5,
     {"{file}: not a valid image: it holds no image marker 56448A3A-77AB-4631-A34D-5CD917EE4B24"},
     {},
     e2e::kOldImages,
     File::NoMarker},
    {"ValidImageChecked",
     {"check"},
     1,
     {},
     {},
     {},
     0,
     {},
     {"./IEEE1394_Firmware.bin: valid, version 1.05, 20000 bytes\n"},
     e2e::kOldImages},
    {"CreateFailsOnceRetried",
     {"update", "--yes"},
     1,
     {"--flash-ms", "0", "--fault",
      R"({"kind": "loader_status", "opcode": "CREATE_IMAGE", "count": 5})"},
     {},
     {},
     0,
     {"creating the device's flash image failed 5 times; asking whether to try again"},
     {Retry(IDS_ROM_UPDATE_RETRY) + "\n", "The update was completed.\n"},
     e2e::kNewImages},
    {"CreateFailsBeyondTheRetries",
     {"update", "--yes", "--retries", "1"},
     1,
     {"--flash-ms", "0", "--fault",
      R"({"kind": "loader_status", "opcode": "CREATE_IMAGE", "count": 10})"},
     {},
     {},
     1,
     {"creating the device's flash image failed 5 times; asking whether to try again",
      "creating the device's flash image failed 5 times; asking whether to try again",
      "giving up after 1 retry"},
     {},
     e2e::kNoDice},
    {"CreateFailsAndCancelled",
     {"update"},
     1,
     {"--flash-ms", "0", "--fault",
      R"({"kind": "loader_status", "opcode": "CREATE_IMAGE", "count": 5})"},
     {"y", "c"},
     {},
     1,
     {"creating the device's flash image failed 5 times; asking whether to try again"},
     {"Retry or cancel? [r/C] "},
     e2e::kNoDice},
    {"CtrlCBeforeTheUpload",
     {"update", "--yes"},
     1,
     {},
     {},
     {"File:   "},
     130,
     {"abandoned before the update began: the device's firmware is untouched"},
     {},
     e2e::kOldImages,
     File::Valid,
     e2e::kFileMinor,
     "lock-taken lock-free READ_DESCRIPTORx2"},
    {"CtrlCDuringTheUpload",
     {"update", "--yes"},
     1,
     {},
     {},
     {"upload: 10%"},
     130,
     {"stopping the upload: the device keeps the firmware it runs"},
     {},
     e2e::kOldImages},
    {"CtrlCOnceDuringTheDeleteGoesOn",
     {"update", "--yes"},
     1,
     {"--flash-ms", "1500"},
     {},
     {"Initializing program ROM."},
     0,
     {"the device would be left without firmware if the update stopped now; it goes on. Press "
      "Ctrl-C again within 3 s to abandon it"},
     {"The update was completed.\n"},
     e2e::kNewImages},
    {"CtrlCTwiceDuringTheDeleteAbandons",
     {"update", "--yes"},
     1,
     {"--flash-ms", "1500"},
     {},
     {"Initializing program ROM.", "Press Ctrl-C again"},
     130,
     {"the device would be left without firmware if the update stopped now; it goes on. Press "
      "Ctrl-C again within 3 s to abandon it",
      "abandoned: the device may be left without firmware; the command it runs goes on"},
     {},
     ""},
    {"ListsEveryDevice",
     {"list"},
     3,
     {},
     {},
     {},
     0,
     {},
     {"adapter 0  node 1  00B7C40100001A2B  Tessel 810 Audio Interface  \"Studio Rack A\"  "
      "firmware 1.02\nadapter 0  node 2  00B7C40100001A2C  Tessel 810 Audio Interface  "
      "\"Studio Rack B\"  firmware 1.02\nadapter 0  node 3  00B7C40100001A2D  Tessel 810 Audio "
      "Interface  \"Studio Rack C\"  firmware 1.02\n"},
     e2e::kOldImages},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FwUpdateCli : public ::testing::TestWithParam<std::tuple<Case, test::UpdaterBackend>> {};

// The lines, "{file}" standing for the image file's whole path.
std::string ErrorLines(const std::vector<std::string>& whys, const std::string& file)
{
    std::string text;
    // Taken by value because the placeholder is replaced in the copy, leaving the table's row
    // untouched.
    for (std::string why : whys) {
        // Replaces the first "{file}" only; the 6 below is the length of that placeholder. The
        // path is known only at run time because each test gets its own folder.
        if (const auto at = why.find("{file}"); at != std::string::npos) {
            why.replace(at, 6, file);
        }
        text += Line(why);
    }
    return text;
}

// Runs one row on one backend: starts the bus, prepares the file, calls the updater in this
// process, then compares status, output and device. The checks after Run are EXPECTs, so one
// failing run reports all its differences and still reaches Stop.
TEST_P(FwUpdateCli, EndsWithItsOutputExitStatusAndDevice)
{
    const auto& [c, backend] = GetParam();
    test::ScopedNamedObjects names;
    test::Simulator sim;
    // The bus is published for the chosen backend before the simulator starts; the other tests
    // keep the same order.
    sim.PublishAsUpdatersBus(backend);
    // The default scenario already has one device, so a row's count of 3 asks for two extra ones.
    ASSERT_TRUE(sim.Start(ScenarioWithDevices(c.devices - 1).dump(), c.simArgs));
    // The updater is given no path and reports "./IEEE1394_Firmware.bin" in its output, so the
    // file has to be in the current folder. Error lines name it by its whole path instead.
    test::WorkingFolder folder;
    std::vector<BYTE> image = test::ValidImage(kImageSize, e2e::kFileMajor, c.fileMinor);
    if (c.file == File::BadSum) {
        // Lowering one byte by 1 lowers the byte sum from 0xFF to 0xFE, the value the expected
        // error quotes. A last byte of 0 would wrap to 0xFF and change the sum, modulo 256, by the
        // same amount.
        image.back() -= 1;
    } else if (c.file == File::NoMarker) {
        // Zeros with a final 0xFF still add up to 0xFF, so this image passes the sum check and is
        // refused only for its missing marker.
        image.assign(kImageSize, 0);
        image.back() = 0xFF;
    }
    if (c.file != File::Missing) {
        folder.WriteImage(image);
    }
    Terminal user;
    user.answers = c.answers;
    user.ctrlCAt = c.ctrlCAt;

    const int code = fwupdate::Run(c.args, user);

    EXPECT_EQ(code, c.exitCode) << user.out << user.err;
    // Compared for equality, so an unexpected extra warning fails the row as well. Standard output
    // is only searched for the row's texts.
    EXPECT_EQ(user.err, ErrorLines(c.errLines, (folder.Path() / "IEEE1394_Firmware.bin").string()));
    for (const std::string& text : c.outHas) {
        EXPECT_NE(user.out.find(text), std::string::npos) << "wanted:\n"
                                                          << text << "\nin:\n"
                                                          << user.out;
    }
    // A trigger that never appeared means the row did not test its interruption, even if the
    // status happens to match. The message calls front() only when the expectation fails, which is
    // exactly when the list is not empty.
    EXPECT_TRUE(user.ctrlCAt.empty()) << "Ctrl-C was not typed at " << user.ctrlCAt.front();
    if (c.traffic != nullptr) {
        // Checks what was sent on the way and not just the final state, so a dry run that wrote
        // something and restored it would still fail.
        EXPECT_EQ(e2e::DeviceTraffic(sim.Log()), c.traffic);
    }
    if (!c.images.empty()) {
        EXPECT_EQ(e2e::DeviceImages(sim), c.images);
    }
    // Comes last, after the log and the flash images have been read from the simulator.
    EXPECT_TRUE(sim.Stop());
}

// Runs every row on every backend, so a new row needs no registration of its own.
INSTANTIATE_TEST_SUITE_P(Table, FwUpdateCli,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(e2e::kBackends)),
                         [](const auto& param) {
                             // GoogleTest requires these names to be unique and made of letters,
                             // digits and underscores, which limits what a row's `name` may
                             // contain. The suffix tells the same row on two backends apart.
                             return std::string(std::get<0>(param.param).name) +
                                    e2e::BackendSuffix(std::get<1>(param.param));
                         });

}  // namespace

namespace {

// A whole update with --json: one JSON object per line, its events in order.
TEST(FwUpdateCliJson, EveryLineIsAnEventOfTheUpdateInOrder)
{
    test::ScopedNamedObjects names;
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    ASSERT_TRUE(sim.Start("", {"--flash-ms", "0"}));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(kImageSize, e2e::kFileMajor, e2e::kFileMinor));
    Terminal user;

    ASSERT_EQ(fwupdate::Run({"update", "--yes", "--json"}, user), fwupdate::EXIT_UPDATED)
        << user.err;

    std::vector<std::string> steps;
    std::vector<unsigned> progress;
    std::istringstream lines(user.out);
    for (std::string line; std::getline(lines, line);) {
        // A line that is not valid JSON throws here and fails the test, which is how the
        // one-object-per-line rule is checked.
        const json event = json::parse(line);
        const std::string kind = event.at("event");
        if (kind == "progress") {
            // Progress events are gathered apart because there are dozens of them; their count and
            // order are checked after the loop.
            progress.push_back(event.at("bytes"));
            EXPECT_EQ(event.at("total"), kImageSize - 1);
            continue;
        }
        // Optional fields fall back to empty text, which is why "phase upload done " ends in a
        // space. Kinds other than phase and result take the last branch, so an unknown event still
        // lands in the list and breaks the comparison.
        steps.push_back(
            kind == "phase" ? kind + " " + event.value("phase", "") + " " +
                                  event.value("state", "") + " " + event.value("text", "")
            : kind == "result"
                ? kind + " " + event.at("exit_code").dump() + " " + event.value("message", "")
                : kind + " " + event.value("eui64", "") + " " + event.value("version", "") + " " +
                      event.value("file_version", ""));
    }
    const std::vector<std::string> expected = {
        "device 00B7C40100001A2B 1.02 1.05",
        "phase upload started Uploading firmware to device.",
        "phase upload done ",
        "phase delete started Initializing program ROM.",
        "phase delete done ",
        "phase create started Updating program ROM.",
        "phase create done ",
        "result 0 Program ROM was correctly updated. Please turn the device off and back on "
        "again to make the update effective."};
    EXPECT_EQ(steps, expected);
    // One event per block of 512 bytes, rounded up: (19999 + 511) / 512 = 40, that is 39 full
    // blocks of 19968 bytes in all and a last one of 31. It is an ASSERT because back() below must
    // not be called on an empty list.
    ASSERT_EQ(progress.size(), (kImageSize - 1 + 511) / 512);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), kImageSize - 1);
    EXPECT_EQ(user.err, "");
    EXPECT_EQ(e2e::DeviceImages(sim), e2e::kNewImages);
    EXPECT_TRUE(sim.Stop());
}

// On a terminal the progress is one line drawn again in place, with the time left.
TEST(FwUpdateCliTerminal, RedrawsOneProgressLine)
{
    test::ScopedNamedObjects names;
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    ASSERT_TRUE(sim.Start("", {"--flash-ms", "0"}));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(kImageSize, e2e::kFileMajor, e2e::kFileMinor));
    Terminal user;
    user.terminal = true;

    ASSERT_EQ(fwupdate::Run({"update", "--yes"}, user), fwupdate::EXIT_UPDATED) << user.err;

    // A carriage return followed by the ANSI sequence that erases to the end of the line, so a
    // shorter text leaves nothing of a longer one behind.
    const std::string redraw = "\r\x1b[K";
    // 512 of 19999 bytes is 2.56%, shown cut down to 2%. The search stops before the time left,
    // which varies from run to run.
    EXPECT_NE(user.out.find(redraw + "Uploading firmware to device. 2% 512/19999 bytes, "),
              std::string::npos)
        << user.out;
    // The next phase's redraw follows the 100% line directly, which shows that no newline comes
    // between them.
    EXPECT_NE(user.out.find(redraw +
                            "Uploading firmware to device. 100% 19999/19999 bytes, 0 s "
                            "left" +
                            redraw + "Initializing program ROM."),
              std::string::npos)
        << user.out;
    EXPECT_EQ(user.out.find("upload: "), std::string::npos) << "no plain lines on a terminal";
    // Only the unit of the duration is matched, since the number depends on the run. The newline
    // after it ends the redrawn line before the closing message.
    EXPECT_TRUE(
        user.out.ends_with(" s\nThe update was completed.\nProgram ROM was correctly "
                           "updated. Please turn the device off and back on again to "
                           "make the update effective.\n"))
        << testing::PrintToString(user.out);
    EXPECT_TRUE(sim.Stop());
}

// The device keeps its texts in Latin-1 (the simulator stores a scenario's UTF-8 so): the
// terminal's line and the JSON object carry them as UTF-8, which JSON requires.
TEST(FwUpdateCliTexts, ADevicesLatin1TextsReachTheTerminalAndJsonAsUtf8)
{
    test::ScopedNamedObjects names;
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    json scenario = e2e::DefaultScenario();
    // All three special characters exist in Latin-1, so the trip through the device loses nothing.
    // The literal has to be compiled to UTF-8, because dump() throws on a string that is not valid
    // UTF-8.
    const std::string nickname = "R\u00e9gie S\u00fcd \u00bd";
    e2e::DeviceNode(scenario)["nickname"] = nickname;
    ASSERT_TRUE(sim.Start(scenario.dump()));
    // Stays without an image file: list has to work with none present.
    test::WorkingFolder folder;

    Terminal plain;
    ASSERT_EQ(fwupdate::Run({"list"}, plain), fwupdate::EXIT_UPDATED) << plain.err;
    EXPECT_NE(plain.out.find("  \"" + nickname + "\"  firmware 1.02"), std::string::npos)
        << plain.out;

    Terminal lines;
    ASSERT_EQ(fwupdate::Run({"list", "--json"}, lines), fwupdate::EXIT_UPDATED) << lines.err;
    // With exceptions off, bad input, invalid UTF-8 included, yields a discarded value, so the
    // next check can print the raw output. The whole output is parsed as one document, which works
    // because the bus has a single device and list prints one object for it.
    const json device = json::parse(lines.out, nullptr, false);
    ASSERT_FALSE(device.is_discarded()) << lines.out;
    EXPECT_EQ(device.at("nickname"), nickname);
    EXPECT_EQ(device.at("eui64"), kDevice);
    EXPECT_TRUE(sim.Stop());
}

// No bus at all: discovery's line, and nothing on standard output.
TEST(FwUpdateCliNoBus, SaysWhereItLookedAndEndsWithNoDevice)
{
    test::ScopedNamedObjects names;
    test::TempRegistry registry;
    test::WorkingFolder folder;
    // A valid image is in place, so update cannot end with the file error and has to report the
    // missing bus.
    folder.WriteImage(test::ValidImage(kImageSize, e2e::kFileMajor, e2e::kFileMinor));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"update", "--yes"}}) {
        Terminal user;
        EXPECT_EQ(fwupdate::Run(args, user), fwupdate::EXIT_NO_DEVICE);
        EXPECT_EQ(user.out, "");
        // Only the beginning is compared, as the rest names the places searched. The newline count
        // below then makes sure that it all stays on one line.
        EXPECT_TRUE(user.err.starts_with(
            "ieee1394-fw-update: no IEEE 1394 bus: no bus adapter was found; looked at "))
            << user.err;
        EXPECT_EQ(std::count(user.err.begin(), user.err.end(), '\n'), 1) << user.err;
    }
}

// Command lines that are not understood: status 2, one line that says why, nothing done.
TEST(FwUpdateCliUsage, RefusesWhatItDoesNotUnderstand)
{
    test::ScopedNamedObjects names;
    test::TempRegistry registry;
    // Covers an empty command line, an unknown command, an unknown option, a value out of range, a
    // missing value, a surplus argument and a malformed identifier.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"flash"},
        {"update", "--bogus"},
        {"update", "--retries", "-1"},
        {"update", "--retries"},
        {"list", "extra"},
        {"update", "--device", "not-an-id", "--yes"},
    };
    // No simulator runs here, so a command line that was wrongly accepted would go on to look for
    // a bus and end with a status other than EXIT_USAGE.
    for (const auto& args : refused) {
        Terminal user;
        EXPECT_EQ(fwupdate::Run(args, user), fwupdate::EXIT_USAGE) << testing::PrintToString(args);
        EXPECT_EQ(user.out, "");
        EXPECT_TRUE(user.err.starts_with("ieee1394-fw-update: ")) << user.err;
    }
    Terminal help;
    // Help and version are answered successfully without a bus, and EXIT_UPDATED serves as their
    // success status as it does for list.
    EXPECT_EQ(fwupdate::Run({"--help"}, help), fwupdate::EXIT_UPDATED);
    EXPECT_NE(help.out.find("list"), std::string::npos);
    Terminal version;
    EXPECT_EQ(fwupdate::Run({"--version"}, version), fwupdate::EXIT_UPDATED);
    // The version goes to standard output with a space after the program's name; error lines have
    // a colon there.
    EXPECT_TRUE(version.out.starts_with("ieee1394-fw-update ")) << version.out;
}

}  // namespace

namespace {

// Another updater holds the device (as a window holds it while it writes to it): update writes
// nothing and ends with 6; list shows the device without looking up its image.
TEST(FwUpdateCliLock, AnotherUpdatersDeviceIsLeftAlone)
{
    test::ScopedNamedObjects names;
    test::Simulator sim;
    sim.PublishAsUpdatersBus();
    ASSERT_TRUE(sim.Start(""));
    test::WorkingFolder folder;
    folder.WriteImage(test::ValidImage(kImageSize, e2e::kFileMajor, e2e::kFileMinor));
    // Take has no argument: the device is named through this global, so it has to be filled in
    // first. Starting from an empty record keeps values of an earlier test out.
    g_CurrentNode = NodeRecord{};
    // The same identifier as kDevice, here as a number. With another value the lock would be for
    // another device and update would not find its own busy.
    g_CurrentNode.UniqueID = UniqueId64::FromValue(0x00B7C40100001A2Bull);
    // Held in the same process that calls Run below, so the test relies on a second holder being
    // refused even within one process.
    CUpdateLock other;
    ASSERT_EQ(other.Take(), UPDATE_LOCK_TAKEN);

    Terminal update;
    EXPECT_EQ(fwupdate::Run({"update", "--yes"}, update), fwupdate::EXIT_DEVICE_BUSY);
    EXPECT_EQ(update.out, "");
    EXPECT_EQ(update.err,
              Line("another updater is writing to the device; nothing was written to it"));
    Terminal list;
    // A busy device does not make list fail: the version is shown as "-" in place of a number.
    EXPECT_EQ(fwupdate::Run({"list"}, list), fwupdate::EXIT_UPDATED);
    EXPECT_EQ(list.out,
              "adapter 0  node 1  00B7C40100001A2B  Tessel 810 Audio Interface  "
              "\"Studio Rack A\"  firmware -\n");
    // Checked after both commands, so it covers update and list, and before the dry run below,
    // which does read descriptors from the device.
    EXPECT_EQ(e2e::DeviceTraffic(sim.Log()), "");
    other.Release();
    Terminal after;
    // With the lock released, the same device and file pass, so neither of them was a reason for
    // the earlier refusal. A dry run leaves the flash as it was for the comparison that follows.
    EXPECT_EQ(fwupdate::Run({"update", "--yes", "--dry-run"}, after), fwupdate::EXIT_UPDATED)
        << after.err;
    EXPECT_EQ(e2e::DeviceImages(sim), e2e::kOldImages);
    EXPECT_TRUE(sim.Stop());
}

}  // namespace
