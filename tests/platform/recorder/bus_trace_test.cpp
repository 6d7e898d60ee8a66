// Recording a session's bus traffic (IEEE1394_BUS_TRACE): what the recording holds, line by
// line, through the fake driver; that nothing is recorded unless asked; that an existing file
// is never written; and that a failed write ends the recording, never the session.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <sstream>

#include "fu_version.h"
#include "platform/recorder/bus_trace.h"
#include "platform/win32/bus_driver.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testing/fake_driver.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/support/device_calls.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::testing::FakeDriver;
using test::CLASS_A;
using test::CLASS_B;

constexpr DWORD NO_ANSWER = 121;  // ERROR_SEM_TIMEOUT

// A recording asked for through the environment, with the recorder installed as the shipped
// programs install it, ended when the test ends.
class ScopedBusTrace {
public:
    explicit ScopedBusTrace(const std::string& path)
        : m_variable(platform::BUS_TRACE_VARIABLE, path.c_str())
    {
        platform::InstallBusRecorder();
    }
    ~ScopedBusTrace() { platform::EndBusTrace(); }
    ScopedBusTrace(const ScopedBusTrace&) = delete;
    ScopedBusTrace& operator=(const ScopedBusTrace&) = delete;

private:
    test::ScopedEnvironment m_variable;
};

