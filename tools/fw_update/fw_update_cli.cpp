// The command-line updater's commands: list, check and update, on the window's own pieces.
#include "tools/fw_update/fw_update_cli.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "device/firmware_version.h"
#include "device/fw_device.h"
#include "device/fw_loader.h"
#include "device/update_lock.h"
#include "device/update_worker.h"
#include "fu_version.h"
#include "image/image_file.h"
#include "image/working_folder.h"
#include "platform/ui/afx_string.h"
#include "platform/win32/console.h"
#include "platform/win32/kernel.h"
#include "res/resource.h"

namespace fwupdate {
namespace {

using json = nlohmann::json;

// Run parses the arguments and hands over to List, Check or UpdateDevice, which report through one
// Reporter, as text or JSON lines, and return an EXIT_ status. UpdateDevice checks the file,
// surveys the bus, chooses and locks a device, selects it, compares versions, asks, prepares it,
// runs UpdateRun and reads the image back. UpdateRun starts a worker thread whose notifications
// arrive at a message-only window; the calling thread handles them and answers through atomics
// shared with the worker. Ctrl-C is posted to that window during a run, ends the program at a
// question, and is otherwise kept as a flag.
constexpr int DEFAULT_RETRIES = 3;
// Flash phases move no bytes: a terminal's line is redrawn at the window's timer period.
constexpr DWORD FLASH_REDRAW_MS = 500;
// Notifications are taken once a display frame, as the window's posted messages are.
constexpr DWORD POST_FRAME_MS = 16;
// A second Ctrl-C within this time abandons a running flash phase.
constexpr DWORD SECOND_CTRL_C_MS = 3000;
// The worker ends within a few seconds of a stop (its command polls); this bounds the wait.
constexpr DWORD WORKER_END_BOUND_MS = 120000;
// Plain output tells the upload's progress at every tenth.
constexpr DWORD PLAIN_PROGRESS_STEPS = 10;
// The Ctrl-C message, posted by the handler to the update's message window.
constexpr UINT WM_CLI_CTRL_C = WM_APP + 0x100;

std::string Text(UINT id)
{
    CString text;
    text.LoadString(id);
    return text.Str();
}

// A multi-line text of the string table on one line, its spaces as they were.
std::string OneLine(std::string text)
{
    // "Stop?\nNow\n" becomes "Stop? Now": each newline turns into one space, and the loop below
    // drops those left at the end.
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

std::string Hex64(ULONGLONG value)
{
    // Sixteen digits and the terminator fit. The zero padding keeps every ID the same width, and
    // ParseEui64 takes the result back.
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIX64, static_cast<std::uint64_t>(value));
    return text;
}

// "00B7C40100001A2B", "0x00b7c40100001a2b" and "00:b7:c4:..." name the same device.
std::optional<ULONGLONG> ParseEui64(std::string text)
{
    std::string digits;
    // The prefix goes before the digits are looked at, because an "x" anywhere else makes the text
    // invalid.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text = text.substr(2);
    }
    for (char c : text) {
        if (c == ':' || c == '-') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        digits.push_back(c);
    }
    // Leading zeros may be left out, so "1A2B" is taken as 0000000000001A2B. More than 16 digits
    // would not fit into 64 bits, and strtoull would quietly return its maximum instead.
    if (digits.empty() || digits.size() > 16) {
        return std::nullopt;
    }
    return std::strtoull(digits.c_str(), nullptr, 16);
}

// The words of a session with the user: results on standard output, failures on standard error
// after the program's name, or JSON lines.
class Reporter {
public:
    Reporter(Console& console, bool jsonLines) : m_console(console), m_json(jsonLines) {}

