// Console services of the stand-in platform: the Ctrl-C handlers and whether a standard stream
// is a terminal. Implemented on POSIX signals.
#pragma once

#include "platform/win32/win_types.h"

constexpr DWORD CTRL_C_EVENT = 0;

// Called on a thread of the platform's own, never inside the signal handler: it may lock,
// post and write. TRUE: the event was handled; FALSE passes it to the handler registered
// before it, and when none handles it the process ends as the signal would end it.
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// add TRUE registers the handler (the last one registered is asked first), FALSE removes it.
// While any handler is registered, SIGINT reaches the handlers instead of ending the process.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// CTRL_C_EVENT to this process, as a Ctrl-C typed at its terminal, except that the handlers
// run on the calling thread before it returns: a program may raise the event at a point it
// chooses and know it has been taken (a typed Ctrl-C arrives whenever it arrives).
BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD processGroupId);

// Standard streams as numbered by the C runtime.
constexpr int STDIN_FILENO_NUMBER = 0;
constexpr int STDOUT_FILENO_NUMBER = 1;
constexpr int STDERR_FILENO_NUMBER = 2;
// Nonzero when the stream is a terminal (a character device that answers as one).
int _isatty(int fileNumber);
