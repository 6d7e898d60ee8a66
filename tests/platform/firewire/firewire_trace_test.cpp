// A recording of a session through the kernel backend (IEEE1394_BUS_TRACE): the same lines as
// through any other backend, naming the kernel backend and its card.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "platform/recorder/bus_trace.h"
#include "platform/win32/kernel.h"
#include "tests/platform/firewire/firewire_fixture.h"
#include "tests/support/temp_dir.h"

namespace firewire_test {
namespace {

using json = nlohmann::json;

// Trailing zero bytes are dropped, as the recording drops them, so the bytes 12 00 00 give "12"
// and an all-zero buffer gives an empty string.
std::string Hex(const Bytes& bytes)
{
    std::string text;
    char pair[3];
    std::size_t size = bytes.size();
    // Only the zeros at the end go: 01 00 02 00 stops at size 3 and gives "010002".
    while (size > 0 && bytes[size - 1] == 0) {
        --size;
    }
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

TEST_F(FirewireBackendTest, ARecordingNamesTheKernelBackendAndItsCardAndHoldsEveryRequest)
{
    test::TempDir dir;
    const std::string path = dir.File("session.trace");
    {
        // The recording reads the variable where the session meets the card.
        test::ScopedEnvironment recording(platform::BUS_TRACE_VARIABLE, path.c_str());
        platform::InstallBusRecorder();
        HANDLE handle = OpenCard();
        // The request is kept apart from the buffer sent, since the answer overwrites that buffer
        // and both are compared with the recording below.
        const Bytes sent = AsyncRequest(TARGET_NODE, TARGET_MEMORY + 8, GENERATION, Bytes(8, 0));
        Bytes read = sent;
        ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, read), 0u);
        constexpr std::uint8_t kNoSuchNode = 5;
        Bytes absent = AsyncRequest(kNoSuchNode, TARGET_MEMORY, GENERATION, Bytes(4, 0));
        EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, absent), ERROR_SEM_TIMEOUT);
        EXPECT_TRUE(CloseHandle(handle));
        // The recording is ended after the close, so that the close is its last line, and before
        // the file is read back.
        platform::EndBusTrace();

        std::vector<json> lines;
        std::istringstream text(test::ReadFile(path));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(json::parse(line));
        }
        // Header, listing, open, two requests and close; the assertion also guards the indexing
        // below.
        ASSERT_EQ(lines.size(), 6u) << test::ReadFile(path);
        // The card's path is not known beforehand, so the header's is taken and the listing and
        // the open must agree with it.
        const std::string cardPath = lines[0]["card"];
        EXPECT_EQ(lines[0]["backend"], "kernel");
        EXPECT_TRUE(cardPath.starts_with("/dev/fw")) << cardPath;
        EXPECT_EQ(lines[1]["paths"], json::array({cardPath}));
        EXPECT_EQ(lines[2]["backend"], "kernel");
        EXPECT_EQ(lines[2]["path"], cardPath);
        EXPECT_EQ(lines[3]["in"], Hex(sent));
        // An answer is recorded only where it differs from the input, so this also needs the read
        // to have changed the buffer.
        EXPECT_EQ(lines[3]["out"], Hex(read));
        EXPECT_EQ(lines[3]["status"], 0);
        EXPECT_EQ(lines[4]["status"], ERROR_SEM_TIMEOUT);
        // A failed request leaves just its status, with no answer bytes.
        EXPECT_FALSE(lines[4].contains("out"));
        EXPECT_EQ(lines[5]["kind"], "close");
    }
}

}  // namespace
}  // namespace firewire_test
