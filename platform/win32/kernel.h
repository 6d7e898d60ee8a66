// Kernel services of the stand-in platform: files, handles, errors, memory pages, sleeping, the
// millisecond counter, debugger output and threads. Implemented on POSIX.
#pragma once

#include "platform/win32/win_types.h"

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

// --- Errors -------------------------------------------------------------------------------
// The last error is kept per thread, as every failing call below sets it.
DWORD GetLastError();
void SetLastError(DWORD error);

// --- Files and handles --------------------------------------------------------------------
// Opens an existing regular file for reading (OPEN_EXISTING only). A share mode of 0 means
// "shared with nobody": the file takes an exclusive advisory lock, and the open fails with
// ERROR_SHARING_VIOLATION while another open file holds a lock on it. A path that is there but
// is no regular file fails with ERROR_FILE_IS_DIRECTORY, _FIFO, _SOCKET or _DEVICE, without
// waiting for a FIFO's writer. A path that names a device interface of a registered backend
// (device_backends.h) opens a connection to that device instead.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
// Reads up to bytesToRead bytes at the file position; fewer only at the end of the file.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              OVERLAPPED* overlapped);
BOOL CloseHandle(HANDLE object);
// Copies the working folder's absolute path and its NUL into buffer: returns its length without
// the NUL; the size needed with the NUL when the buffer is too small; 0 with the error set on
// failure.
DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer);

// --- Named mutexes --------------------------------------------------------------------------
// A named mutex is an exclusive advisory lock on a file of its name in the user's private
// folder of named objects ($XDG_RUNTIME_DIR/ieee1394-fw-updater, else
// /tmp/ieee1394-fw-updater-<uid>, made 0700 and refused unless it is a directory of this user
// that nobody else may use, never a symbolic link). Every handle is an owner of its own: a second
// CreateMutexA of the same name, in this process or another, waits in vain while the first holds
// it. The thread that took it owns it (WaitForSingleObject) and may take it again; ReleaseMutex by
// that thread, as often as it was taken, or CloseHandle gives it back, and the end of the process
// gives back every mutex it held, so a crashed program leaves nothing that blocks.
// Null on failure: ERROR_INVALID_NAME for a name that is not one file name (empty, with '/', "."
// or ".."), ERROR_ACCESS_DENIED when the folder or the file cannot be used (the reason goes to
// standard error), ERROR_INVALID_PARAMETER for an initial owner, which is not served.
HANDLE CreateMutexA(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// --- Memory pages -------------------------------------------------------------------------
constexpr DWORD MEM_COMMIT = 0x00001000u;
constexpr DWORD MEM_RESERVE = 0x00002000u;
constexpr DWORD MEM_RELEASE = 0x00008000u;
constexpr DWORD PAGE_READWRITE = 0x04u;
// Whole pages straight from the system, MEM_COMMIT | MEM_RESERVE and PAGE_READWRITE only: they
// read as zero and take memory only once written, however often a block of that size was
// allocated and freed before (unlike calloc, which may clear a recycled block byte by byte).
// Null with ERROR_NOT_ENOUGH_MEMORY or ERROR_INVALID_PARAMETER on failure.
LPVOID VirtualAlloc(LPVOID address, std::size_t size, DWORD allocationType, DWORD protect);
// MEM_RELEASE with size 0 of an address VirtualAlloc returned.
BOOL VirtualFree(LPVOID address, std::size_t size, DWORD freeType);

// --- Time ---------------------------------------------------------------------------------
// Sleeping is also where a suspended thread is held (see SuspendThread).
void Sleep(DWORD milliseconds);
// Milliseconds of a monotonic counter, wrapping modulo 2^32.
DWORD timeGetTime();

// --- Debugger output ------------------------------------------------------------------------
// Writes the text unchanged to standard error.
void OutputDebugStringA(LPCSTR text);

// --- Threads --------------------------------------------------------------------------------
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
constexpr DWORD CREATE_SUSPENDED = 0x00000004u;

HANDLE CreateThread(SECURITY_ATTRIBUTES* securityAttributes, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
// A POSIX thread is never stopped asynchronously: a suspended thread is held at its next
// Sleep until it is resumed. Both return the previous suspend count, or (DWORD)-1 on failure.
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);
// On a thread handle: WAIT_OBJECT_0 once the thread has ended, WAIT_TIMEOUT otherwise. On a
// mutex handle: WAIT_OBJECT_0 once the calling thread owns the mutex, WAIT_TIMEOUT while another
// owner (another handle, in this process or another) still holds it when the time is up.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Gives a second, independently closable handle to the same thread; null, with the last
// error set (ERROR_NOT_ENOUGH_MEMORY when there is no room for it), on failure.
HANDLE DuplicateThreadHandle(HANDLE thread);
