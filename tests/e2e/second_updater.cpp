// A second updater for the end-to-end tests: the updater's window in a process of its own, as a
// user's second start of the program runs it, against the bus its parent publishes and with the
// folder of named objects its parent names (where updaters keep their locks on devices).
//   fu-e2e-second-updater NAMED_OBJECTS_FOLDER [--kernel REGISTRY] [--update-when FILE]
// It runs in the folder it is started in (the image file's), and reaches the bus through the
// socket backend (IEEE1394_BUS_DIR, inherited) or, with --kernel, through the kernel backend over
// the simulator of REGISTRY. It prints "shown" once its window shows; with --update-when it then
// presses Update once FILE exists (waited for at most 60 s) and waits for the box that answers
// it; every box is answered OK. At the end it prints "box <string id>" for each box shown, in
// order, "closed-by-itself <0|1>" and "end", and exits with 0.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shipped/shipped_backends.h"
#include "platform/win32/kernel_seams.h"
#include "tests/support/simulated_cards.h"
#include "tests/support/window_runner.h"

namespace {

namespace ui = platform::ui::testing;

constexpr int kWaitForGoMs = 60000;
constexpr int kWaitForBoxMs = 30000;
constexpr int kWindowTimeoutMs = 120000;
constexpr UINT kFirstString = IDS_FILE_OPEN_ERROR;
constexpr UINT kLastString = IDS_DEVICE_IN_USE;

// The string id of a box's text, or 0 for a text not in the table.
UINT StringIdOf(const std::string& text)
{
    for (UINT id = kFirstString; id <= kLastString; ++id) {
        if (test::LoadText(id).Str() == text) {
            return id;
        }
    }
    return 0;
}

void Say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* OptionValue(int argc, char** argv, const char* name)
{
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(
            "usage: fu-e2e-second-updater NAMED_OBJECTS_FOLDER [--kernel REGISTRY] "
            "[--update-when FILE]\n",
            stderr);
        return 2;
    }
    platform::InstallNamedObjectFolder(argv[1]);
    std::optional<test::SimulatedCards> cards;
    if (const char* registry = OptionValue(argc, argv, "--kernel")) {
        cards.emplace();
        if (!cards->PlugIn(registry)) {
            std::fprintf(stderr, "fu-e2e-second-updater: no simulator adapter in %s\n", registry);
            return 2;
        }
    } else {
        platform::RegisterShippedDeviceBackends();
    }
    const char* goFile = OptionValue(argc, argv, "--update-when");

    test::WindowRunner runner;
    runner.AnswerWith(
        [](const ui::MessageBoxCall& call) { return call.type == MB_YESNO ? IDYES : IDOK; });
    const test::WindowRun run = runner.Run(
        [&](CFUDlg&, HWND hwnd) {
            Say("shown");
            if (goFile == nullptr || runner.Ended()) {
                return;
            }
            if (!ui::ProcessEventsUntil([&] { return std::filesystem::exists(goFile); },
                                        kWaitForGoMs)) {
                std::fprintf(stderr, "fu-e2e-second-updater: %s never appeared\n", goFile);
                return;
            }
            const std::size_t before = runner.BoxCount();
            ui::ClickButton(hwnd, IDC_UPDATE);
            ui::ProcessEventsUntil([&] { return runner.BoxCount() > before; }, kWaitForBoxMs);
        },
        kWindowTimeoutMs, test::AfterScript::ClickExit);
    for (const test::BoxShown& box : run.boxes) {
        Say("box " + std::to_string(StringIdOf(box.text)));
    }
    Say(std::string("closed-by-itself ") + (run.closedByItself ? "1" : "0"));
    Say("end");
    return 0;
}
