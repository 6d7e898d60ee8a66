// Named mutexes: one owner at a time across handles, threads and processes; given back by its
// owner's release, by closing the handle and by the end of the owner's process; names that are
// one file name; and the private folder they live in, made when missing and refused when unsafe.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/kernel.h"
#include "platform/win32/kernel_seams.h"
#include "tests/support/child_process.h"
#include "tests/support/named_objects.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "update-0011B7C400000001";
// Bounds the wait for the child, so that a child that gets stuck fails the test instead of hanging
// it.
constexpr int kChildHoldsWithinMs = 10000;

// lstat reports on a symbolic link itself and does not follow it. The mask drops the file type and
// keeps the permission bits, so the result compares directly with values such as 0600.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so no test meets mutex files left by another.
class NamedMutexTest : public testing::Test {
protected:
    test::ScopedNamedObjects folder;
};

TEST_F(NamedMutexTest, OneOwnerAtATimeWhicheverHandleAsks)
{
    // Two handles to one name from one thread, and a third handle to a name differing only in its
    // last digit.
    HANDLE first = CreateMutexA(nullptr, FALSE, kName);
    HANDLE second = CreateMutexA(nullptr, FALSE, kName);
    HANDLE otherDevice = CreateMutexA(nullptr, FALSE, "update-0011B7C400000002");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(otherDevice, nullptr);

    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    // The asking thread already owns the mutex, but through the other handle. Ownership goes by
    // handle as well as by thread, so it has to wait.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT) << "one owner at a time";
    EXPECT_EQ(WaitForSingleObject(otherDevice, 0), WAIT_OBJECT_0) << "another name, another mutex";
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0) << "its owner takes it again";
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT) << "taken twice, given back once";
    // The second release matches the second wait: the count goes 2, 1, 0, and only at 0 can
    // another handle take the mutex.
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    // The calling thread does own the mutex now, but through second, so a release through first is
    // refused.
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    EXPECT_TRUE(CloseHandle(second)) << "closing the owner's handle gives it back";
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    // The mutex is backed by a file of its own name in the folder, readable and writable by its
    // user alone.
    EXPECT_EQ(ModeOf(folder.Folder() + "/" + kName), 0600u);
    CloseHandle(first);
    CloseHandle(otherDevice);
}

TEST_F(NamedMutexTest, ItsOwnerIsTheThreadThatTookIt)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kName);
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    // The thread only stores its results and the checks follow after the join. The error is read
    // inside the thread, right after the release, because the last error is kept per thread.
    std::thread other([&] {
        otherWait = WaitForSingleObject(mutex, 0);
        otherRelease = ReleaseMutex(mutex);
        otherError = GetLastError();
    });
    other.join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);
    // The other thread's refused release must not have taken ownership away from this one.
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// A crashed updater leaves nothing that blocks: a process that holds the mutex and is killed
// gives it back.
TEST_F(NamedMutexTest, AProcessThatDiesGivesItsMutexBack)
{
    // The child reports through this pipe. Without it the parent could ask for the mutex before
    // the child has it, and take it first.
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    test::ChildProcess holder;
    ASSERT_TRUE(holder.Fork([&] {
        HANDLE mine = CreateMutexA(nullptr, FALSE, kName);
        if (mine == nullptr || WaitForSingleObject(mine, 0) != WAIT_OBJECT_0) {
            ::_exit(1);
        }
        // Written only once the mutex is held, so its arrival tells the parent that the wait below
        // meets an owner.
        const char byte = 'h';
        (void)::write(held[1], &byte, 1);
        // The child must neither return into the test nor exit by itself, since either could give
        // the mutex back before the kill.
        for (;;) {
            ::pause();  // until killed
        }
    }));
    ::close(held[1]);
    pollfd ready{held[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, kChildHoldsWithinMs), 1) << "the child did not take the mutex";
    ::close(held[0]);

    HANDLE mutex = CreateMutexA(nullptr, FALSE, kName);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "held by the other process";
    // SIGKILL cannot be caught, so the child runs no cleanup of its own and the mutex comes free
    // only through the end of the process.
    holder.Signal(SIGKILL);
    // Sending the signal does not wait for its effect. The child has to be gone before the mutex
    // is asked for with a timeout of zero.
    holder.Wait();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "given back when it died";
    CloseHandle(mutex);
}

