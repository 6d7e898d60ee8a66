// Recording a session's bus traffic. With IEEE1394_BUS_TRACE naming a file, the listings and
// opens of device interfaces and every device request with its answer go into that file as
// JSON lines, in the format of docs/driver-protocol.md ("Recordings"), which the simulator's
// log shares and its replay reads. The recorder watches the device interfaces between the
// calls and the backends: it wraps each connection that a backend opens, so that every backend
// is recorded alike, and DeviceIoControl pays nothing while no recording runs.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/device_backends.h"

namespace platform {

// The variable that asks for a recording and names its file.
constexpr const char* BUS_TRACE_VARIABLE = "IEEE1394_BUS_TRACE";

// Puts the recorder between the device-interface calls and the backends. From then on, the
// first listing that holds an interface, or the first open, starts the recording that
// IEEE1394_BUS_TRACE asks for: the file is created new (mode 0600), never overwritten; when it
// cannot be, one line on standard error says why and the session goes on unrecorded. While a
// recording runs, each opened connection is wrapped so that its requests are recorded.
void InstallBusRecorder();

// Ends the running recording, if any: its file is closed and nothing more is written to it,
// also by connections opened while it ran. IEEE1394_BUS_TRACE naming another file starts a new
// one at the next listing or open.
void EndBusTrace();

}  // namespace platform
