// Ctrl-C handlers on SIGINT: the signal handler only writes a byte into a pipe; a thread of the
// platform reads it and calls the handlers, so that they may do what a signal handler may not.
#include "platform/win32/console.h"

#include "platform/win32/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct CtrlState {
    std::mutex mutex;
    std::vector<PHANDLER_ROUTINE> handlers;  // the last registered is asked first
    int pipe[2] = {-1, -1};
    bool installed = false;
};

CtrlState& State()
{
    static auto* state = new CtrlState;  // lives as long as the dispatching thread
    return *state;
}

void OnSigint(int)
{
    const int saved = errno;
    const char event = static_cast<char>(CTRL_C_EVENT);
    // A full pipe drops the event: a burst of Ctrl-C needs only be seen as several.
    [[maybe_unused]] const ssize_t written = write(State().pipe[1], &event, 1);
    errno = saved;
}

void EndAsTheSignalWould()
{
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
}

// Asks the handlers, the last registered first; none that handles it ends the process.
void CallHandlers(DWORD event)
{
    CtrlState& state = State();
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        std::lock_guard lock(state.mutex);
        handlers = state.handlers;
    }
    const bool handled = std::any_of(handlers.rbegin(), handlers.rend(),
                                     [&](PHANDLER_ROUTINE h) { return h(event) != FALSE; });
    if (!handled) {
        EndAsTheSignalWould();
    }
}

void Dispatch()
{
    CtrlState& state = State();
    for (;;) {
        char event = 0;
        const ssize_t got = read(state.pipe[0], &event, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        CallHandlers(static_cast<DWORD>(event));
    }
}

bool InstallLocked(CtrlState& state)
{
    if (state.installed) {
        return true;
    }
    if (pipe2(state.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    // The reading end blocks: the dispatching thread waits in read.
    fcntl(state.pipe[0], F_SETFL, 0);
    struct sigaction action {};
    action.sa_handler = &OnSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        return false;
    }
    std::thread(&Dispatch).detach();
    state.installed = true;
    return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    CtrlState& state = State();
    std::lock_guard lock(state.mutex);
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (add == FALSE) {
        std::erase(state.handlers, handler);
        return TRUE;
    }
    if (!InstallLocked(state)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    state.handlers.push_back(handler);
    return TRUE;
}

BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD)
{
    if (ctrlEvent != CTRL_C_EVENT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CallHandlers(CTRL_C_EVENT);
    return TRUE;
}

int _isatty(int fileNumber) { return isatty(fileNumber); }
