// The user's part of a session, its end state, and the window run through it.
#include "tests/traces/trace_session.h"

#include <gtest/gtest.h>

#include "platform/ui/testing/window_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace traces {
namespace {

namespace ui = platform::ui::testing;

// Long enough for an update whose delete is retried after five attempts.
constexpr int kWindowTimeoutMs = 120'000;
// Shorter than kWindowTimeoutMs by 30 s, which leaves room in the session for the settling and a
// Refresh after a slow update.
constexpr int kUpdateTimeoutMs = 90'000;
// What the worker posted last, and the window's answer to it, are handled within this.
constexpr int kSettleMs = 500;

// An unknown word fails the test without stopping it, as ADD_FAILURE does not return; IDCANCEL
// then stands in so that the caller still gets a button ID.
int AnswerFrom(const std::string& name)
{
    if (name == "ok") {
        return IDOK;
    }
    if (name == "cancel") {
        return IDCANCEL;
    }
    if (name == "yes") {
        return IDYES;
    }
    if (name == "no") {
        return IDNO;
    }
    ADD_FAILURE() << "no such answer to a box: " << name;
    return IDCANCEL;
}

// A null handle counts as ended. The zero timeout makes this a poll, so the event loop that calls
// it is not blocked.
bool WorkerEnded(const CFUDlg& dialog)
{
    return dialog.m_hWorkerThread == nullptr ||
           WaitForSingleObject(dialog.m_hWorkerThread, 0) == WAIT_OBJECT_0;
}

// Clicks Update and waits until the worker has ended (or the window with it), then lets the
// window handle what the worker posted last.
void Update(CFUDlg& dialog, HWND hwnd, const test::WindowRunner& runner)
{
    ui::ClickButton(hwnd, IDC_UPDATE);
    // Ended() is asked first, so the dialog's thread handle is not looked at once the window has
    // gone.
    ui::ProcessEventsUntil([&] { return runner.Ended() || WorkerEnded(dialog); }, kUpdateTimeoutMs);
    // Only the window's end cuts this wait short; after an update that leaves the window open it
    // runs for the whole of kSettleMs.
    ui::ProcessEventsUntil([&] { return runner.Ended(); }, kSettleMs);
}

}  // namespace

// A missing key or a value of the wrong type throws. Other keys, such as "what" and "end", are
// ignored, so a whole .expect.json can be passed.
UserPart UserPartFrom(const json& expectation)
{
    UserPart part;
    const json& image = expectation.at("image");
    // A non-empty imageFile is what later tells RunUpdater to use a stored image instead of
    // building one.
    if (image.contains("file")) {
        part.imageFile = image.at("file").get<std::string>();
    } else {
        part.imageSize = image.at("size").get<std::size_t>();
        part.imageMajor = image.at("major").get<int>();
        part.imageMinor = image.at("minor").get<int>();
    }
    part.actions = expectation.at("actions").get<std::vector<std::string>>();
    part.answers = expectation.at("answers").get<std::vector<std::string>>();
    return part;
}

// Must write the keys UserPartFrom reads. The recorder merges this object into the top level of
// the expectation, so its keys must not clash with "what", "made_with" or "end".
json ToJson(const UserPart& part)
{
    const json image =
        part.imageFile.empty()
            ? json{{"size", part.imageSize}, {"major", part.imageMajor}, {"minor", part.imageMinor}}
            : json{{"file", part.imageFile}};
    return {{"image", image}, {"actions", part.actions}, {"answers", part.answers}};
}

EndState EndStateFrom(const json& end)
{
    EndState state;
    state.boxes = end.at("boxes").get<std::vector<std::string>>();
    state.statusAfterActions = end.at("status_after_actions").get<std::vector<std::string>>();
    state.status = end.at("status").get<std::string>();
    state.modelName = end.at("model_name").get<std::string>();
    state.nickname = end.at("nickname").get<std::string>();
    state.currentVersion = end.at("current_version").get<std::string>();
    state.fileVersion = end.at("file_version").get<std::string>();
    state.closedByItself = end.at("closed_by_itself").get<bool>();
    return state;
}

// The replay tests compare this JSON, not the structs, so a field left out here would go unchecked
// there.
json ToJson(const EndState& end)
{
    return {{"boxes", end.boxes},
            {"status_after_actions", end.statusAfterActions},
            {"status", end.status},
            {"model_name", end.modelName},
            {"nickname", end.nickname},
            {"current_version", end.currentVersion},
            {"file_version", end.fileVersion},
            {"closed_by_itself", end.closedByItself}};
}

// Recording and replay both run the window through here, which makes their end states comparable.
// The caller must have set up the bus beforehand.
EndState RunUpdater(const UserPart& part)
{
    test::WorkingFolder folder("fu-trace");
    if (part.imageFile.empty()) {
        folder.WriteImage(test::ValidImage(part.imageSize, part.imageMajor, part.imageMinor));
    } else {
        const std::string bytes = test::ReadFile(TracesDirectory() + "/" + part.imageFile);
        folder.WriteImage(std::vector<BYTE>(bytes.begin(), bytes.end()));
    }
    test::WindowRunner runner;
    std::vector<int> answers;
    for (const std::string& answer : part.answers) {
        answers.push_back(AnswerFrom(answer));
    }
    // Handed over before Run, so the answers are in place when the first box appears.
    runner.Answer(answers);
    CFUDlg dialog;
    EndState end;
    bool closedDuringAnAction = false;
    const test::WindowRun run = runner.Run(
        dialog,
        [&](CFUDlg& dlg, HWND hwnd) {
            for (const std::string& action : part.actions) {
                if (action == "update") {
                    Update(dlg, hwnd, runner);
                } else if (action == "refresh") {
                    ui::ClickButton(hwnd, IDC_REFRESH);
                } else {
                    ADD_FAILURE() << "no such action: " << action;
                }
                // A closed window has no controls left to read, so the remaining actions are
                // skipped and the status is taken from the run's result below.
                if (runner.Ended()) {
                    closedDuringAnAction = true;
                    return;
                }
                end.statusAfterActions.push_back(test::TextOfNow(hwnd, IDC_STATUS));
            }
        },
        kWindowTimeoutMs, test::AfterScript::ClickExit);
    for (const test::BoxShown& box : run.boxes) {
        end.boxes.push_back(box.text);
    }
    end.status = test::TextOf(run, IDC_STATUS);
    // Gives the action that closed the window its entry too: with "update" and "refresh", a window
    // closing in the update yields one entry, the final status.
    if (closedDuringAnAction) {
        end.statusAfterActions.push_back(end.status);
    }
    end.modelName = test::TextOf(run, IDC_MODEL_NAME);
    end.nickname = test::TextOf(run, IDC_NICKNAME);
    end.currentVersion = test::TextOf(run, IDC_CURRENT_VERSION);
    end.fileVersion = test::TextOf(run, IDC_FILE_VERSION);
    end.closedByItself = run.closedByItself;
    return end;
}

// Fixed at build time by the macro; callers add the separating slash.
std::string TracesDirectory() { return FU_TRACES_DIR; }

// Takes the bare recording name: "whole-update" becomes "whole-update.trace" in the traces
// directory.
std::string TracePath(const std::string& name) { return TracesDirectory() + "/" + name + ".trace"; }

std::string ExpectationPath(const std::string& name)
{
    return TracesDirectory() + "/" + name + ".expect.json";
}

}  // namespace traces