    bool Json() const { return m_json; }
    // False in JSON mode even on a terminal. Callers test this before Redraw, which keeps escape
    // sequences out of the JSON lines.
    bool Terminal() const { return !m_json && m_console.OutIsTerminal(); }
    void Line(const std::string& text)
    {
        // A redrawn line is still open, with no newline after it; without this the text would be
        // appended to it.
        EndRedrawn();
        m_console.Out(text + "\n");
    }
    // A byte that is no UTF-8 (a file name's, say) is replaced, never thrown over.
    void Event(const json& event)
    {
        m_console.Out(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }
    // A failure's line, in the words the window's line on standard error uses.
    void Failure(const std::string& why)
    {
        // Kept for Result, which puts it into the JSON result event when it gets no message of its
        // own.
        m_lastFailure = why;
        EndRedrawn();
        // Failures go to standard error in JSON mode too, so standard output can still be read as
        // events.
        m_console.Err(std::string(PROGRAM_NAME) + ": " + why + "\n");
    }
    // The terminal's one line, drawn again in place.
    void Redraw(const std::string& text)
    {
        // The carriage return goes back to the first column and ESC [K clears the rest of the
        // line, so a shorter text leaves nothing of a longer one behind.
        m_console.Out("\r\x1b[K" + text);
        m_redrawn = true;
    }
    void EndRedrawn()
    {
        if (m_redrawn) {
            m_console.Out("\n");
            m_redrawn = false;
        }
    }
    Console& console() { return m_console; }
    const std::string& LastFailure() const { return m_lastFailure; }

private:
    Console& m_console;
    bool m_json;
    bool m_redrawn = false;
    std::string m_lastFailure;
};

// --- Image file ---------------------------------------------------------------------------

struct CheckedFile {
    // While this is false the other fields must not be relied on; callers return EXIT_BAD_IMAGE
    // without looking at them.
    bool ok = false;
    BYTE header[IMAGE_HEADER_SIZE] = {};
    ImageVersion version;
    DWORD size = 0;
};

// The window's checks of the file, in its order; the failure's line names the file and why.
CheckedFile CheckFile(const std::string& path, Reporter& report)
{
    CheckedFile file;
    ImageFileVerdict why;
    const std::string named = PathInWorkingFolder(path.c_str());
    // The sum is checked only when the header could be read. Whichever check fails leaves its
    // reason in why for the line below.
    if (ReadImageHeaderFromFile(path.c_str(), IMAGE_MARKER, file.header, &why) != S_OK ||
        !VerifyImageChecksumOfFile(path.c_str(), &why)) {
        report.Failure(DescribeImageFile(named, why));
        return file;
    }
    file.version = ReadImageVersion(file.header);
    CImageFile sized;
    if (sized.Open(path.c_str())) {
        file.size = sized.TakeSize();
    }
    file.ok = true;
    return file;
}

// --- Devices ------------------------------------------------------------------------------

struct DeviceInfo {
    TargetNode target;
    std::string model;
    std::string nickname;
    // The descriptor means something only when this is true.
    bool hasVersion = false;
    ImageDescriptor descriptor;
    bool repairNeeded = false;
};

// The device keeps its texts in Latin-1, as the window shows them; a terminal and JSON take
// UTF-8.
std::string Latin1ToUtf8(const std::string& latin1)
{
    std::string utf8;
    utf8.reserve(latin1.size() * 2);
    for (const char c : latin1) {
        // Where char is signed, a byte such as 0xE9 would be negative and pass the test for ASCII
        // below, hence the cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8.push_back(c);
        } else {
            // Latin-1 bytes from 0x80 up are the code points of the same value and take two bytes
            // in UTF-8: the top two bits go into the first, the low six into the second. 0xE9
            // becomes 0xC3 0xA9.
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return utf8;
}

std::string VersionText(const DeviceInfo& info)
{
    return info.hasVersion ? FormatVersion(info.descriptor.Major(), info.descriptor.Minor())
                           : std::string();
}

json DeviceJson(const DeviceInfo& info)
{
    // The ID is a string because many JSON readers hold numbers as doubles, which are exact only
    // up to 2^53. An unknown version is null here, where the text line shows "-".
    json device = {{"adapter", info.target.Adapter},
                   {"node", info.target.Node.NodeID},
                   {"eui64", Hex64(info.target.Node.UniqueID.Value())},
                   {"model", info.model},
                   {"nickname", info.nickname},
                   {"version", info.hasVersion ? json(VersionText(info)) : json(nullptr)}};
    return device;
}

std::string DeviceLine(const DeviceInfo& info)
{
    const std::string version = info.hasVersion ? VersionText(info) : "-";
    return "adapter " + std::to_string(info.target.Adapter) + "  node " +
           std::to_string(info.target.Node.NodeID) + "  " +
           Hex64(info.target.Node.UniqueID.Value()) + "  " + info.model + "  \"" + info.nickname +
           "\"  firmware " + version;
}

// The chosen target's identity, after Select; the version from its image "dice".
DeviceInfo Identify(CFwDevice& device, const TargetNode& target)
{
    DeviceInfo info;
    info.target = target;
    info.model = Latin1ToUtf8(device.GetModelName());
    info.nickname = Latin1ToUtf8(device.GetNickname());
    info.repairNeeded = device.StoredVendorIdNeedsRepair();
    // This look-up runs loader commands, so whoever calls Identify must already hold the device's
    // update lock.
    info.hasVersion = device.FindImage(&info.descriptor);
    return info;
}

// A device whose image was not looked up: no version.
DeviceInfo Unlooked(CFwDevice& device, const TargetNode& target)
{
    DeviceInfo info;
    info.target = target;
    info.model = Latin1ToUtf8(device.GetModelName());
    info.nickname = Latin1ToUtf8(device.GetNickname());
    return info;
}

// --- list -----------------------------------------------------------------------------------

int List(Reporter& report)
{
    CFwDevice device;
    std::vector<TargetNode> targets;
    if (device.Survey(targets) != DISCOVER_OK) {
        report.Failure(DescribeDiscovery(device.LastDiscovery()));
        return EXIT_NO_DEVICE;
    }
    // Listing writes nothing: the vendor settings are checked by reads alone, and a device
    // whose stored vendor ID the window would repair is listed as it is.
    int listed = 0;
    for (const TargetNode& target : targets) {
        // A device that cannot be selected is reported and passed over, so one bad device does not
        // hide the others. It is not counted in listed.
        if (device.Select(target, VendorCheck::ReadOnly, false) != DISCOVER_OK) {
            report.Failure(Hex64(target.Node.UniqueID.Value()) + ": " +
                           DescribeDiscovery(device.LastDiscovery()));
            continue;
        }
        // The look-up of "dice" runs loader commands: not while another updater holds the
        // device, whose update it would disturb; such a device is listed without its version.
        CUpdateLock lock;
        const bool held = lock.Take() == UPDATE_LOCK_TAKEN;
        const DeviceInfo info = held ? Identify(device, target) : Unlooked(device, target);
        // Released before anything is printed, so a slow reader of the output does not keep the
        // device locked.
        lock.Release();
        ++listed;
        if (report.Json()) {
            report.Event(DeviceJson(info));
        } else {
            report.Line(DeviceLine(info));
        }
    }
    // The loop selects with false as the last argument and goes on using the surveyed adapters, so
    // they are closed together once it is done.
    device.CloseSurveyedAdapters();
    // EXIT_UPDATED is the success status of every command here, not only of update. If every
    // device failed to be selected, the status is EXIT_NO_DEVICE.
    return listed > 0 ? EXIT_UPDATED : EXIT_NO_DEVICE;
}

// --- check ----------------------------------------------------------------------------------

int Check(const std::string& path, Reporter& report)
{
    const CheckedFile file = CheckFile(path, report);
    if (!file.ok) {
        // CheckFile has already reported the reason.
        return EXIT_BAD_IMAGE;
    }
    const std::string version = FormatVersion(file.version.major, file.version.minor);
    if (report.Json()) {
        report.Event({{"file", PathInWorkingFolder(path.c_str())},
                      {"version", version},
                      {"size", file.size},
                      {"valid", true}});
    } else {
        report.Line(path + ": valid, version " + version + ", " + std::to_string(file.size) +
                    " bytes");
    }
    return EXIT_UPDATED;
}

// --- update ---------------------------------------------------------------------------------

struct UpdateOptions {
    std::string file = IMAGE_FILE_NAME;
    // Empty means that the bus must hold exactly one device, which is then taken.
    std::string device;
    bool yes = false;
    bool force = false;
    bool dryRun = false;
    // Counts only together with yes; without it the user is asked after each failure.
    int retries = DEFAULT_RETRIES;
};

// Decides what Ctrl-C does. Upload lasts until the first flash phase starts, sum check included,
// and can be stopped without harm; Flash needs a second press; Prompt and Ended ignore a posted
// press.
enum class Stage { Upload, Flash, Prompt, Ended };

// One update: the worker's host, as the window is, with the notifications taken from a
// message-only window.
class UpdateRun final : public CUpdateHost {
public:
    // The report, options and file are kept by reference and must outlive the run. The adapter
    // handle stays the caller's to close after Execute.
    UpdateRun(Reporter& report, const UpdateOptions& options, const CheckedFile& file,
              const ImageDescriptor& descriptor, HANDLE adapter)
        : m_report(report), m_options(options), m_file(file), m_imageDesc(descriptor)
    {
        m_loader.SetHandle(adapter);
    }

    UpdateShared GetUpdateShared() override
    {
        // Atomics cannot be copied, so the worker uses this object's own. The object must
        // therefore live until the worker has ended, which Execute waits for, and m_window must be
        // set before the thread starts.
        UpdateShared shared{m_window,       m_stop,      m_workerState, m_proceed,    m_cancelled,
                            m_uploadLength, m_imageDesc, m_loader,      m_file.header};
        shared.imagePath = m_options.file.c_str();
        return shared;
    }

    // Runs the worker to its end; the exit status.
    int Execute();

    // From the Ctrl-C handler's thread.
    void CtrlC() { PostMessage(m_window, WM_CLI_CTRL_C, 0, 0); }

    // The run that receives Ctrl-C. Execute sets it once the worker exists and clears it when the
    // worker has ended.
    static std::atomic<UpdateRun*> s_running;

private:
    static DWORD WorkerThread(LPVOID self)
    {
        // A void pointer must first be cast back to the type it was made from, UpdateRun, and only
        // then to its base; going straight to CUpdateHost could give a wrong address.
        return UpdateWorkerProc(static_cast<CUpdateHost*>(static_cast<UpdateRun*>(self)));
    }
    void Handle(const MSG& message);
    void OnUpload(WPARAM wParam, LPARAM code);
    void OnPhase(UINT message, LPARAM code);
    void OnCtrlC();
    void RetryOrCancel(UINT message);
    void Phase(const std::string& phase, const std::string& state, UINT textId);
    void DrawFlash();
    void StopWorker();

    Reporter& m_report;
    const UpdateOptions& m_options;
    const CheckedFile& m_file;
    HWND m_window = nullptr;
    std::atomic<LONG> m_stop{0};
    std::atomic<LONG> m_workerState{0};
    // Set to 1 to answer a failed phase with a retry; m_cancelled set to 1 is the other answer.
    std::atomic<BYTE> m_proceed{1};
    std::atomic<BYTE> m_cancelled{0};
    std::atomic<LONG> m_uploadLength{0};
    ImageDescriptor m_imageDesc;
    CFwLoader m_loader;

    // This field and those below are touched only by the thread inside Execute, which handles one
    // message at a time, so they need no atomics. That is why the Ctrl-C handler posts a message
    // instead of calling OnCtrlC from its own thread.
    Stage m_stage = Stage::Upload;
    std::string m_flashPhase;  // "delete" or "create" while one runs
    DWORD m_phaseStart = 0;
    DWORD m_uploadStart = 0;
    // The last tenth told in plain output. It starts at 0, so nothing is printed below 10%.
    DWORD m_lastStep = 0;
    DWORD m_lastCtrlC = 0;
    // Needed beside the time, because 0 is a possible value of timeGetTime and cannot stand for
    // "not pressed yet".
    bool m_ctrlCArmed = false;
    int m_retriesUsed = 0;
    int m_result = -1;  // set by the notification that ends the update
};

std::atomic<UpdateRun*> UpdateRun::s_running{nullptr};

// Ctrl-C outside the worker's run: at a question nothing is under way and the program ends at
// once; otherwise the step under way (a vendor lock held, say) ends first, and the update is
// abandoned before its next one.
std::atomic<bool> s_atQuestion{false};
// Set by the Ctrl-C handler and looked at by UpdateDevice between its steps.
std::atomic<bool> s_abandon{false};

BOOL OnConsoleCtrl(DWORD type)
{
    // FALSE passes other events, such as Ctrl-Break, on to the next handler.
    if (type != CTRL_C_EVENT) {
        return FALSE;
    }
    // Tested before s_running, because both are set during a retry question. A message posted then
    // would lie unread, since the thread that takes the messages is waiting in ReadLine.
    if (s_atQuestion.load()) {
        std::_Exit(EXIT_ABANDONED);
    }
    if (UpdateRun* run = UpdateRun::s_running.load()) {
        run->CtrlC();
        return TRUE;
    }
    // Only noted here; returning TRUE keeps the default handler from ending the process in the
    // middle of a step.
    s_abandon = true;
    return TRUE;
}

// The answer to a question, Ctrl-C ending the program meanwhile.
bool Ask(Reporter& report, const std::string& question, std::string& answer)
{
    report.console().Out(question);
    s_atQuestion = true;
    // False when no line could be read, at the end of input for instance. Both callers take that
    // as the cautious answer, cancel or no.
    const bool answered = report.console().ReadLine(answer);
    s_atQuestion = false;
    return answered;
}

// Registered for the whole update command.
class CtrlCHandling {
public:
    CtrlCHandling()
    {
        // Cleared before the handler is registered, so a press left from an earlier update in the
        // same process does not abandon this one.
        s_abandon = false;
        SetConsoleCtrlHandler(&OnConsoleCtrl, TRUE);
    }
    ~CtrlCHandling() { SetConsoleCtrlHandler(&OnConsoleCtrl, FALSE); }
    // The destructor of a copy would unregister the handler while the original still counts on it.
    CtrlCHandling(const CtrlCHandling&) = delete;
    CtrlCHandling& operator=(const CtrlCHandling&) = delete;
};

// A textId of 0 means that there is no text, as for "done". On a terminal "done" prints nothing,
// because the redrawn line already shows the state; plain output gets a line for it.
void UpdateRun::Phase(const std::string& phase, const std::string& state, UINT textId)
{
    if (m_report.Json()) {
        json event = {{"event", "phase"}, {"phase", phase}, {"state", state}};
        if (textId != 0) {
            event["text"] = Text(textId);
        }
        m_report.Event(event);
        return;
    }
    if (state == "started") {
        if (m_report.Terminal()) {
            m_report.Redraw(Text(textId));
        } else {
            m_report.Line(Text(textId));
        }
    } else if (state == "done" && !m_report.Terminal()) {
        m_report.Line(phase + ": done");
    }
}

void UpdateRun::DrawFlash()
{
    if (m_report.Terminal() && m_stage == Stage::Flash) {
        const UINT id = m_flashPhase == "delete" ? IDS_STATUS_ROM_INIT : IDS_STATUS_ROM_UPDATE;
        // The difference is unsigned and stays right when timeGetTime wraps around to 0. Whole
        // seconds are shown, so 4250 ms reads "4 s".
        m_report.Redraw(Text(id) + " " + std::to_string((timeGetTime() - m_phaseStart) / 1000) +
                        " s");
    }
}

void UpdateRun::OnUpload(WPARAM wParam, LPARAM code)
{
    const DWORD total = static_cast<DWORD>(m_uploadLength.load());
    switch (code) {
    case UPLOAD_STARTED:
        m_uploadStart = timeGetTime();
        Phase("upload", "started", IDS_STATUS_UPLOADING);
        break;
    case UPLOAD_PROGRESS: {
        const DWORD bytes = static_cast<DWORD>(wParam);
        // 100ull widens the product: in 32 bits it would overflow from 42949673 bytes on. 50000 of
        // 199999 bytes gives 25, and a total of 0 counts as complete instead of dividing by zero.
        const DWORD percent = total == 0 ? 100 : static_cast<DWORD>(100ull * bytes / total);
        if (m_report.Json()) {
            m_report.Event({{"event", "progress"},
                            {"phase", "upload"},
                            {"bytes", bytes},
                            {"total", total},
                            {"percent", percent}});
        } else if (m_report.Terminal()) {
            const DWORD elapsed = timeGetTime() - m_uploadStart;
            // Assumes that the rest goes at the average rate so far: 50000 of 200000 bytes in 2000
            // ms leaves 2000 * 150000 / 50000 = 6000 ms. Before the first byte there is no rate to
            // divide by.
            const DWORD left =
                bytes == 0 ? 0 : static_cast<DWORD>(1ull * elapsed * (total - bytes) / bytes);
            // Adding 999 rounds up to whole seconds, so 1 ms still shows as "1 s left".
            m_report.Redraw(Text(IDS_STATUS_UPLOADING) + " " + std::to_string(percent) + "% " +
                            std::to_string(bytes) + "/" + std::to_string(total) + " bytes, " +
                            std::to_string((left + 999) / 1000) + " s left");
        } else if (percent / PLAIN_PROGRESS_STEPS > m_lastStep) {
            // At 25% the step is 2. It is printed if the last one was 0 or 1, and the percentages
            // up to 29 then stay silent; a jump over several tenths gives one line.
            m_lastStep = percent / PLAIN_PROGRESS_STEPS;
            m_report.Line("upload: " + std::to_string(percent) + "% (" + std::to_string(bytes) +
                          "/" + std::to_string(total) + " bytes)");
        }
        // No separate message marks the end of the upload; the progress report that reaches the
        // total does, so "done" follows that report's own output.
        if (bytes == total) {
            Phase("upload", "done", 0);
        }
        break;
    }
    case UPLOAD_FAILED:
    case UPLOAD_COMM_ERROR:
    case UPLOAD_SUM_ERROR: {
        const UINT status = code == UPLOAD_FAILED       ? IDS_STATUS_UPLOAD_ERROR
                            : code == UPLOAD_COMM_ERROR ? IDS_STATUS_COMM_ERROR
                                                        : IDS_STATUS_CHECKSUM_ERROR;
        if (m_report.Json()) {
            m_report.Event({{"event", "phase"},
                            {"phase", code == UPLOAD_SUM_ERROR ? "sum" : "upload"},
                            {"state", "failed"},
                            {"text", Text(status)}});
        } else {
            m_report.Line(Text(status));
        }
        m_report.Failure(DescribeWorkerFailure(WM_FU_UPLOAD, code));
        // An upload failure ends the update at once. The retry question belongs to the flash
        // phases alone.
        m_workerState = WORKER_FAILED;
        m_result = EXIT_FAILED;
        m_stage = Stage::Ended;
        break;
    }
    default: break;
    }
}

void UpdateRun::OnPhase(UINT message, LPARAM code)
{
    const bool deleting = message == WM_FU_ROM_INIT;
    const std::string phase = deleting ? "delete" : "create";
    switch (code) {
    case PHASE_STARTED:
        // From here on a single Ctrl-C no longer stops the update.
        m_stage = Stage::Flash;
        m_flashPhase = phase;
        // Set anew at each start, so a retried phase counts its seconds from 0.
        m_phaseStart = timeGetTime();
        Phase(phase, "started", deleting ? IDS_STATUS_ROM_INIT : IDS_STATUS_ROM_UPDATE);
        DrawFlash();
        break;
    case PHASE_DONE:
        Phase(phase, "done", 0);
        // Only the end of "create" ends the update. After "delete" the stage stays Flash, so a
        // Ctrl-C between the two phases still gets the warning instead of stopping the worker.
        if (!deleting) {
            m_stage = Stage::Ended;
            m_result = EXIT_UPDATED;
        }
        break;
    case PHASE_FAILED:
        if (m_report.Json()) {
            m_report.Event({{"event", "phase"}, {"phase", phase}, {"state", "failed"}});
        }
        m_report.Failure(DescribeWorkerFailure(message, code));
        RetryOrCancel(message);
        break;
    default: break;
    }
}

// The window's retry prompt: its text, then retry or cancel. With --yes the answer is retry,
// up to --retries times.
void UpdateRun::RetryOrCancel(UINT message)
{
    const UINT textId = message == WM_FU_ROM_INIT ? IDS_ROM_INIT_RETRY : IDS_ROM_UPDATE_RETRY;
    bool retry = false;
    if (m_options.yes) {
        // The count runs over both phases together: with 3 retries, two spent on "delete" leave
        // one for "create".
        retry = m_retriesUsed < m_options.retries;
        if (!m_report.Json()) {
            m_report.Line(OneLine(Text(textId)));
        }
        if (!retry) {
            m_report.Failure("giving up after " + std::to_string(m_retriesUsed) +
                             (m_retriesUsed == 1 ? " retry" : " retries"));
        }
    } else {
        m_stage = Stage::Prompt;
        m_report.Line(OneLine(Text(textId)));
        std::string answer;
        // Anything but exactly "r" or "retry" cancels, an empty line and the end of input
        // included.
        retry = Ask(m_report, "Retry or cancel? [r/C] ", answer) &&
                (answer == "r" || answer == "retry");
    }
    if (retry) {
        ++m_retriesUsed;
        if (m_report.Json()) {
            m_report.Event({{"event", "retry"}, {"attempt", m_retriesUsed}});
        }
        // The stage goes back from Prompt to Flash before the worker is let go on, so Ctrl-C is
        // heard again during the retried phase.
        m_stage = Stage::Flash;
        m_proceed = 1;
        return;
    }
    // Written before m_cancelled: these atomics are sequentially consistent, so a thread that sees
    // the cancellation also sees the failed state.
    m_workerState = WORKER_FAILED;
    m_cancelled = 1;
    m_result = EXIT_FAILED;
    m_stage = Stage::Ended;
}

// Upload and sum check: stopped as the window's close stops them, the device as it was. A
// flash phase goes on unless a second Ctrl-C follows within SECOND_CTRL_C_MS.
void UpdateRun::OnCtrlC()
{
    const DWORD now = timeGetTime();
    if (m_stage == Stage::Upload) {
        m_report.Failure("stopping the upload: the device keeps the firmware it runs");
        StopWorker();
        m_result = EXIT_ABANDONED;
        return;
    }
    // At a prompt the handler itself ends the program, and after the end there is nothing left to
    // stop.
    if (m_stage != Stage::Flash) {
        return;
    }
    // With a first press at 10000 ms, one at 12500 abandons the phase. One at 13500 comes too late
    // and counts as a new first press, with a new warning and another three seconds.
    if (m_ctrlCArmed && now - m_lastCtrlC <= SECOND_CTRL_C_MS) {
        m_report.Failure(
            "abandoned: the device may be left without firmware; the command it runs goes on");
        StopWorker();
        m_result = EXIT_ABANDONED;
        return;
    }
    m_ctrlCArmed = true;
    m_lastCtrlC = now;
    m_report.Failure(
        "the device would be left without firmware if the update stopped now; it goes on. "
        "Press Ctrl-C again within 3 s to abandon it");
}

void UpdateRun::StopWorker()
{
    // This only asks the worker to stop; Execute goes on waiting until the thread has really
    // ended. The Ended stage makes further presses do nothing.
    m_stop = STOP_REQUESTED;
    m_stage = Stage::Ended;
}

void UpdateRun::Handle(const MSG& message)
{
    switch (message.message) {
    case WM_FU_UPLOAD: OnUpload(message.wParam, message.lParam); break;
    case WM_FU_ROM_INIT:
    case WM_FU_ROM_UPDATE: OnPhase(message.message, message.lParam); break;
    case WM_CLI_CTRL_C: OnCtrlC(); break;
    default: break;
    }
}

int UpdateRun::Execute()
{
    // The window comes before the thread, because the worker gets its handle through
    // GetUpdateShared and posts to it.
    m_window = CreateMessageWindow();
    if (m_window == nullptr) {
        m_report.Failure("the update could not start: no message window could be made for it");
        return EXIT_FAILED;
    }
    HANDLE worker = CreateThread(nullptr, 0, &UpdateRun::WorkerThread, this, 0, nullptr);
    if (worker == nullptr) {
        DestroyMessageWindow(m_window);
        m_report.Failure("the update could not start: no thread could be made for it");
        return EXIT_FAILED;
    }
    s_running = this;
    // Until the worker has ended and every notification it posted has been handled. The posts
    // are taken a frame at a time, as the window's are: woken by every block's post, this
    // thread would take a processor from the worker and the bus on a machine of few cores.
    DWORD lastDraw = timeGetTime();
    for (;;) {
        MSG message;
        // Empties the whole queue before waiting again, so a burst of progress posts is handled in
        // one frame.
        while (GetPostedMessage(m_window, &message, 0)) {
            Handle(message);
        }
        // This wait is both the pause between frames and the test for the worker's end, so the end
        // is noticed at once and not a frame later.
        if (WaitForSingleObject(worker, POST_FRAME_MS) == WAIT_OBJECT_0) {
            break;  // its last posts are taken below
        }
        if (timeGetTime() - lastDraw >= FLASH_REDRAW_MS) {
            lastDraw = timeGetTime();
            DrawFlash();
        }
    }
    s_running = nullptr;
    MSG late;
    // The worker can post its last message after the loop emptied the queue and before it ended.
    // Left unread, a final PHASE_DONE would never set m_result, and a finished update would be
    // returned as abandoned. A late Ctrl-C is dropped, as no worker is left to stop.
    while (GetPostedMessage(m_window, &late, 0)) {
        if (late.message != WM_CLI_CTRL_C) {
            Handle(late);
        }
    }
    CloseHandle(worker);
    DestroyMessageWindow(m_window);
    m_report.EndRedrawn();
    // A worker that ended without a word was stopped.
    return m_result >= 0 ? m_result : EXIT_ABANDONED;
}

// The window's Refresh after the update: discovery again, and the image "dice" read back.
int ReadBack(Reporter& report, ULONGLONG eui, const CheckedFile& file)
{
    // Starts from a fresh survey, as what the first one found may no longer hold. The caller has
    // closed its adapter by now but still holds the update lock, which Identify needs.
    CFwDevice device;
    std::vector<TargetNode> targets;
    if (device.Survey(targets) != DISCOVER_OK) {
        report.Failure(
            "the update was made, but the device could not be found again to read "
            "it back: " +
            DescribeDiscovery(device.LastDiscovery()));
        return EXIT_FAILED;
    }
    const TargetNode* found = nullptr;
    for (const TargetNode& target : targets) {
        // Matched by unique ID and not by node number, because a 1394 bus gives out node numbers
        // anew at each bus reset.
        if (target.Node.UniqueID.Value() == eui) {
            found = &target;
        }
    }
    if (found == nullptr) {
        device.CloseSurveyedAdapters();
        report.Failure("the update was made, but the device " + Hex64(eui) +
                       " was not found again to read it back");
        return EXIT_FAILED;
    }
    if (device.Select(*found, VendorCheck::Repair, true) != DISCOVER_OK) {
        report.Failure("the update was made, but the device could not be read back: " +
                       DescribeDiscovery(device.LastDiscovery()));
        return EXIT_FAILED;
    }
    const DeviceInfo info = Identify(device, *found);
    // The handle that Select left in g_CurrentNode is closed here once, before the comparisons;
    // those use only the copy in info.
    CloseHandle(g_CurrentNode.Handle);
    // The file's closing sum byte is not uploaded, so a file of 200000 bytes must read back with a
    // length of 199999.
    const DWORD uploaded = file.size - 1;
    const std::string fileVersion = FormatVersion(file.version.major, file.version.minor);
    if (!info.hasVersion) {
        report.Failure("the device holds no flash image \"dice\" after the update");
        return EXIT_FAILED;
    }
    // The length is compared as well as the version, so an image of the right version but the
    // wrong size does not pass.
    if (info.descriptor.Major() != file.version.major ||
        info.descriptor.Minor() != file.version.minor || info.descriptor.Length() != uploaded) {
        report.Failure("the device's flash image \"dice\" holds version " + VersionText(info) +
                       " of " + std::to_string(info.descriptor.Length()) +
                       " bytes, not the file's version " + fileVersion + " of " +
                       std::to_string(uploaded) + " bytes");
        return EXIT_FAILED;
    }
    return EXIT_UPDATED;
}

// In JSON mode this writes the closing event, with the last failure as its message when none is
// given. In text mode a failure has already been told on standard error, so only a success with a
// message prints a line.
void Result(Reporter& report, int code, const std::string& message)
{
    if (report.Json()) {
        report.Event({{"event", "result"},
                      {"exit_code", code},
                      {"message", message.empty() ? report.LastFailure() : message}});
    } else if (code == EXIT_UPDATED && !message.empty()) {
        report.Line(message);
    }
}

// EXIT_UPDATED means that a device was chosen; any other value is the exit status to return.
// chosen must come in as null, as the test for "not found" relies on it, and it points into
// targets, which must stay unchanged while it is used.
int Choose(Reporter& report, CFwDevice& device, const std::vector<TargetNode>& targets,
           const UpdateOptions& options, const TargetNode*& chosen)
{
    if (!options.device.empty()) {
        const std::optional<ULONGLONG> wanted = ParseEui64(options.device);
        if (!wanted) {
            report.Failure("\"" + options.device + "\" is no unique ID (EUI-64)");
            return EXIT_USAGE;
        }
        for (const TargetNode& target : targets) {
            if (target.Node.UniqueID.Value() == *wanted) {
                chosen = &target;
            }
        }
        if (chosen == nullptr) {
            std::string found;
            for (const TargetNode& target : targets) {
                // The IDs found are named in the form that --device accepts.
                found += (found.empty() ? "" : ", ") + Hex64(target.Node.UniqueID.Value());
            }
            report.Failure("no device " + Hex64(*wanted) + " on the bus; found " + found);
            return EXIT_NO_DEVICE;
        }
        return EXIT_UPDATED;
    }
    if (targets.size() == 1) {
        chosen = &targets.front();
        return EXIT_UPDATED;
    }
    // Listed as list lists them, by reads alone.
    for (const TargetNode& target : targets) {
        // With several devices and none named, nothing is picked: the devices are shown so that
        // the user can name one, and the command ends.
        if (device.Select(target, VendorCheck::ReadOnly, false) == DISCOVER_OK) {
            CUpdateLock lock;
            const bool held = lock.Take() == UPDATE_LOCK_TAKEN;
            const DeviceInfo info = held ? Identify(device, target) : Unlooked(device, target);
            lock.Release();
            report.Json() ? report.Event(DeviceJson(info)) : report.Line(DeviceLine(info));
        }
    }
    report.Failure(std::to_string(targets.size()) +
                   " devices found; name the one to update with --device EUI64");
    return EXIT_NO_DEVICE;
}

bool Confirm(Reporter& report)
{
    report.Line(OneLine(Text(IDS_UPDATE_WARNING)));
    std::string answer;
    // Only "y" or "yes" in lower case goes ahead; an empty line or the end of input declines.
    return Ask(report, "Update the device now? [y/N] ", answer) &&
           (answer == "y" || answer == "yes");
}

int UpdateDevice(const UpdateOptions& options, Reporter& report)
{
    // Tested before the file and the bus are touched, so a mistyped ID is reported at once. Choose
    // parses it again for its value.
    if (!options.device.empty() && !ParseEui64(options.device)) {
        report.Failure("\"" + options.device + "\" is no unique ID (EUI-64)");
        return EXIT_USAGE;
    }
    // Lives until this function returns, so Ctrl-C is handled during the read-back as well.
    CtrlCHandling ctrlC;
    const CheckedFile file = CheckFile(options.file, report);
    if (!file.ok) {
        return EXIT_BAD_IMAGE;
    }
    CFwDevice device;
    std::vector<TargetNode> targets;
    if (device.Survey(targets) != DISCOVER_OK) {
        report.Failure(DescribeDiscovery(device.LastDiscovery()));
        return EXIT_NO_DEVICE;
    }
    const TargetNode* chosen = nullptr;
    if (const int refused = Choose(report, device, targets, options, chosen);
        refused != EXIT_UPDATED) {
        device.CloseSurveyedAdapters();
        return refused;
    }
    // One updater per device: taken before anything is written to the device (the vendor
    // settings check) or its loader is run, and held until the update is read back. A dry run
    // takes it too, as its look-up of "dice" runs loader commands.
    g_CurrentNode = chosen->Node;
    CUpdateLock lock;
    // A device held by another updater has its own exit status, so a script can tell "try again
    // later" from a lock that failed for another reason.
    if (const int taken = lock.Take(); taken != UPDATE_LOCK_TAKEN) {
        device.CloseSurveyedAdapters();
        report.Failure(DescribeUpdateLockRefusal(taken));
        const int code = taken == UPDATE_LOCK_IN_USE ? EXIT_DEVICE_BUSY : EXIT_FAILED;
        Result(report, code, "");
        return code;
    }
    // A dry run writes nothing: its vendor settings check is made by reads alone.
    const VendorCheck check = options.dryRun ? VendorCheck::ReadOnly : VendorCheck::Repair;
    if (device.Select(*chosen, check, true) != DISCOVER_OK) {
        report.Failure(DescribeDiscovery(device.LastDiscovery()));
        return EXIT_FAILED;
    }
    const DeviceInfo info = Identify(device, *chosen);
    // Copied because ReadBack selects again and so changes g_CurrentNode. Each path below closes
    // this handle exactly once.
    HANDLE adapter = g_CurrentNode.Handle;
    const std::string fileVersion = FormatVersion(file.version.major, file.version.minor);
    if (report.Json()) {
        json event = DeviceJson(info);
        event["event"] = "device";
        event["file_version"] = fileVersion;
        report.Event(event);
    } else {
        report.Line("Device: " + DeviceLine(info));
        report.Line("File:   " + options.file + ", version " + fileVersion);
    }
    int code = EXIT_UPDATED;
    // The first branch that applies decides. The version comes before the dry run, so a dry run
    // against an equal or newer device also ends with EXIT_NOT_NEWER unless --force is given. A
    // device without a readable version is not held back, as there is nothing to compare.
    if (info.hasVersion && !DeviceVersionIsOlder(info.descriptor, file.version) && !options.force) {
        report.Failure("the device runs version " + VersionText(info) +
                       ", not older than the file's " + fileVersion + "; --force updates it again");
        code = EXIT_NOT_NEWER;
    } else if (options.dryRun) {
        Result(report, EXIT_UPDATED, "Dry run: the device and the file pass; nothing was written.");
        CloseHandle(adapter);
        return EXIT_UPDATED;
    } else if (!options.yes && !Confirm(report)) {
        report.Failure("not updated: the update was declined");
        code = EXIT_ABANDONED;
    } else if (s_abandon.load()) {
        // Covers a Ctrl-C pressed at any time since the handler was registered, except at the
        // question, where it ends the program directly.
        report.Failure("abandoned before the update began: the device's firmware is untouched");
        code = EXIT_ABANDONED;
    } else if (!device.PrepareForUpdate()) {
        report.Failure(DescribePreparation(device.LastVendorFailure()));
        code = EXIT_FAILED;
    } else if (s_abandon.load()) {
        // A press during PrepareForUpdate only sets the flag, so it is looked at again once that
        // step has ended and before the worker starts.
        report.Failure("abandoned before the upload: the device's firmware is untouched");
        code = EXIT_ABANDONED;
    } else {
        UpdateRun run(report, options, file, info.descriptor, adapter);
        code = run.Execute();
        if (code == EXIT_UPDATED) {
            if (!report.Json()) {
                report.Line(Text(IDS_STATUS_COMPLETED));
            }
            // Closed before ReadBack, which surveys the bus and opens what it needs itself.
            CloseHandle(adapter);
            // The update counts as successful only if the read-back agrees; its status replaces
            // the one from the run.
            code = ReadBack(report, info.target.Node.UniqueID.Value(), file);
            Result(report, code, code == EXIT_UPDATED ? OneLine(Text(IDS_UPDATE_COMPLETED)) : "");
            return code;
        }
    }
    CloseHandle(adapter);
    Result(report, code, "");
    return code;
}

}  // namespace

int Run(const std::vector<std::string>& args, Console& console)
{
    CLI::App app{
        "Lists the firmware updater's devices on the IEEE 1394 buses, checks image "
        "files and updates a device's flash firmware."};
    app.name(PROGRAM_NAME);
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + FU_VERSION);
    app.require_subcommand(1);
    bool jsonLines = false;
    // The same flag is added to each command below and bound to the same variable, so --json works
    // before and after the command's name.
    app.add_flag("--json", jsonLines, "One JSON object per line");

