// What the end-to-end tests share, beside the window runner and the simulator runner of
// tests/support: the built-in scenario, what the user saw as the tables state it (message
// boxes in order, the controls at the end, whether the window closed by itself) and what
// reached the device (loader commands and lock and settings writes from the simulator's log,
// the flash images read back after a restart on its state).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/fu_dlg.h"
#include "platform/ui/testing/window_test_support.h"
#include "tests/support/simulator.h"
#include "tests/support/window_runner.h"

namespace e2e {

namespace ui = platform::ui::testing;

// The bus of the built-in scenario: the target device is node 1 and holds "boot" 1.00 and
// "dice" 1.02; Update brings it to the file's 1.05.
constexpr std::uint8_t kDeviceNode = 1;
constexpr int kFileMajor = 1;
constexpr int kFileMinor = 5;
constexpr const char* kOldImages = "boot 1.00, dice 1.02";
constexpr const char* kNewImages = "boot 1.00, dice 1.05";
constexpr const char* kNoDice = "boot 1.00";

// A text of the string table.
std::string Text(UINT id);

// The built-in scenario, to be changed by a test before it is started.
nlohmann::json DefaultScenario();
nlohmann::json& DeviceNode(nlohmann::json& scenario);

// Ends the simulator (whether it still runs or was killed) and starts a fresh one on a copy of
// its state file and its scenario, without its options; gives the device's images as
// "name major.minor, ...", or a text that starts with "restart failed" or "no device".
std::string ImagesAfterRestart(test::Simulator& sim);
// The images of a running simulator's target device, as ImagesAfterRestart gives them.
std::string DeviceImages(const test::Simulator& sim);

// What reached the device, read from the simulator's log, in order: loader commands by opcode
// name, "fault:<kind>" for a request that a fault struck, "probe:<kind>" for a struck request of
// the local node ID after a stalled request (the socket backend's probe of a silent driver),
// "write-failed:<status>" for another failed write, "lock-taken"/"lock-free" for writes of the
// lock word and "settings:N" for writes at settings + N; a run of equal entries is written once
// as "NAMExcount".
std::string DeviceTraffic(const std::string& log);
// Waits until the log holds a line (request or event) that carries `text`.
bool WaitForLogLine(const test::Simulator& sim, const std::string& text, int timeoutMs);

// A message box as the user saw it, with the state of the buttons behind it.
struct BoxSeen {
    std::string text;
    UINT type;
    bool updateEnabled;
    bool exitEnabled;
};

// A window's run as the end-to-end tables state it.
struct WindowOutcome {
    std::vector<BoxSeen> boxes;
    bool closedByItself = false;  // not ended by the Exit click that follows the script
    bool ended = false;
    std::string status;
    std::string modelName;
    std::string nickname;
    std::string currentVersion;
    std::string fileVersion;
    bool updateEnabled = false;
    bool refreshEnabled = false;
    bool exitEnabled = false;
    bool systemCloseEnabled = false;

    std::vector<std::string> BoxTexts() const;
};

// OK to everything, Yes to the version question.
int AgreeToAll(const ui::MessageBoxCall& call);

// Runs the main window as the end-to-end tests do: every box answered by `answer`, and a
// window still open when the script returns ended with Exit.
WindowOutcome RunWindow(test::WindowRunner& runner, const test::WindowScript& script,
                        const test::BoxAnswer& answer, int timeoutMs);

// Script steps.
bool WorkerEnded(const CFUDlg& dialog);
// Waits until the window has ended, or until no worker runs and at least `boxes` message boxes
// were shown; then lets the window handle what is still queued. When that does not happen in
// time, the test fails and the window is ended at once.
void WaitUntilSettled(const CFUDlg& dialog, test::WindowRunner& runner, std::size_t boxes,
                      int timeoutMs);
// Waits until the simulator's log holds `count` lines carrying `text`.
bool WaitForLog(const test::Simulator& sim, const std::string& text, int count, int timeoutMs);

// Kills a process with SIGKILL once its request log has reached a number of requests and, when
// `thenLineCarrying` is given, a later line (request or event) carries that text; runs on a
// thread of its own so that it can strike while the window's thread is busy (preparing). It
// wakes at every write to the log (inotify), so the kill lands on its request wherever the
// simulator pauses between requests (answer_ms), and on its line at once.
class KillAtRequest {
public:
    KillAtRequest(std::string logPath, int pid, int requestNumber,
                  std::string thenLineCarrying = {});
    ~KillAtRequest();
    KillAtRequest(const KillAtRequest&) = delete;
    KillAtRequest& operator=(const KillAtRequest&) = delete;
    bool Killed() const { return m_killed; }

private:
    void Watch(std::string logPath, int pid, int requestNumber, std::string thenLineCarrying);

    std::atomic<bool> m_killed{false};
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

// Process-wide resources, from /proc/self.
struct Resources {
    int fds;
    int threads;
    long rssKiB;
};
Resources CurrentResources();

}  // namespace e2e
