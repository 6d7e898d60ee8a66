// The registry directory: where it is, when it is trusted, and which of its files are
// interfaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/device_calls.h"
#include "tests/support/socket_driver.h"
#include "tests/support/temp_registry.h"
#include "tests/support/scoped_environment.h"

namespace {

using test::CLASS_A;
using test::CLASS_B;
using test::ListeningSocket;

// The listing and what it wrote on standard error.
std::pair<std::vector<std::string>, std::string> ListWithStderr(const GUID& classGuid)
{
    // The listing runs in a statement of its own, between the start and the end of the capture, so
    // whatever it writes is complete before the text is fetched. Fetching also ends the capture,
    // so the next call starts afresh.
    testing::internal::CaptureStderr();
    auto paths = test::ListInterfaces(classGuid);
    return {paths, testing::internal::GetCapturedStderr()};
}

TEST(DeviceRegistry, ListsListeningSocketsInByteOrderAndPassesOverEverythingElse)
{
    test::TempRegistry registry;
    const std::string dir = registry.ClassDirectory(CLASS_A);
    ListeningSocket lower(dir + "/b");
    ListeningSocket upper(dir + "/B");
    ListeningSocket digit(dir + "/a1");
    // The flag leaves a socket file that nobody listens on. Its name would sort first, so if it
    // were wrongly listed it would head the result.
    ListeningSocket stale(dir + "/0-stale", true);
    std::ofstream(dir + "/file") << "not a socket";
    ::mkdir((dir + "/subdir").c_str(), 0700);
    ::mkfifo((dir + "/fifo").c_str(), 0600);

    const auto [paths, errors] = ListWithStderr(CLASS_A);
    // The names differ only after the shared directory: 'B' is 0x42, 'a' is 0x61 and 'b' is 0x62.
    // An order that ignored case would put a1 first instead.
    EXPECT_EQ(paths, (std::vector<std::string>{dir + "/B", dir + "/a1", dir + "/b"}));
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(test::ListInterfaces(CLASS_B).empty()) << "a class without a directory";
}

// One way to spoil a good registry. The reason is only the middle of the expected line, between
// the directory's path and the closing words that the test adds. PrintTo lets gtest show the case
// by name.
struct UnsafeCase {
    const char* name;
    std::function<void(const std::string& directory)> spoil;
    std::string reason;
    friend void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.name; }
};

class UnsafeRegistry : public testing::TestWithParam<UnsafeCase> {};

TEST_P(UnsafeRegistry, ListsNothingAndSaysWhyInOneLine)
{
    const auto& c = GetParam();
    test::TempRegistry registry;
    ListeningSocket socket(registry.ClassDirectory(CLASS_A) + "/adapter0");
    // Proves that the registry is good before it is spoiled, so the empty list below can only come
    // from what spoil did.
    ASSERT_EQ(test::ListInterfaces(CLASS_A).size(), 1u);
    c.spoil(registry.Directory());

    const auto [paths, errors] = ListWithStderr(CLASS_A);
    EXPECT_TRUE(paths.empty());
    // The whole text is compared, so a second line or a repeated message fails too.
    EXPECT_EQ(errors, "ieee1394 bus registry " + registry.Directory() + ": " + c.reason +
                          "; no device interfaces are listed\n");
    // Only the cases that use MoveAside leave a ".real" directory. For the others there is nothing
    // to remove, which is no error, and the error_code form does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(registry.Directory() + ".real", ignored);
}

// Puts the directory out of the way (the test removes it afterwards).
void MoveAside(const std::string& directory)
{
    // A rename keeps the mode, the owner and the socket inside. Behind the symbolic link there is
    // thus still a good directory, and the link alone is the ground for refusal.
    std::filesystem::rename(directory, directory + ".real");
}

// The two modes each add one write bit to the owner's rights: 0770 has the group's (0020), 0702
// the others' (0002). The names become part of the test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeRegistry,
    testing::Values(
        UnsafeCase{"GroupWritable", [](const std::string& d) { ::chmod(d.c_str(), 0770); },
                   "is writable by group or others (mode 0770)"},
        UnsafeCase{"OthersWritable", [](const std::string& d) { ::chmod(d.c_str(), 0702); },
                   "is writable by group or others (mode 0702)"},
        UnsafeCase{"SymbolicLink",
                   [](const std::string& d) {
                       // The rename must come first, as a link cannot be created under a name that
                       // is still taken.
                       MoveAside(d);
                       std::filesystem::create_directory_symlink(d + ".real", d);
                   },
                   "is a symbolic link, not a directory"},
        UnsafeCase{"Missing", [](const std::string& d) { MoveAside(d); }, "does not exist"},
        UnsafeCase{"RegularFile",
                   [](const std::string& d) {
                       MoveAside(d);
                       std::ofstream(d) << "x";
                   },
                   "is not a directory"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(DeviceRegistry, DirectoryOfAnotherUserListsNothing)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a directory to another user";
    }
    test::TempRegistry registry;
    ListeningSocket socket(registry.ClassDirectory(CLASS_A) + "/adapter0");
    // Root could still read the directory after this, so the empty list comes from the check of
    // the owner and not from a failed access.
    ASSERT_EQ(::chown(registry.Directory().c_str(), 65534, 65534), 0);

    const auto [paths, errors] = ListWithStderr(CLASS_A);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(errors, "ieee1394 bus registry " + registry.Directory() +
                          ": belongs to uid 65534, not to this user (uid 0); no device "
                          "interfaces are listed\n");
}

