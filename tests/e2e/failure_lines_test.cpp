// The line on standard error that each failure the window shows leaves, naming its cause: the
// places looked at for a bus and what each gave, the nodes examined when no device matched, the
// step of the vendor settings check that failed. The window's texts stay those of the string
// table; the machine of each case is made with the real backends, a fake kernel's device files
// and the real simulator.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/firewire/firewire_backend.h"
#include "platform/firewire/testing/fake_firewire_kernel.h"
#include "platform/firewire/testing/scripted_firewire_bus.h"
#include "platform/socket/socket_backend.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "platform/win32/testing/scoped_backend.h"
#include "tests/support/named_objects.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/window_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace test;

// Starts each expected line; the cases give only the text after it, and the tests add the newline.
constexpr char kPrefix[] = "ieee1394-fw-updater: ";
constexpr char kNoFirewireFiles[] =
    "/dev/fw*: no FireWire device files (no card, or its driver firewire-ohci is not loaded)";
// Starts with a colon because it follows the path of the folder that was looked for.
constexpr char kNoRegistry[] = ": no registry directory (no bus driver program runs)";
const std::vector<std::uint32_t> kLocalRom = {0x04040000, 0x31333934, 0x0000A002, 0x00FACEFF,
                                              0xFE000001};
constexpr char kTargetIds[] =
    " (the target carries vendor ID 0x00B7C4 or 0x00B700 and model ID 0x130009 or 0x140022)";

