/*
 * Turns a scripted run of the updater's window on a simulated bus into plain values a test can
 * compare. RunWindow plays a script and condenses the run into a WindowOutcome, while
 * DeviceTraffic and DeviceImages reduce the simulator's log and the device's flash to one line of
 * text each. The waiting helpers keep processing window events until their condition holds or time
 * runs out, so a script can call them between clicks. KillAtRequest instead follows the log file
 * on its own thread. ImagesAfterRestart stops the simulator it is given, so whatever needs that
 * one running has to come first.
 */
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/sim/sim_client.h"
#include "tests/support/child_process.h"

namespace e2e {

namespace {

namespace fs = std::filesystem;

// How often a thread that waits for writes to a log looks whether it should end.
constexpr int kQuitPollMs = 50;
// Compared as text with the log's "code" field, so the upper-case hex digits matter.
constexpr const char* kLocalNodeIdCode = "0x22243C";
constexpr int kDrainMs = 100;

// The minor number is padded to two digits: 1 and 5 give "1.05", 1 and 10 give "1.10". Two 32-bit
// numbers need at most 24 characters with the terminator, so the buffer suffices.
std::string VersionText(std::int32_t major, std::int32_t minor)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%02d", major, minor);
    return text;
}

// The word that follows `key` in a log line (up to the next space), or "" without the key.
std::string WordAfter(const std::string& line, const std::string& key)
{
    std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    // Without a further space, find gives npos and substr takes the rest of the line. In "
    // loader=DELETE_IMAGE -> 0" the word starts at 8 and the next space is at 20, so 12 characters
    // are taken.
    return line.substr(at, line.find(' ', at) - at);
}

// One token of DeviceTraffic for a log line, or "" when the line is of no interest. The
// simulator notes what a request did; the first note found names the token.
std::string TrafficToken(const std::string& logLine, bool afterStall)
{
    // With exceptions off, a line that is not valid JSON parses to a discarded value, which is no
    // object and is skipped below.
    const auto entry = nlohmann::json::parse(logLine, nullptr, false);
    if (!entry.is_object() || entry.value("kind", "") != "request") {
        return "";
    }
    // The keys start with a space so that they match whole words only; the space added here lets
    // them match at the start of the note too.
    const std::string line = " " + entry.value("note", "");
    // Once a request has gone unanswered, the socket backend asks the driver for the local node
    // ID before each later request: such a request, struck too, is told apart as a probe.
    const bool probe = afterStall && entry.value("code", "") == kLocalNodeIdCode;
    struct Note {
        const char* key;
        const char* prefix;
    };
    // The order of this table decides, not the order within the note: a note with both " fault="
    // and " loader=" is named by its loader command.
    static const Note notes[] = {
        {" loader=", ""}, {" fault=", "fault:"}, {" lock=", "lock-"}, {" settings+", "settings:"}};
    for (const auto& note : notes) {
        std::string word = WordAfter(line, note.key);
        if (!word.empty()) {
            return (probe ? "probe:" : note.prefix) + word;
        }
    }
    std::string status = WordAfter(line, " -> ");
    // Only writes that no key has named get here, so a failed loader command keeps its plain name.
    // A write without " -> " has an empty status and counts as failed.
    if (line.find(" ASYNC_WRITE ") != std::string::npos && status != "0") {
        return "write-failed:" + status;
    }
    return "";
}

// A control that is not in the list reads as disabled.
bool ControlEnabled(const std::vector<ui::ControlInfo>& controls, int id)
{
    const ui::ControlInfo* control = test::ControlOf(controls, id);
    return control != nullptr && control->enabled;
}

WindowOutcome Outcome(const test::WindowRun& run)
{
    WindowOutcome outcome;
    for (const test::BoxShown& box : run.boxes) {
        // Filled by position: Update's state comes before Exit's, and swapping the two would still
        // compile.
        outcome.boxes.push_back({box.text, box.type, ControlEnabled(box.controlsBehind, IDC_UPDATE),
                                 ControlEnabled(box.controlsBehind, IDCANCEL)});
    }
    outcome.ended = run.ended;
    outcome.closedByItself = run.closedByItself;
    const std::vector<ui::ControlInfo>& controls = run.controlsAtEnd;
    outcome.status = test::TextOf(controls, IDC_STATUS);
    outcome.modelName = test::TextOf(controls, IDC_MODEL_NAME);
    outcome.nickname = test::TextOf(controls, IDC_NICKNAME);
    outcome.currentVersion = test::TextOf(controls, IDC_CURRENT_VERSION);
    outcome.fileVersion = test::TextOf(controls, IDC_FILE_VERSION);
    outcome.updateEnabled = ControlEnabled(controls, IDC_UPDATE);
    outcome.refreshEnabled = ControlEnabled(controls, IDC_REFRESH);
    outcome.exitEnabled = ControlEnabled(controls, IDCANCEL);
    outcome.systemCloseEnabled = run.dialogAtEnd.systemCloseEnabled;
    return outcome;
}

// For /proc/self/fd the count includes the descriptor this iteration itself holds open; it is
// there in every call, so differences between two counts are unaffected.
int CountEntries(const char* directory)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace

std::string Text(UINT id) { return test::LoadText(id).Str(); }

nlohmann::json DefaultScenario()
{
    test::Finished printed = test::RunToEnd({test::SimPath(), "--print-default-scenario"});
    return nlohmann::json::parse(printed.out);
}

nlohmann::json& DeviceNode(nlohmann::json& scenario)
{
    // A reference into `scenario`, so changes through it land in the caller's document; it must
    // not outlive that document.
    return scenario["adapters"][0]["nodes"][std::size_t{kDeviceNode}];
}

std::string ImagesAfterRestart(test::Simulator& sim)
{
    // Stopped before the copy, so that the state file is no longer being written. The result is
    // ignored because the simulator may already have been killed.
    sim.Stop();
    test::Simulator restarted;
    std::error_code missing;
    // The error_code overload keeps a missing state file from throwing; the fresh simulator then
    // starts without one.
    fs::copy_file(sim.StatePath(), restarted.StatePath(), missing);
    if (!restarted.Start(sim.Scenario())) {
        return "restart failed: " + restarted.ErrorOutput();
    }
    return DeviceImages(restarted);
}

std::string DeviceImages(const test::Simulator& sim)
{
    simtest::Client client(sim.SocketPath());
    if (!client.Connected()) {
        return "no device";
    }
    simtest::Loader loader(client, kDeviceNode);
    // Stays empty when the device holds no images, which differs from "no device".
    std::string text;
    for (const auto& image : loader.AllDescriptors()) {
        text +=
            (text.empty() ? "" : ", ") + image.name + " " + VersionText(image.major, image.minor);
    }
    return text;
}

std::string DeviceTraffic(const std::string& log)
{
    std::vector<std::pair<std::string, int>> runs;
    std::istringstream lines(log);
    std::string line;
    bool afterStall = false;
    while (std::getline(lines, line)) {
        std::string token = TrafficToken(line, afterStall);
        if (token.empty()) {
            continue;
        }
        // Set after the token is made, so the stall itself reads "fault:driver_stall" and only
        // later requests can be probes. It is never reset.
        afterStall = afterStall || token == "fault:driver_stall";
        // Lines without a token were skipped above and do not break a run: two deletes with a
        // plain read between them give "DELETE_IMAGEx2".
        if (!runs.empty() && runs.back().first == token) {
            ++runs.back().second;
        } else {
            runs.emplace_back(token, 1);
        }
    }
    std::string text;
    for (const auto& [token, count] : runs) {
        text += (text.empty() ? "" : " ") + token;
        if (count > 1) {
            text += "x" + std::to_string(count);
        }
    }
    return text;
}

std::vector<std::string> WindowOutcome::BoxTexts() const
{
    std::vector<std::string> texts;
    for (const auto& box : boxes) {
        texts.push_back(box.text);
    }
    return texts;
}

int AgreeToAll(const ui::MessageBoxCall& call) { return call.type == MB_YESNO ? IDYES : IDOK; }

WindowOutcome RunWindow(test::WindowRunner& runner, const test::WindowScript& script,
                        const test::BoxAnswer& answer, int timeoutMs)
{
    runner.AnswerWith(answer);
    return Outcome(runner.Run(script, timeoutMs, test::AfterScript::ClickExit));
}

// A null handle, as before any update, counts as ended; the zero timeout only polls.
bool WorkerEnded(const CFUDlg& dialog)
{
    return dialog.m_hWorkerThread == nullptr ||
           WaitForSingleObject(dialog.m_hWorkerThread, 0) == WAIT_OBJECT_0;
}

void WaitUntilSettled(const CFUDlg& dialog, test::WindowRunner& runner, std::size_t boxes,
                      int timeoutMs)
{
    // Neither half is enough alone: before the update starts no worker runs, and the last box can
    // be up while the worker still does.
    if (!ui::ProcessEventsUntil(
            [&] { return runner.Ended() || (WorkerEnded(dialog) && runner.BoxCount() >= boxes); },
            timeoutMs)) {
        runner.GiveUp("the window did not settle within " + std::to_string(timeoutMs) +
                      " ms: worker " + (WorkerEnded(dialog) ? "ended" : "still running") + ", " +
                      std::to_string(runner.BoxCount()) + " of " + std::to_string(boxes) +
                      " message boxes shown");
    }
    // What the worker posted last, or a close the window posted itself, is still queued.
    ui::ProcessEventsUntil([&] { return runner.Ended(); }, kDrainMs);
}

bool WaitForLog(const test::Simulator& sim, const std::string& text, int count, int timeoutMs)
{
    // Counts from the start of the log, not from this call, and accepts more than `count` because
    // several requests may arrive between two looks.
    return ui::ProcessEventsUntil([&] { return test::RequestCount(sim.Log(), text) >= count; },
                                  timeoutMs);
}

bool WaitForLogLine(const test::Simulator& sim, const std::string& text, int timeoutMs)
{
    return ui::ProcessEventsUntil([&] { return sim.Log().find(text) != std::string::npos; },
                                  timeoutMs);
}

// The thread starts here and reads m_quit at once, so m_thread must stay the last member, after
// the flags it uses.
KillAtRequest::KillAtRequest(std::string logPath, int pid, int requestNumber,
                             std::string thenLineCarrying)
    : m_thread(&KillAtRequest::Watch, this, std::move(logPath), pid, requestNumber,
               std::move(thenLineCarrying))
{}

KillAtRequest::~KillAtRequest()
{
    // Set before the join, which would otherwise hang when the awaited request never comes.
    m_quit = true;
    m_thread.join();
}

void KillAtRequest::Watch(std::string logPath, int pid, int requestNumber,
                          std::string thenLineCarrying)
{
    // Watched before the first read, so that no write between a read and the wait goes unseen.
    const int writes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The log file must exist by now, or adding the watch fails.
    if (writes < 0 || ::inotify_add_watch(writes, logPath.c_str(), IN_MODIFY) < 0) {
        ADD_FAILURE() << "cannot watch " << logPath << " for writes: " << std::strerror(errno);
        if (writes >= 0) {
            ::close(writes);
        }
        return;
    }
    std::ifstream log(logPath);
    std::string pending;
    int requests = 0;
    bool lineSeen = thenLineCarrying.empty();
    while (!m_quit) {
        char chunk[4096];
        log.read(chunk, sizeof chunk);
        const std::streamsize got = log.gcount();
        if (got == 0) {
            // Reading at the end of the file sets the stream's error bits; uncleared, they would
            // make every later read return nothing.
            log.clear();
            pollfd written{writes, POLLIN, 0};
            if (::poll(&written, 1, kQuitPollMs) > 0) {
                char events[4096];
                // Empties the queue until the non-blocking read fails; events left there would
                // make each poll return at once and the loop spin.
                while (::read(writes, events, sizeof events) > 0) {
                }
            }
            continue;
        }
        // A chunk can end in mid-line; the rest waits here for its newline.
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Tested before the count goes up, so the request that reaches the number cannot
            // supply the text itself. With number 3, the third request is counted below and the
            // search starts at the line after it.
            if (requests >= requestNumber && !lineSeen) {
                lineSeen = line.find(thenLineCarrying) != std::string::npos;
            }
            if (line.find(test::kRequestLineMark) != std::string::npos) {
                ++requests;
            }
        }
        if (requests >= requestNumber && lineSeen) {
            ::kill(pid, SIGKILL);
            m_killed = true;
            break;
        }
    }
    ::close(writes);
}

Resources CurrentResources()
{
    // Counted before the status file is opened, so that stream is not among the descriptors.
    Resources resources{CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), 0};
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops at the
            // unit. Without such a line the value stays 0.
            resources.rssKiB = std::stol(line.substr(6));
        }
    }
    return resources;
}

}  // namespace e2e