    auto* list = app.add_subcommand("list", "List every device that can be updated");
    list->add_flag("--json", jsonLines, "One JSON object per device");

    std::string checkPath = IMAGE_FILE_NAME;
    auto* check = app.add_subcommand("check", "Check an image file as the updater does");
    check->add_option("file", checkPath, "Image file")->capture_default_str();
    check->add_flag("--json", jsonLines, "The result as a JSON object");

    UpdateOptions options;
    auto* update = app.add_subcommand("update", "Update a device's flash firmware");
    update->add_option("file", options.file, "Image file")->capture_default_str();
    update->add_option("--device", options.device, "The unique ID (EUI-64) of the device");
    update->add_flag("--yes,-y", options.yes, "Ask nothing: update, and retry failed phases");
    update->add_flag("--force", options.force, "Update also to an equal or older version");
    update->add_flag("--dry-run", options.dryRun, "Check device and file; write nothing");
    update->add_flag("--json", jsonLines, "One JSON object per event");
    // 0 is allowed and means that the first failed phase ends an update run with --yes.
    update->add_option("--retries", options.retries, "Retries of a failed flash phase with --yes")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);

    // CLI11 takes the arguments of a vector from its back, so the first one must stand last.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // These are the commands given on the line: "update --help" prints the help of update, and
        // --help alone that of the program.
        const std::vector<CLI::App*> commands = app.get_subcommands();
        console.Out(commands.empty() ? app.help() : commands.front()->help());
        return EXIT_UPDATED;
    } catch (const CLI::CallForVersion&) {
        console.Out(app.version() + "\n");
        return EXIT_UPDATED;
    } catch (const CLI::ParseError& error) {
        // This handler must stay last: the help and version requests also derive from ParseError
        // and would otherwise end here as usage errors.
        console.Err(std::string(PROGRAM_NAME) + ": " + error.what() + "\n");
        return EXIT_USAGE;
    }
    // Made only after parsing, when it is known whether JSON lines were asked for.
    Reporter report(console, jsonLines);
    if (*list) {
        return List(report);
    }
    if (*check) {
        return Check(checkPath, report);
    }
    // Exactly one command is required, so with list and check ruled out this is update.
    return UpdateDevice(options, report);
}

}  // namespace fwupdate