// Collects the debugger output (standard error) while it lives.
class CapturedOutput {
public:
    CapturedOutput()
    {
        platform::testing::SetDebugOutputHook([this](const std::string& text) { m_text += text; });
    }
    ~CapturedOutput() { platform::testing::SetDebugOutputHook({}); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

std::vector<json> Lines(const std::string& path)
{
    std::vector<json> lines;
    std::istringstream text(test::ReadFile(path));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// Hexadecimal written in groups, joined as the recording writes it.
std::string Joined(std::string text)
{
    std::erase(text, ' ');
    return text;
}

// A line without the times, which no test can know.
json Timeless(json line)
{
    line.erase("t");
    line.erase("us");
    return line;
}

// Answers a read with four bytes at the payload, a write with its own bytes, and the local
// node ID with node 2.
DWORD Answer(DWORD code, std::vector<BYTE>& buffer)
{
    if (code == IOCTL_BUS_ASYNC_READ) {
        buffer[36] = 0x04;
        buffer[37] = 0x04;
        buffer[38] = 0x1F;
        buffer[39] = 0x2A;
    } else if (code == IOCTL_BUS_GET_LOCAL_NODE_ID) {
        buffer[0] = 0xC2;
        buffer[1] = 0xFF;
    }
    return ERROR_SUCCESS;
}

std::vector<BYTE> RomRead()
{
    return test::Hex(
        "00000000 01000000 c1ff 0000 ffff 0000 000400f0 04000000 00020000 "
        "00000000 00000000 00000000 00000000");
}

std::vector<BYTE> LockWrite()
{
    return test::Hex(
        "00000000 01000000 c1ff 0000 ffff 0000 600300e0 04000000 00020000 "
        "00000000 01000000 00000001 00000000");
}

TEST(BusTrace, RecordsTheListingTheOpenAndEveryRequestWithItsAnswer)
{
    test::TempDir dir;
    const std::string path = dir.File("session.trace");
    ScopedBusTrace trace(path);
    FakeDriver driver(CLASS_A, Answer, "adapter0");
    platform::testing::FakeDriversOnly fakeOnly;

    EXPECT_TRUE(test::ListInterfaces(CLASS_B).empty());
    ASSERT_EQ(test::ListInterfaces(CLASS_A).size(), 1u);
    HANDLE handle = test::OpenDevice(driver.DevicePath());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<BYTE> read = RomRead();
    std::vector<BYTE> write = LockWrite();
    std::vector<BYTE> nodeId(2, 0);
    EXPECT_EQ(test::Request(handle, IOCTL_BUS_ASYNC_READ, read), 0u);
    EXPECT_EQ(test::Request(handle, IOCTL_BUS_ASYNC_WRITE, write), 0u);
    EXPECT_EQ(test::Request(handle, IOCTL_BUS_GET_LOCAL_NODE_ID, nodeId), 0u);
    driver.QueueReply(NO_ANSWER);
    EXPECT_EQ(test::Request(handle, IOCTL_BUS_ASYNC_WRITE, write), NO_ANSWER);
    EXPECT_EQ(read[39], 0x2A) << "the updater still gets its answer";
    EXPECT_TRUE(CloseHandle(handle));
    platform::EndBusTrace();

    const std::string card = driver.DevicePath();
    const std::vector<json> expected = {
        {{"format", "ieee1394-bus-trace"},
         {"version", 1},
         {"program", program_invocation_short_name},
         {"program_version", FU_VERSION},
         {"backend", "fake"},
         {"card", card}},
        {{"kind", "list"},
         {"class", "D988B6EB-C771-48D1-8991-D7886AF37FCD"},
         {"paths", json::array()}},
        {{"kind", "list"}, {"class", "1EE622A9-0025-4619-AFCB-C422B94BE2DD"}, {"paths", {card}}},
        {{"kind", "open"}, {"conn", 1}, {"path", card}, {"backend", "fake"}, {"status", 0}},
        // Zero bytes at the end are left out of the hexadecimal; "n" gives the length.
        {{"kind", "request"},
         {"conn", 1},
         {"code", "0x22241C"},
         {"n", 44},
         {"in", Joined("00000000 01000000 c1ff 0000 ffff 0000 000400f0 04000000 0002")},
         {"status", 0},
         {"out", Joined("00000000 01000000 c1ff 0000 ffff 0000 000400f0 04000000 00020000 "
                        "00000000 00000000 04041f2a")}},
        // A write's answer equals its input, and is left out.
        {{"kind", "request"},
         {"conn", 1},
         {"code", "0x222420"},
         {"n", 44},
         {"in", Joined("00000000 01000000 c1ff 0000 ffff 0000 600300e0 04000000 00020000 "
                       "00000000 01000000 00000001")},
         {"status", 0}},
        {{"kind", "request"},
         {"conn", 1},
         {"code", "0x22243C"},
         {"n", 2},
         {"in", ""},
         {"status", 0},
         {"out", "c2ff"}},
        {{"kind", "request"},
         {"conn", 1},
         {"code", "0x222420"},
         {"n", 44},
         {"in", Joined("00000000 01000000 c1ff 0000 ffff 0000 600300e0 04000000 00020000 "
                       "00000000 01000000 00000001")},
         {"status", 121}},
        {{"kind", "close"}, {"conn", 1}},
    };
    const std::vector<json> lines = Lines(path);
    ASSERT_EQ(lines.size(), expected.size()) << test::ReadFile(path);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(Timeless(lines[i]), expected[i]) << "line " << i + 1;
    }
    EXPECT_TRUE(lines[4].contains("t") && lines[4].contains("us"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the recording holds the device's unique ID";
}

TEST(BusTrace, RecordsNothingUnlessAsked)
{
    test::TempDir dir;
    test::ScopedEnvironment unset(platform::BUS_TRACE_VARIABLE, nullptr);
    platform::InstallBusRecorder();
    FakeDriver driver(CLASS_A, Answer);
    ASSERT_EQ(test::ListInterfaces(CLASS_A).size(), 1u);
    HANDLE handle = test::OpenDevice(driver.DevicePath());
    std::vector<BYTE> read = RomRead();
    EXPECT_EQ(test::Request(handle, IOCTL_BUS_ASYNC_READ, read), 0u);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// The file named is never written when something is there already, a link included; the session
// goes on unrecorded and says so once.
TEST(BusTrace, LeavesAnythingAlreadyAtThePathAsItIsAndGoesOnUnrecorded)
{
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case c : {Case{"a file", false}, Case{"a link to a file", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string target = dir.File("precious");
        test::WriteFile(target, "keep me\n");
        std::string path = target;
        if (c.link) {
            path = dir.File("link");
            fs::create_symlink(target, path);
        }
        CapturedOutput output;
        ScopedBusTrace trace(path);
        FakeDriver driver(CLASS_A, Answer);
        ASSERT_EQ(test::ListInterfaces(CLASS_A).size(), 1u);
        HANDLE handle = test::OpenDevice(driver.DevicePath());
        std::vector<BYTE> read = RomRead();
        EXPECT_EQ(test::Request(handle, IOCTL_BUS_ASYNC_READ, read), 0u);
        EXPECT_TRUE(CloseHandle(handle));

        EXPECT_EQ(test::ReadFile(target), "keep me\n");
        EXPECT_EQ(output.Text(), std::string(program_invocation_short_name) +
                                     ": IEEE1394_BUS_TRACE=" + path +
                                     ": the file exists already; it is left as it is and this "
                                     "session is not recorded\n");
    }
}

// A file that cannot be made is named with the reason that applies: nothing was left as it was.
TEST(BusTrace, AFileThatCannotBeMadeIsNamedWithItsReason)
{
    test::TempDir dir;
    test::WriteFile(dir.File("plain"), "");
    struct Case {
        std::string path;
        const char* why;
    };
    const Case cases[] = {
        {dir.File("missing/session.trace"), "its folder does not exist"},
        {dir.File("plain/session.trace"), "a part of its path is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CapturedOutput output;
        ScopedBusTrace trace(c.path);
        FakeDriver driver(CLASS_A, Answer);
        ASSERT_EQ(test::ListInterfaces(CLASS_A).size(), 1u);
        HANDLE handle = test::OpenDevice(driver.DevicePath());
        EXPECT_TRUE(CloseHandle(handle));
        EXPECT_EQ(output.Text(), std::string(program_invocation_short_name) +
                                     ": IEEE1394_BUS_TRACE=" + c.path + ": " + c.why +
                                     "; this session is not recorded\n");
    }
}

// The file cannot grow past 1000 bytes: the recording ends at the write that fails, with one
// line on standard error, and every request still gets its answer. Run in a child process,
// whose file size limit the test sets.
TEST(BusTrace, AFailedWriteEndsTheRecordingWithOneLineAndNeverTheSession)
{
    constexpr rlim_t kFileLimit = 1000;
    constexpr int kRequests = 40;
    test::TempDir dir;
    const std::string path = dir.File("session.trace");
    const std::string errors = dir.File("errors");
    test::ChildProcess child;
    ASSERT_TRUE(child.Fork([&] {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        const rlimit limit{kFileLimit, kFileLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string said;
        platform::testing::SetDebugOutputHook([&](const std::string& text) { said += text; });
        ScopedBusTrace trace(path);
        FakeDriver driver(CLASS_A, Answer);
        int answered = test::ListInterfaces(CLASS_A).size() == 1 ? 0 : -1000;
        HANDLE handle = test::OpenDevice(driver.DevicePath());
        for (int i = 0; i < kRequests; ++i) {
            std::vector<BYTE> read = RomRead();
            answered += test::Request(handle, IOCTL_BUS_ASYNC_READ, read) == 0 && read[39] == 0x2A;
        }
        test::WriteFile(errors, said + "answered " + std::to_string(answered) + "\n");
    }));
    const std::optional<test::ChildExit> exit = child.WaitFor(test::kChildEndBoundMs);
    ASSERT_TRUE(exit) << "the recording child still ran after " << test::kChildEndBoundMs << " ms";
    EXPECT_EQ(exit->code, 0) << test::Describe(*exit);

    const std::string said = test::ReadFile(errors);
    EXPECT_EQ(said, std::string(program_invocation_short_name) + ": IEEE1394_BUS_TRACE=" + path +
                        ": cannot write (File too large); the recording ends here\nanswered " +
                        std::to_string(kRequests) + "\n");
    const std::string recorded = test::ReadFile(path);
    EXPECT_LE(recorded.size(), kFileLimit);
    EXPECT_GT(recorded.size(), 0u);
}

}  // namespace
