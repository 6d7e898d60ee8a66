// Which cards the kernel backend lists, in which order, and when it lists none; how a card
// that cannot be opened is told; and how the shipped programs order the backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/win32/kernel.h"
#include "platform/shipped/shipped_backends.h"
#include "platform/socket/socket_backend.h"
#include "tests/platform/firewire/firewire_fixture.h"
#include "tests/support/device_calls.h"
#include "tests/support/socket_driver.h"
#include "tests/support/simulator.h"

namespace firewire_test {
namespace {

using platform::FIREWIRE_CARD_INTERFACE_CLASS;
using platform::testing::ScriptedFirewireBus;
using platform::testing::ScriptedNode;
using ::testing::HasSubstr;

std::vector<std::string> Listed() { return test::ListInterfaces(FIREWIRE_CARD_INTERFACE_CLASS); }

// A second card on the fake kernel: its local node (node 0) and one remote node.
struct SecondCard {
    explicit SecondCard(platform::testing::FakeFirewireKernel& kernel)
    {
        bus.AddNode(ScriptedNode{0, Rom(0x00FACEFFFE000002)}, true);
        bus.AddNode(ScriptedNode{1, Rom(0x00C0FE0000000002)});
        index = kernel.AddCard(bus);
    }
    ScriptedFirewireBus bus;
    unsigned index = 0;
};

using FirewireListingTest = FirewireBackendTest;

TEST_F(FirewireListingTest, ListsEachCardsLocalNodeFileOnlyUnderTheBusInterfaceClass)
{
    SecondCard second(kernel);
    EXPECT_EQ(Listed(), (std::vector<std::string>{kernel.PathOfNode(card, LOCAL_NODE),
                                                  kernel.PathOfNode(second.index, 0)}));
    EXPECT_TRUE(test::ListInterfaces(test::CLASS_B).empty());
    EXPECT_EQ(kernel.OpenFileCount(), 0u) << "the listing keeps no file open";
}

TEST_F(FirewireListingTest, OrdersCardsByTheirIndexNotByTheirFileNames)
{
    // Card 1's local node is still booting (no file) while card 2 gets its files; once it has
    // booted, its file is numbered after card 2's.
    ScriptedFirewireBus late;
    late.AddNode(ScriptedNode{0, {}}, true);
    const unsigned lateCard = kernel.AddCard(late);
    SecondCard second(kernel);
    late.RemoveNode(0);
    late.AddNode(ScriptedNode{0, Rom(0x00FACEFFFE000003)}, true);
    kernel.BusReset(lateCard);
    ASSERT_GT(kernel.PathOfNode(lateCard, 0), kernel.PathOfNode(second.index, 0));

    EXPECT_EQ(Listed(), (std::vector<std::string>{kernel.PathOfNode(card, LOCAL_NODE),
                                                  kernel.PathOfNode(lateCard, 0),
                                                  kernel.PathOfNode(second.index, 0)}));
}

TEST(FirewireListingWithoutStackTest, AMachineWithoutTheFireWireStackListsNoCardSilently)
{
    platform::testing::FakeFirewireKernel noCards;
    platform::testing::ScopedFakeFirewireKernel installed(noCards);
    test::ScopedEnvironment noRegistry("IEEE1394_BUS_DIR", nullptr);
    platform::FirewireDeviceBackend backend;
    platform::testing::ScopedDeviceBackend registered(backend);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(FirewireListingTest, AnUnopenableCardIsLeftOutAndNamedOnceWithTheUdevRule)
{
    SecondCard second(kernel);
    const std::string denied = kernel.PathOfNode(card, LOCAL_NODE);
    kernel.FailOpens(denied, EACCES);
    // A remote node's file that the user may not open is no card: nothing to say of it.
    kernel.FailOpens(kernel.PathOfNode(second.index, 1), EACCES);

    ::testing::internal::CaptureStderr();
    const auto first = Listed();
    const auto again = Listed();
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(first, std::vector<std::string>{kernel.PathOfNode(second.index, 0)});
    EXPECT_EQ(again, first);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_THAT(said, HasSubstr(denied + " "));
    EXPECT_THAT(said, HasSubstr("70-ieee1394-fw-updater.rules"));
    EXPECT_THAT(said, HasSubstr("Permission denied"));
}

TEST_F(FirewireListingTest, WithoutRolesFromSysfsAnUnopenableFileIsStillNamed)
{
    kernel.TellRoles(false);
    const std::string denied = kernel.PathOfNode(card, LOCAL_NODE);
    kernel.FailOpens(denied, EPERM);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Listed().empty());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(denied + " "));
}

TEST_F(FirewireListingTest, AFileThatVanishesBetweenListingAndOpeningIsPassedOverSilently)
{
    SecondCard second(kernel);
    const std::string vanished = kernel.PathOfNode(card, LOCAL_NODE);
    kernel.FailOpens(vanished, ENOENT);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Listed(), std::vector<std::string>{kernel.PathOfNode(second.index, 0)});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Listed a moment ago, gone when the bus layer opens it.
    kernel.FailOpens(vanished, 0);
    const auto listed = Listed();
    ASSERT_EQ(listed.front(), vanished);
    kernel.FailOpens(vanished, ENODEV);
    EXPECT_EQ(test::OpenDevice(vanished), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FirewireListingTest, OpensOnlyLocalNodeFilesCloseOnExec)
{
    EXPECT_EQ(test::OpenDevice(kernel.PathOfNode(card, TARGET_NODE)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "a remote node's file is no interface";
    HANDLE handle = OpenCard();
    Bytes read = AsyncRequest(TARGET_NODE, TARGET_MEMORY, GENERATION, Bytes(4));
    EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, read), ERROR_SUCCESS);
    CloseHandle(handle);
    ASSERT_FALSE(kernel.OpenFlagsSoFar().empty());
    for (int flags : kernel.OpenFlagsSoFar()) {
        EXPECT_NE(flags & O_CLOEXEC, 0);
        EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    }
}

// A node with no file of its own makes the handle look through the device files again: it opens
// each file it has not opened once per bus generation, whatever card it belongs to or whether
// the user may open it, and says nothing of the ones it may not.
TEST_F(FirewireListingTest, ANodeWithoutAFileOpensNoFileTwiceInAGeneration)
{
    SecondCard second(kernel);
    bus.AddNode(ScriptedNode{3, Rom(0x00C0FE00000000D3)});
    kernel.BusReset(card);
    const std::string denied = kernel.PathOfNode(card, 3);
    kernel.FailOpens(denied, EACCES);
    HANDLE handle = test::OpenDevice(kernel.PathOfNode(card, LOCAL_NODE));
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const auto opensOf = [&](std::size_t from) {
        const auto paths = kernel.OpenedPathsSoFar();
        return std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(from),
                                        paths.end());
    };
    const auto missAtNode5 = [&] {
        Bytes block = AsyncRequest(5, 0xFFFF'F000'0400, 0, Bytes(4));
        EXPECT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, block), ERROR_SEM_TIMEOUT);
    };
    ::testing::internal::CaptureStderr();
    std::size_t before = kernel.OpenedPathsSoFar().size();
    missAtNode5();
    EXPECT_EQ(opensOf(before),
              (std::vector<std::string>{kernel.PathOfNode(card, OTHER_NODE),
                                        kernel.PathOfNode(card, TARGET_NODE),
                                        kernel.PathOfNode(second.index, 1), denied}));
    before = kernel.OpenedPathsSoFar().size();
    missAtNode5();
    missAtNode5();
    EXPECT_TRUE(opensOf(before).empty()) << "nothing opened again in the same generation";

    bus.SetGeneration(GENERATION + 1);
    kernel.BusReset(card);
    before = kernel.OpenedPathsSoFar().size();
    missAtNode5();
    missAtNode5();
    EXPECT_EQ(opensOf(before),
              (std::vector<std::string>{kernel.PathOfNode(second.index, 1), denied}))
        << "a new generation may have brought a node of the card under a name seen before";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    CloseHandle(handle);
}

