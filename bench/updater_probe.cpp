// The updater itself (its application object, window and worker on the platform), with a probe
// that tells the benchmark driver what it measures and then ends the process:
//   fu-bench-updater start    prints "shown" once the main window is shown, inside its loop
//                             (with --skip-pauses: the fixed pauses of start-up skipped)
//   fu-bench-updater update   also presses Update (every box answered Yes or OK), waits for
//                             the box that ends the update, and prints the update's time, its last
//                             status text and the event loop's longest stall (with
//                             --no-stall-probe: no stall timer runs, and the stall reads 0)
// It runs in a folder that holds the image file, against the bus that IEEE1394_BUS_DIR names;
// with --kernel REGISTRY it reaches the simulator of that registry directory through its kernel
// backend instead, the simulator's adapters being the cards of a fake kernel in process.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <time.h>
#include <unistd.h>

#include "res/resource.h"
#include "platform/ui/afxwin.h"
#include "platform/ui/testing/window_test_support.h"
#include "platform/win32/kernel.h"
#include "platform/shipped/shipped_backends.h"
#include "platform/win32/testing/kernel_test_hooks.h"
#include "tests/support/simulated_cards.h"

namespace {

namespace ui = platform::ui::testing;

constexpr int kUpdateTimeoutMs = 600000;
constexpr int kStallProbeIntervalMs = 1;

// Times the gaps between ticks of a 1 ms timer on the window's thread: a gap longer than the
// interval is time the event loop spent away from its events.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longestNs = std::max(m_longestNs, m_sinceTick.nsecsElapsed());
            m_sinceTick.restart();
        });
        m_sinceTick.start();
        m_timer.start(kStallProbeIntervalMs);
    }
    double LongestMs() const { return static_cast<double>(m_longestNs) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longestNs = 0;
};

// CPU time of the calling thread: the window's own work during an update, whatever the
// scheduler did with the other threads meanwhile.
double ThreadCpuMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

platform::testing::ManualClock& Clock()
{
    static platform::testing::ManualClock clock;
    return clock;
}

[[noreturn]] void ReportAndEnd(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
    ::_exit(0);  // no teardown: the figure ends where the probe ends, for the baseline alike
}

std::string StatusText(HWND dialog)
{
    for (const auto& control : ui::Controls(dialog)) {
        if (control.id == IDC_STATUS) {
            return control.text;
        }
    }
    return {};
}

// Runs the update inside the dialog's own loop, as a user's click would, and ends the probe
// when the box that ends the update has been answered.
void RunUpdate(HWND dialog, bool watchStalls)
{
    static QEventLoop* updateLoop = nullptr;
    static bool ended = false;
    // The question and the warning ask; a box with an OK button alone ends the update, however
    // it went.
    ui::SetMessageBoxHandler([](const ui::MessageBoxCall& box) {
        if (box.type == MB_OK) {
            ended = true;
            if (updateLoop != nullptr) {
                updateLoop->quit();
            }
        }
        return box.type == MB_YESNO ? IDYES : IDOK;
    });
    // A user clicks on a window that has been drawn: its first paint is no part of the update.
    QCoreApplication::processEvents();
    QEventLoop loop;
    updateLoop = &loop;
    QTimer::singleShot(kUpdateTimeoutMs, &loop, &QEventLoop::quit);
    const double windowCpuStartMs = ThreadCpuMs();
    QElapsedTimer elapsed;
    elapsed.start();
    ui::ClickButton(dialog, IDC_UPDATE);
    std::optional<StallProbe> stalls;
    if (watchStalls) {
        stalls.emplace();
    }
    if (!ended) {
        loop.exec();
    }
    const double updateMs = static_cast<double>(elapsed.nsecsElapsed()) / 1e6;
    const double windowCpuMs = ThreadCpuMs() - windowCpuStartMs;
    char line[256];
    std::snprintf(line, sizeof line,
                  "update_ms=%.3f stall_ms=%.3f window_cpu_ms=%.3f sleeps=%u status=%s\n", updateMs,
                  stalls ? stalls->LongestMs() : 0.0, windowCpuMs, Clock().SleepCount(),
                  StatusText(dialog).c_str());
    ReportAndEnd(line);
}

bool HasOption(int argc, char** argv, const char* name)
{
    return std::any_of(argv + 1, argv + argc,
                       [&](const char* arg) { return std::strcmp(arg, name) == 0; });
}

// The argument after an option, or null.
const char* OptionValue(int argc, char** argv, const char* name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool update = argc > 1 && std::strcmp(argv[1], "update") == 0;
    if (update) {
        // Fixed pauses are excluded by a clock whose Sleep returns at once (and counts them).
        platform::testing::SetClockHooks(&Clock());
        const bool watchStalls = !HasOption(argc, argv, "--no-stall-probe");
        ui::SetDialogShownHook([watchStalls](HWND dialog) { RunUpdate(dialog, watchStalls); });
    } else {
        if (HasOption(argc, argv, "--skip-pauses")) {
            platform::testing::SetClockHooks(&Clock());
        }
        ui::SetDialogShownHook([](HWND) { ReportAndEnd("shown\n"); });
    }
    if (const char* registry = OptionValue(argc, argv, "--kernel")) {
        static test::SimulatedCards cards;  // the probe ends with _exit: it lives that long
        if (!cards.PlugIn(registry)) {
            std::fprintf(stderr, "fu-bench-updater: no simulator adapter in %s\n", registry);
            return 1;
        }
    } else {
        platform::RegisterShippedDeviceBackends();
    }
    return AfxWinMain();
}