// The machine of one case: its backends, settings and programs, undone in reverse order.
class Machine {
public:
    // Only the path of the registry is set here. The directory does not exist until NamedRegistry
    // makes it, which is what the cases with the default backends rely on. m_runtime must stay
    // declared before m_registry, whose path is built from it.
    Machine() : m_runtime("fu-runtime"), m_registry(m_runtime.File("registry")) {}
    ~Machine()
    {
        // A vector does not promise to destroy its elements last to first, so they are popped one
        // by one. The order matters: a scoped registration has to go before the backend or fake
        // kernel it refers to. The runtime folder is a member and goes after all of them.
        while (!m_held.empty()) {
            m_held.pop_back();
        }
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Builds an object that lives as long as the machine. shared_ptr<void> remembers how to
    // destroy the real type, so unrelated types fit in one list, and the reference returned stays
    // valid when the list grows because the object lives on the heap.
    template <typename T, typename... Args>
    T& Hold(Args&&... args)
    {
        auto held = std::make_shared<T>(std::forward<Args>(args)...);
        m_held.push_back(held);
        return *held;
    }

    // The backends as the shipped program registers them without IEEE1394_BUS_DIR: the
    // kernel's cards (a fake kernel's, none unless a case adds one) and then the default
    // registry, in a runtime folder of the case's own.
    platform::testing::FakeFirewireKernel& DefaultBackends()
    {
        auto& kernel = Hold<platform::testing::FakeFirewireKernel>();
        Hold<platform::testing::ScopedFakeFirewireKernel>(kernel);
        Hold<ScopedEnvironment>("XDG_RUNTIME_DIR", m_runtime.Path().c_str());
        // The inner Hold runs first, so the backend is stored before its registration and outlives
        // it. The cards are registered before the sockets, and the expected lines name the places
        // in that same order.
        Hold<platform::testing::ScopedDeviceBackend>(Hold<platform::FirewireDeviceBackend>());
        Hold<platform::testing::ScopedDeviceBackend>(platform::SocketBackend());
        return kernel;
    }
    // The registry directory that IEEE1394_BUS_DIR names, made with the mode given.
    void NamedRegistry(mode_t mode)
    {
        // The mode is set in a separate step because the one given at creation is cut down by the
        // umask; chmod's is not, so 0777 really gives a directory that others may write to.
        fs::create_directory(m_registry);
        ::chmod(m_registry.c_str(), mode);
        Hold<ScopedEnvironment>("IEEE1394_BUS_DIR", m_registry.c_str());
        // Only the socket backend is registered here, so the lines of these cases say nothing of
        // /dev/fw*.
        Hold<platform::testing::ScopedDeviceBackend>(platform::SocketBackend());
    }
    std::string Runtime() const { return m_runtime.Path(); }
    const std::string& Registry() const { return m_registry; }
    // Only builds the path; a case that needs the folder creates it.
    std::string ClassFolder(const char* guid) const { return m_registry + "/" + guid; }

private:
    TempDir m_runtime;
    std::string m_registry;
    std::vector<std::shared_ptr<void>> m_held;
};

// A socket file that a driver left behind: bound once, and nobody listens on it.
void LeaveDeadSocket(const std::string& path)
{
    // The assertions below leave just this function when they fail. The test notices through
    // HasFatalFailure once the case is prepared.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path stays terminated. A path
    // longer than sun_path would be cut short, so the runtime folder has to have a short name.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it. As listen is
    // never called, a later connect is refused, which is the cause the expected line names.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::close(fd);
}

// The update lock of the simulator's device, named by its EUI-64.
constexpr char kSimulatedDeviceLock[] = "update-00B7C40100001A2B";

// Another updater's hold on a lock: a handle of its own that owns it.
class HeldMutex {
public:
    // Created without ownership and then taken with a wait of zero, so a lock that somebody else
    // already holds shows as a failed expectation instead of blocking. EXPECT is used because
    // ASSERT returns from the function, which a constructor does not allow.
    explicit HeldMutex(const char* name) : m_handle(CreateMutexA(nullptr, FALSE, name))
    {
        EXPECT_NE(m_handle, nullptr);
        EXPECT_EQ(WaitForSingleObject(m_handle, 0), WAIT_OBJECT_0) << "the lock was free";
    }
    ~HeldMutex()
    {
        if (m_handle != nullptr) {
            // Given up before the handle is closed, so the lock is not left owned.
            ReleaseMutex(m_handle);
            CloseHandle(m_handle);
        }
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

private:
    HANDLE m_handle;
};

// One way for the window to fail and the line it should leave. `prepare` runs before the dialog
// exists, `line` after the run on the same machine.
struct LineCase {
    const char* name;
    std::function<void(Machine&)> prepare;  // makes the machine
    UINT message;                           // 0: no message box
    // A function and not a string, because some lines contain the path of the machine's temporary
    // folder, which is not known until the machine is made.
    std::function<std::string(const Machine&)> line;
};

std::vector<LineCase> Cases()
{
    return {
        {"no device files and no registry directory", [](Machine& m) { m.DefaultBackends(); },
         IDS_REQUIREMENTS,
         [](const Machine& m) {
             // The std::string is needed here: the literal and kNoFirewireFiles are both character
             // arrays and cannot be added to each other.
             return std::string("no IEEE 1394 bus: no bus adapter was found; looked at ") +
                    kNoFirewireFiles + "; " + m.Runtime() + "/ieee1394-bus" + kNoRegistry;
         }},
        {"a card you may not open",
         [](Machine& m) {
             auto& kernel = m.DefaultBackends();
             auto& bus = m.Hold<platform::testing::ScriptedFirewireBus>();
             // A card's local node: its ROM's bus information block is all the listing reads.
             bus.AddNode(platform::testing::ScriptedNode{0, kLocalRom}, true);
             const unsigned card = kernel.AddCard(bus);
             // EACCES is what makes the line say "Permission denied" and name the udev rule. The
             // card's file is still there, so it is counted as one device file that could not be
             // opened.
             kernel.FailOpens(kernel.PathOfNode(card, 0), EACCES);
         },
         IDS_REQUIREMENTS,
         [](const Machine& m) {
             return "no IEEE 1394 bus: no bus adapter was found; looked at /dev/fw*: 1 device "
                    "file, no card among them that could be opened (/dev/fw0: Permission denied; "
                    "the udev rule 70-ieee1394-fw-updater.rules lets you open it); " +
                    m.Runtime() + "/ieee1394-bus" + kNoRegistry;
         }},
        {"an empty IEEE1394_BUS_DIR",
         [](Machine& m) {
             m.DefaultBackends();
             // Set but empty is a case apart from unset: both default places are still looked at,
             // and the line gets an extra part between them that says so.
             m.Hold<ScopedEnvironment>("IEEE1394_BUS_DIR", "");
         },
         IDS_REQUIREMENTS,
         [](const Machine& m) {
             return std::string("no IEEE 1394 bus: no bus adapter was found; looked at ") +
                    kNoFirewireFiles +
                    "; IEEE1394_BUS_DIR: set but empty, so taken as unset (the kernel's cards and "
                    "the default registry directory are listed); " +
                    m.Runtime() + "/ieee1394-bus" + kNoRegistry;
         }},
        {"a registry directory others may write to", [](Machine& m) { m.NamedRegistry(0777); },
         IDS_REQUIREMENTS,
         [](const Machine& m) {
             return "no IEEE 1394 bus: no bus adapter was found; looked at " + m.Registry() +
                    ": is writable by group or others (mode 0777)";
         }},
        {"a socket nobody listens on",
         [](Machine& m) {
             // Mode 0700 passes the check that the case before fails, so the search goes on to the
             // class folders. Only the primary one is made, hence the two different causes: a
             // refused connection in the first and a missing folder for the second.
             m.NamedRegistry(0700);
             fs::create_directory(m.ClassFolder(kPrimaryGuid));
             LeaveDeadSocket(m.ClassFolder(kPrimaryGuid) + "/adapter0");
         },
         IDS_REQUIREMENTS,
         [](const Machine& m) {
             return "no IEEE 1394 bus: no bus adapter was found; looked at " +
                    m.ClassFolder(kPrimaryGuid) +
                    "/adapter0: nobody listens (Connection refused); " + m.ClassFolder(kAltGuid) +
                    ": no adapters (No such file or directory)";
         }},
        {"a bus without the device",
         [](Machine& m) {
             auto& sim = m.Hold<Simulator>();
             sim.PublishAsUpdatersBus();
             // One other device and one local node on a single adapter make the counts in the
             // expected line: 2 nodes on 1 adapter, 1 of them the adapter's own and 1 other. The
             // window shows no box for this, so the message is 0.
             ASSERT_TRUE(sim.Start(R"({"adapters": [ { "nodes": [
                 { "kind": "other", "vendor_id": "0x00C0FE", "model_id": "0x000210" },
                 { "kind": "local" } ] } ] })"));
         },
         0,
         [](const Machine&) {
             return std::string(
                        "no target device among the 2 nodes examined on 1 adapter: 1 "
                        "adapter's own node, 1 other device") +
                    kTargetIds;
         }},
        {"the device's vendor lock taken",
         [](Machine& m) {
             auto& sim = m.Hold<Simulator>();
             sim.PublishAsUpdatersBus();
             // The fault has no "from", so it already strikes the check made when the window
             // opens. The update test delays the same fault to get past that check.
             ASSERT_TRUE(sim.Start("", {"--fault", R"({"kind": "lock_taken"})"}));
         },
         IDS_COMM_ERROR,
         [](const Machine&) {
             return std::string(
                 "the device's vendor settings could not be checked: its vendor lock could not "
                 "be taken (another program holds it, or the lock word could not be read or "
                 "written)");
         }},
        {"another updater holds the device",
         [](Machine& m) {
             auto& sim = m.Hold<Simulator>();
             sim.PublishAsUpdatersBus();
             ASSERT_TRUE(sim.Start(""));
             // Must come before the mutex, so that the mutex is created within this scope and, as
             // the machine is undone in reverse, released before the scope ends.
             m.Hold<ScopedNamedObjects>();
             m.Hold<HeldMutex>(kSimulatedDeviceLock);
         },
         IDS_DEVICE_IN_USE,
         [](const Machine&) {
             return std::string(
                 "another updater is writing to the device; nothing was written to it");
         }},
    };
}