TEST_F(FirewireListingTest, ManyOpensAndClosesLeaveNoDeviceFileOpen)
{
    for (int round = 0; round < 200; ++round) {
        HANDLE handle = OpenCard();
        Bytes target = AsyncRequest(TARGET_NODE, TARGET_MEMORY, 0, Bytes(4));
        Bytes other = AsyncRequest(OTHER_NODE, 0xFFFF'F000'0400, 0, Bytes(4));
        ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, target), ERROR_SUCCESS);
        ASSERT_EQ(Send(handle, IOCTL_BUS_ASYNC_READ, other), ERROR_SUCCESS);
        ASSERT_GE(kernel.OpenFileCount(), 3u) << "the card's and both nodes' files";
        CloseHandle(handle);
        ASSERT_EQ(kernel.OpenFileCount(), 0u) << "round " << round;
    }
}

// The shipped programs' registration alone (the test's own backend taken out): the card first,
// then the registry's socket; while IEEE1394_BUS_DIR names a registry directory, its sockets
// alone, and no backend even takes a card's path.
TEST_F(FirewireListingTest, ShippedProgramsListTheCardsFirstUnlessARegistryDirectoryIsNamed)
{
    test::TempDir runtime;
    test::ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.Path().c_str());
    const std::string registry = runtime.File("ieee1394-bus");
    const std::string classDirectory =
        registry + "/" + platform::ClassDirectoryName(FIREWIRE_CARD_INTERFACE_CLASS);
    ASSERT_EQ(std::system(("mkdir -p -m 0700 " + classDirectory).c_str()), 0);
    ::chmod(registry.c_str(), 0700);
    test::ListeningSocket socket(classDirectory + "/adapter0");
    const std::string local = kernel.PathOfNode(card, LOCAL_NODE);
    const std::string adapter = classDirectory + "/adapter0";
    platform::UnregisterDeviceBackend(backend);

    struct Case {
        const char* busDir;  // IEEE1394_BUS_DIR, or null for unset
        std::vector<std::string> listed;
        bool cardReachable;
    };
    const Case cases[] = {
        {nullptr, {local, adapter}, true},
        {"", {local, adapter}, true},  // an empty variable counts as unset
        {registry.c_str(), {adapter}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busDir ? std::string("IEEE1394_BUS_DIR=") + c.busDir : "unset");
        test::ScopedEnvironment busDir("IEEE1394_BUS_DIR", c.busDir);
        const std::size_t opensBefore = kernel.OpenFlagsSoFar().size();
        platform::RegisterShippedDeviceBackends();
        EXPECT_EQ(Listed(), c.listed);
        EXPECT_EQ(platform::BackendOwningPath(local.c_str()) != nullptr, c.cardReachable);
        if (!c.cardReachable) {
            EXPECT_EQ(kernel.OpenFlagsSoFar().size(), opensBefore) << "no device file was opened";
        }
        platform::UnregisterDeviceBackend(platform::SocketBackend());
        platform::UnregisterDeviceBackend(platform::FirewireBackend());
    }
}

}  // namespace
}  // namespace firewire_test