// Unset, the bus variable leaves the default directory: one that does not exist is what a
// machine with no driver program has, and is said nothing of; one that is unsafe still is.
TEST(DeviceRegistry, MissingDefaultDirectoryIsSaidNothingOfButAnUnsafeOneIs)
{
    test::TempRegistry base;
    // Made after the TempRegistry, so this setting is the one in force during both listings, and
    // it is undone first.
    test::ScopedEnvironment busDir("IEEE1394_BUS_DIR", nullptr);
    test::ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", base.Directory().c_str());
    const auto [missingPaths, missingErrors] = ListWithStderr(CLASS_A);

    const std::string directory = base.Directory() + "/ieee1394-bus";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    // The umask can take bits away from the mode given to mkdir: 0770 under umask 022 would become
    // 0750, which is not writable by the group. chmod sets the mode exactly.
    ASSERT_EQ(::chmod(directory.c_str(), 0770), 0);
    const auto [unsafePaths, unsafeErrors] = ListWithStderr(CLASS_A);

    EXPECT_TRUE(missingPaths.empty());
    EXPECT_EQ(missingErrors, "");
    EXPECT_TRUE(unsafePaths.empty());
    EXPECT_EQ(unsafeErrors, "ieee1394 bus registry " + directory +
                                ": is writable by group or others (mode 0770); no device "
                                "interfaces are listed\n");
}

// A registry under <base>/ieee1394-bus, as XDG_RUNTIME_DIR=<base> would name it, with one
// listening socket of CLASS_A; returns the socket's path.
std::string MakeRuntimeRegistry(const std::string& base)
{
    // The directory's name is the class GUID as text and must stay that of CLASS_A, or the
    // listings below find nothing.
    const std::string classDir = base + "/ieee1394-bus/1EE622A9-0025-4619-AFCB-C422B94BE2DD";
    // Missing parents are created too, with modes that depend on the umask. Under 002 the registry
    // would be 0775 and be refused, hence the chmod to 0700.
    std::filesystem::create_directories(classDir);
    ::chmod((base + "/ieee1394-bus").c_str(), 0700);
    // Only the path is returned; the callers put a ListeningSocket there.
    return classDir + "/adapter0";
}

TEST(DeviceRegistry, RuntimeDirectoryServesWhenTheBusVariableIsEmpty)
{
    test::TempRegistry registry;
    const std::string path = MakeRuntimeRegistry(registry.Directory());
    ListeningSocket socket(path);
    // Set but empty, unlike the unset variable in the test above: both must lead to the runtime
    // directory.
    test::ScopedEnvironment busDir("IEEE1394_BUS_DIR", "");
    test::ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", registry.Directory().c_str());

    EXPECT_EQ(test::ListInterfaces(CLASS_A), std::vector<std::string>{path});
}

TEST(DeviceRegistry, BusVariableComesBeforeTheRuntimeDirectory)
{
    test::TempRegistry registry;
    // Both registries hold a live adapter0, so the path that is listed tells which of them was
    // used.
    ListeningSocket elsewhere(MakeRuntimeRegistry(registry.Directory() + "/runtime"));
    test::ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR",
                                       (registry.Directory() + "/runtime").c_str());
    ListeningSocket socket(registry.ClassDirectory(CLASS_A) + "/adapter0");

    EXPECT_EQ(test::ListInterfaces(CLASS_A),
              std::vector<std::string>{registry.ClassDirectory(CLASS_A) + "/adapter0"});
}

TEST(DeviceRegistry, RelativeDirectoryGivesAbsoluteDevicePaths)
{
    test::TempRegistry registry;
    ListeningSocket socket(registry.ClassDirectory(CLASS_A) + "/adapter0");
    const std::filesystem::path directory = registry.Directory();
    const auto previous = std::filesystem::current_path();
    // The variable will hold only the directory's last name, which resolves only from its parent.
    std::filesystem::current_path(directory.parent_path());
    test::ScopedEnvironment relative("IEEE1394_BUS_DIR", directory.filename().c_str());
    const auto paths = test::ListInterfaces(CLASS_A);
    // The working directory belongs to the whole process, so it is put back before the checks and
    // the tests that follow.
    std::filesystem::current_path(previous);

    EXPECT_EQ(paths, std::vector<std::string>{registry.ClassDirectory(CLASS_A) + "/adapter0"});
}

}  // namespace