TEST(FailureLinesTest, EachFailureTheWindowShowsLeavesOneLineThatNamesItsCause)
{
    std::string said;
    // The hook refers to `said`, so it is taken off again after the loop, before the string goes
    // away.
    platform::testing::SetDebugOutputHook([&](const std::string& text) { said += text; });
    for (const LineCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // A new machine for each case, declared before the window and so destroyed after it: the
        // dialog still has its backends while it is torn down.
        Machine machine;
        c.prepare(machine);
        // A failed ASSERT inside `prepare` only leaves the lambda, so it is looked for here. The
        // loop is left with break and not return, so that the hook is still removed.
        if (::testing::Test::HasFatalFailure()) {
            break;
        }
        WorkingFolder folder;
        folder.WriteImage(ValidImage(5000, 1, 5));
        WindowRunner runner;
        // Whatever was written while the machine was prepared does not count; from here on the
        // text is the window's own.
        said.clear();
        CFUDlg dialog;
        WindowRun run = runner.Run(dialog, {}, kWindowTimeoutMs, AfterScript::ClickExit);
        if (c.message == 0) {
            EXPECT_TRUE(run.boxes.empty());
        } else {
            // Has to be an ASSERT, because the next line reads the first box.
            ASSERT_EQ(run.boxes.size(), 1u);
            EXPECT_EQ(run.boxes[0].text, LoadText(c.message).Str());
        }
        // Compares everything that was said, so a missing line, a second line or another cause all
        // fail.
        EXPECT_EQ(said, kPrefix + c.line(machine) + "\n");
    }
    platform::testing::SetDebugOutputHook(nullptr);
}