TEST_F(NamedMutexTest, ANameIsOneFileName)
{
    // Names that cannot be a single file in the folder: empty, with a separator, the two directory
    // entries, and one of 256 characters, one over the usual limit of 255.
    for (const std::string& name : {std::string(), std::string("a/b"), std::string("."),
                                    std::string(".."), std::string(256, 'x')}) {
        SCOPED_TRACE("\"" + name + "\"");
        SetLastError(0);
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    // A missing name is a wrong argument and not a bad name, so its error differs from those in
    // the loop.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateMutexA(nullptr, TRUE, kName), nullptr) << "an initial owner is not served";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // None of the refused calls may leave a file behind, including the one with a valid name but
    // an initial owner.
    EXPECT_TRUE(fs::is_empty(folder.Folder()));
}

// --- The folder ---------------------------------------------------------------------------------

TEST(NamedObjectFolder, TheUsersRuntimeFolderHoldsAFolderOfTheToolMadePrivate)
{
    test::TempDir runtime("fu-runtime");
    test::ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.Path().c_str());
    const std::string previous = platform::InstallNamedObjectFolder("");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kName);
    // Put back before the first assertion, because a failed ASSERT leaves the test at once and
    // later tests would then use this folder.
    platform::InstallNamedObjectFolder(previous);
    ASSERT_NE(mutex, nullptr);
    const std::string folder = runtime.Path() + "/ieee1394-fw-updater";
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + kName));
    CloseHandle(mutex);
}

// One way a folder can be unfit. spoil creates it in that state at the given path, and reason is
// the text expected after the folder's name in the message.
struct UnsafeFolderCase {
    const char* name;
    std::function<void(const std::string& folder)> spoil;
    std::string reason;
    friend void PrintTo(const UnsafeFolderCase& c, std::ostream* os) { *os << c.name; }
};

class UnsafeFolder : public testing::TestWithParam<UnsafeFolderCase> {};

TEST_P(UnsafeFolder, IsRefusedWithTheReasonInOneLine)
{
    const UnsafeFolderCase& c = GetParam();
    test::TempDir base("fu-named-base");
    const std::string folder = base.Path() + "/objects";
    c.spoil(folder);
    const std::string previous = platform::InstallNamedObjectFolder(folder);
    testing::internal::CaptureStderr();
    SetLastError(0);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kName);
    // Read directly after the call, before collecting the output or restoring the folder can
    // change it.
    const DWORD error = GetLastError();
    const std::string said = testing::internal::GetCapturedStderr();
    platform::InstallNamedObjectFolder(previous);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(said, "named objects folder " + folder + ": " + c.reason + "\n");
    // For the symbolic link this looks through the link, so it also shows that nothing was made in
    // the folder it points to.
    EXPECT_FALSE(fs::exists(fs::path(folder) / kName)) << "nothing is made in it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeFolder,
    testing::Values(UnsafeFolderCase{"GroupMayEnter",
                                     [](const std::string& f) {
                                         // The mode is set by a separate chmod because the umask
                                         // limits the mode given at creation. A single bit, enter
                                         // for the group, is enough for refusal.
                                         fs::create_directory(f);
                                         ::chmod(f.c_str(), 0710);
                                     },
                                     "may be used by group or others (mode 0710)"},
                    UnsafeFolderCase{"OthersMayRead",
                                     [](const std::string& f) {
                                         fs::create_directory(f);
                                         ::chmod(f.c_str(), 0704);
                                     },
                                     "may be used by group or others (mode 0704)"},
                    UnsafeFolderCase{"SymbolicLink",
                                     [](const std::string& f) {
                                         // The link's target is a private folder that would be
                                         // accepted by itself, so the link is the only ground for
                                         // refusal.
                                         fs::create_directory(f + ".real");
                                         ::chmod((f + ".real").c_str(), 0700);
                                         fs::create_directory_symlink(f + ".real", f);
                                     },
                                     "is not a directory, or is a symbolic link"},
                    UnsafeFolderCase{"RegularFile",
                                     [](const std::string& f) { std::ofstream(f) << "x"; },
                                     "is not a directory, or is a symbolic link"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(NamedObjectFolder, AFolderOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    test::TempDir base("fu-named-base");
    const std::string folder = base.Path() + "/objects";
    // The mode is a private 0700, so the owner is the only thing left to object to.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const std::string previous = platform::InstallNamedObjectFolder(folder);
    testing::internal::CaptureStderr();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kName);
    const std::string said = testing::internal::GetCapturedStderr();
    platform::InstallNamedObjectFolder(previous);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(said,
              "named objects folder " + folder + ": belongs to uid 65534, not to this user\n");
}

}  // namespace