// The driver stops while the window is open, and takes its class folders with it: Refresh finds
// no adapter, says where it looked, and the window closes.
TEST(FailureLinesTest, RefreshAfterTheDriverStoppedSaysWhatItFoundInstead)
{
    Simulator sim;
    sim.PublishAsUpdatersBus();
    ASSERT_TRUE(sim.Start(""));
    WorkingFolder folder;
    folder.WriteImage(ValidImage(5000, 1, 5));
    std::string said;
    platform::testing::SetDebugOutputHook([&](const std::string& text) { said += text; });
    WindowRunner runner;
    CFUDlg dialog;
    std::string beforeRefresh;
    // Unlike the other tests, this one does not ask for a click on Exit after the script, since
    // the window is to close by itself after Refresh.
    WindowRun run = runner.Run(dialog, [&](CFUDlg&, HWND hwnd) {
        // Copied before the driver stops, to show later that opening the window with the device
        // present left no line.
        beforeRefresh = said;
        ASSERT_TRUE(sim.Stop());
        platform::ui::testing::ClickButton(hwnd, IDC_REFRESH);
    });
    // Removed before the checks, since a failed ASSERT below returns at once and would leave the
    // hook referring to a dead string.
    platform::testing::SetDebugOutputHook(nullptr);
    EXPECT_EQ(beforeRefresh, "") << "the device was found";
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].text, LoadText(IDS_REQUIREMENTS).Str());
    // Both class folders are reported as missing, but not the registry directory: that one
    // outlives the driver, so the line differs from the one for a registry that was never there.
    EXPECT_EQ(said, std::string(kPrefix) +
                        "no IEEE 1394 bus: no bus adapter was found; looked at " + sim.Registry() +
                        "/" + kPrimaryGuid + ": no adapters (No such file or directory); " +
                        sim.Registry() + "/" + kAltGuid +
                        ": no adapters (No such file or directory)\n");
}

namespace update {

// A step of an update that fails: the fault that makes it fail, the boxes the user sees, the
// line it leaves.
struct StepCase {
    const char* name;
    const char* fault;
    // In the order shown. The number of entries also tells the script how many boxes to wait for.
    std::vector<UINT> boxes;
    // A plain string is enough here, since none of these lines contains a path.
    std::string line;
};

constexpr int kUpdateBoundMs = 60000;

TEST(FailureLinesTest, EachFailedStepOfAnUpdateLeavesOneLine)
{
    // In the first case "from": 2 lets the lock be taken once, for the check at opening, so the
    // window comes up normally and the failure falls into the update, after the warning box. In
    // the last, the delete fault lasts, so all five attempts fail before the prompt appears.
    const StepCase cases[] = {
        {"the vendor lock taken before the update",
         R"({"kind": "lock_taken", "from": 2})",
         {IDS_UPDATE_WARNING, IDS_COMM_ERROR},
         "the device could not be prepared for the update: its vendor lock could not be taken "
         "(another program holds it, or the lock word could not be read or written)"},
        {"a wrong sum of the upload",
         R"({"kind": "wrong_sum"})",
         {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
         "the update failed: the device's sum of the upload differs from the image's"},
        {"every delete of the flash image failing",
         R"({"kind": "loader_status", "opcode": "DELETE_IMAGE"})",
         {IDS_UPDATE_WARNING, IDS_ROM_INIT_RETRY},
         "deleting the device's flash image failed 5 times; asking whether to try again"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator sim;
        sim.PublishAsUpdatersBus();
        ASSERT_TRUE(sim.Start("", {"--flash-ms", "0", "--fault", c.fault}));
        WorkingFolder folder;
        folder.WriteImage(ValidImage(5000, 1, 5));
        std::string said;
        platform::testing::SetDebugOutputHook([&](const std::string& text) { said += text; });
        WindowRunner runner;
        // OK to every box but the retry prompt, whose Cancel ends the update.
        const std::string retry = LoadText(IDS_ROM_INIT_RETRY).Str();
        runner.AnswerWith([&](const platform::ui::testing::MessageBoxCall& call) {
            // OK at the prompt would only lead to more failing deletes while the fault is in
            // place, and then to the prompt again.
            return call.text == retry ? IDCANCEL : IDOK;
        });
        CFUDlg dialog;
        // The limit for the whole run is longer than the one for the wait inside the script, so an
        // update that hangs is reported by WaitUntilSettled, with the state of the worker and the
        // boxes.
        WindowRun run = runner.Run(
            dialog,
            [&](CFUDlg& dlg, HWND hwnd) {
                platform::ui::testing::ClickButton(hwnd, IDC_UPDATE);
                // Without this wait the script would return during the update, and the click on
                // Exit would come while the worker still runs.
                e2e::WaitUntilSettled(dlg, runner, c.boxes.size(), kUpdateBoundMs);
            },
            kUpdateBoundMs + kWindowTimeoutMs, AfterScript::ClickExit);
        platform::testing::SetDebugOutputHook(nullptr);
        std::vector<std::string> texts;
        for (const auto& box : run.boxes) {
            texts.push_back(box.text);
        }
        std::vector<std::string> expected;
        for (UINT id : c.boxes) {
            expected.push_back(LoadText(id).Str());
        }
        // Compares order as well as content, so an extra box or a swapped pair fails too.
        EXPECT_EQ(texts, expected);
        // The five failed deletes of the last case must leave a single line, not one for each
        // attempt.
        EXPECT_EQ(said, std::string(kPrefix) + c.line + "\n");
    }
}

}  // namespace update

}  // namespace
