// The recorder of bus traffic: when a recording starts, its file and lines, and the wrapper
// that records each request of a connection.
#include "platform/recorder/bus_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fu_version.h"
#include "platform/recorder/trace_format.h"
#include "platform/win32/kernel.h"

namespace platform {
namespace {

using Line = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The recording holds the device's unique ID: only its owner may read it.
constexpr mode_t TRACE_FILE_MODE = 0600;
// Empty listings held until the recording's first line can be written. A discovery lists at
// most two classes before it meets an interface; more held lines are dropped.
constexpr std::size_t MAX_HELD_LINES = 16;

// One line on standard error; the session goes on whatever it says, also when no memory is
// left to say it.
void Complain(const std::string& path, const std::string& text) noexcept
{
    try {
        const std::string line = std::string(program_invocation_short_name) + ": " +
                                 BUS_TRACE_VARIABLE + "=" + path + ": " + text + "\n";
        OutputDebugStringA(line.c_str());
    } catch (const std::bad_alloc&) {
        OutputDebugStringA("the bus recording ends: out of memory\n");
    }
}

// One recording's file. Lines are written whole, one write each, under a lock; the first
// failure closes the file and says so once, and the session goes on unrecorded.
class TraceFile {
public:
    TraceFile(int fd, std::string path, Clock::time_point start)
        : m_fd(fd), m_path(std::move(path)), m_start(start)
    {}
    ~TraceFile() { End(); }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Whether lines still go to the file; a caller may skip building them when not.
    bool Running() const
    {
        std::lock_guard lock(m_mutex);
        return m_fd >= 0;
    }
    long long MillisecondsAt(Clock::time_point when) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(when - m_start).count();
    }
    unsigned NextConnection()
    {
        std::lock_guard lock(m_mutex);
        return ++m_connections;
    }

    // Builds a line and writes it. Building may fail for want of memory, which ends the
    // recording as a failed write does. A template, so that the line's maker is not copied
    // into anything that could itself fail to allocate.
    template <typename MakeLine>
    void Record(const MakeLine& makeLine) noexcept
    {
        if (!Running()) {
            return;
        }
        std::string text;
        try {
            text = makeLine().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            text += '\n';
        } catch (const std::exception& failure) {
            Abandon(failure.what());
            return;
        }
        std::lock_guard lock(m_mutex);
        WriteWhole(text);
    }

    // Ends the recording for a reason other than a write, with the same one line.
    void Abandon(const char* reason) noexcept
    {
        std::lock_guard lock(m_mutex);
        Fail(reason);
    }

    void End()
    {
        std::lock_guard lock(m_mutex);
        Close();
    }

private:
    // Bounded by the line's length: every pass writes some bytes or ends the recording.
    void WriteWhole(const std::string& text)
    {
        for (std::size_t done = 0; m_fd >= 0 && done < text.size();) {
            const ssize_t written = ::write(m_fd, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                Fail(written < 0 ? std::strerror(errno) : "nothing was written");
                return;
            }
            done += static_cast<std::size_t>(written);
        }
    }

    void Fail(const char* reason) noexcept
    {
        if (m_fd < 0) {
            return;
        }
        Close();
        try {
            Complain(m_path, std::string("cannot write (") + reason + "); the recording ends here");
        } catch (const std::bad_alloc&) {
            Complain(m_path, "out of memory");
        }
    }

    void Close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    mutable std::mutex m_mutex;
    int m_fd;
    std::string m_path;
    Clock::time_point m_start;
    unsigned m_connections = 0;
};

// A connection whose requests are recorded: the wrapper that TraceInterfaceOpen puts behind a
// device handle in place of the backend's connection.
class RecordedConnection : public DeviceConnection {
public:
    RecordedConnection(std::shared_ptr<DeviceConnection> inner, std::shared_ptr<TraceFile> file,
                       unsigned id)
        : m_inner(std::move(inner)), m_file(std::move(file)), m_id(id)
    {}
    ~RecordedConnection() override
    {
        const auto closed = Clock::now();
        m_file->Record([&] {
            return Line{{"kind", "close"}, {"t", m_file->MillisecondsAt(closed)}, {"conn", m_id}};
        });
    }
    RecordedConnection(const RecordedConnection&) = delete;
    RecordedConnection& operator=(const RecordedConnection&) = delete;

    DWORD Exchange(DWORD code, const BYTE* input, DWORD inputSize, BYTE* output) override
    {
        if (!m_file->Running()) {
            return m_inner->Exchange(code, input, inputSize, output);
        }
        // The input is kept before the exchange: the output may be the same buffer.
        std::vector<BYTE> sent;
        try {
            sent.assign(input, input + inputSize);
        } catch (const std::bad_alloc&) {
            m_file->Abandon("out of memory");
            return m_inner->Exchange(code, input, inputSize, output);
        }
        const auto start = Clock::now();
        const DWORD status = m_inner->Exchange(code, input, inputSize, output);
        const auto end = Clock::now();
        m_file->Record([&] {
            Line line{{"kind", "request"}, {"t", m_file->MillisecondsAt(start)},
                      {"conn", m_id},      {"code", ControlCodeText(code)},
                      {"n", inputSize},    {"in", TrimmedHex(sent.data(), sent.size())},
                      {"status", status}};
            // On success the output has the input's length; it is left out when it equals the
            // input, as a write's answer does.
            if (status == ERROR_SUCCESS && std::memcmp(sent.data(), output, inputSize) != 0) {
                line["out"] = TrimmedHex(output, inputSize);
            }
            line["us"] = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
            return line;
        });
        return status;
    }

private:
    std::shared_ptr<DeviceConnection> m_inner;
    std::shared_ptr<TraceFile> m_file;
    unsigned m_id;
};

struct Recorder {
    std::mutex mutex;
    std::string lastAsked;  // the file last acted on, so that a refused one is not retried
    std::shared_ptr<TraceFile> file;
    // Listings that came before any interface: their class and when they were made.
    std::vector<std::pair<std::string, Clock::time_point>> heldListings;
};

Recorder& TheRecorder()
{
    static Recorder* recorder = new Recorder;  // lives until exit, also for late closers
    return *recorder;
}

// The file IEEE1394_BUS_TRACE names when it names one not acted on yet, else "".
std::string NewlyAskedPath(Recorder& recorder)
{
    const char* asked = std::getenv(BUS_TRACE_VARIABLE);
    if (asked == nullptr || *asked == '\0') {
        recorder.lastAsked.clear();
        return {};
    }
    return recorder.lastAsked == asked ? std::string() : std::string(asked);
}

// Why the recording's file could not be made, as one who named it would look for the fault.
std::string WhyNotCreated(int error)
{
    constexpr const char* NOT_RECORDED = "; this session is not recorded";
    switch (error) {
    case EEXIST:
        return "the file exists already; it is left as it is and this session is not "
               "recorded";
    case ENOENT: return std::string("its folder does not exist") + NOT_RECORDED;
    case ENOTDIR: return std::string("a part of its path is not a folder") + NOT_RECORDED;
    default: return std::strerror(error) + std::string(NOT_RECORDED);
    }
}

Line ListLine(long long t, const std::string& classDirectory, const std::vector<std::string>& paths)
{
    return Line{{"kind", "list"}, {"t", t}, {"class", classDirectory}, {"paths", paths}};
}

// Creates the file and writes its first line, naming the interface the session met first,
// then the listings held until then. The caller holds the recorder's lock.
void StartRecording(Recorder& recorder, const std::string& path, const char* backend,
                    const std::string& card)
{
    recorder.lastAsked = path;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, TRACE_FILE_MODE);
    if (fd < 0) {
        Complain(path, WhyNotCreated(errno));
        recorder.heldListings.clear();
        return;
    }
    const Clock::time_point start =
        recorder.heldListings.empty() ? Clock::now() : recorder.heldListings.front().second;
    try {
        recorder.file = std::make_shared<TraceFile>(fd, path, start);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        Complain(path, "out of memory; this session is not recorded");
        return;
    }
    recorder.file->Record([&] {
        return Line{{"format", TRACE_FORMAT},
                    {"version", TRACE_FORMAT_VERSION},
                    {"program", program_invocation_short_name},
                    {"program_version", FU_VERSION},
                    {"backend", backend},
                    {"card", card}};
    });
    // Named by reference, not bound: clang before 16 lets no lambda capture a structured binding.
    for (const auto& held : recorder.heldListings) {
        const auto& classDirectory = held.first;
        const auto& listed = held.second;
        recorder.file->Record(
            [&] { return ListLine(recorder.file->MillisecondsAt(listed), classDirectory, {}); });
    }
    recorder.heldListings.clear();
}

// The running recording, started first when one is asked for: `card` is then the interface the
// session meets first. The caller holds the recorder's lock.
std::shared_ptr<TraceFile> RecordingFor(Recorder& recorder, const std::string& card,
                                        const DeviceBackend& backend)
{
    if (!recorder.file) {
        const std::string asked = NewlyAskedPath(recorder);
        if (!asked.empty()) {
            StartRecording(recorder, asked, backend.Name(), card);
        }
    }
    return recorder.file;
}

void RecordOpen(const std::shared_ptr<TraceFile>& file, LPCSTR path, const DeviceBackend& backend,
                HANDLE handle, DWORD error)
{
    const auto opened = Clock::now();
    std::shared_ptr<DeviceConnection> connection;
    if (handle != INVALID_HANDLE_VALUE) {
        connection = LookUpHandleAs<DeviceConnection>(handle);
    }
    const unsigned id = connection ? file->NextConnection() : 0;
    file->Record([&] {
        Line line{{"kind", "open"}, {"t", file->MillisecondsAt(opened)}};
        if (id != 0) {
            line["conn"] = id;
        }
        line["path"] = path;
        line["backend"] = backend.Name();
        line["status"] = id != 0 ? DWORD{ERROR_SUCCESS} : error;
        return line;
    });
    if (!connection) {
        return;
    }
    try {
        ReplaceHandleObject(handle, std::make_shared<RecordedConnection>(connection, file, id));
    } catch (const std::bad_alloc&) {
        file->Abandon("out of memory");
    }
}

// The first listing that holds an interface, or the first open, starts the recording that
// IEEE1394_BUS_TRACE asks for.
void TraceInterfaceListing(const GUID& classGuid, const std::vector<std::string>& paths)
{
    Recorder& recorder = TheRecorder();
    std::lock_guard lock(recorder.mutex);
    try {
        if (!recorder.file) {
            if (NewlyAskedPath(recorder).empty()) {
                return;
            }
            if (paths.empty()) {
                if (recorder.heldListings.size() < MAX_HELD_LINES) {
                    recorder.heldListings.emplace_back(ClassDirectoryName(classGuid), Clock::now());
                }
                return;
            }
            const DeviceBackend* owner = BackendOwningPath(paths.front().c_str());
            if (owner == nullptr) {
                return;
            }
            RecordingFor(recorder, paths.front(), *owner);
            if (!recorder.file) {
                return;
            }
        }
        const auto listed = Clock::now();
        const std::string classDirectory = ClassDirectoryName(classGuid);
        recorder.file->Record(
            [&] { return ListLine(recorder.file->MillisecondsAt(listed), classDirectory, paths); });
    } catch (const std::bad_alloc&) {
        // Nothing is recorded of a listing that finds no memory; the session goes on.
    }
}

HANDLE TraceInterfaceOpen(LPCSTR path, const DeviceBackend& backend, HANDLE handle)
{
    const DWORD error = GetLastError();
    std::shared_ptr<TraceFile> file;
    {
        Recorder& recorder = TheRecorder();
        std::lock_guard lock(recorder.mutex);
        try {
            file = RecordingFor(recorder, path, backend);
        } catch (const std::bad_alloc&) {
            file.reset();
        }
    }
    if (file && file->Running()) {
        RecordOpen(file, path, backend, handle, error);
    }
    SetLastError(error);
    return handle;
}

class BusRecorder : public DeviceInterfaceObserver {
public:
    void Listed(const GUID& classGuid, const std::vector<std::string>& paths) override
    {
        TraceInterfaceListing(classGuid, paths);
    }
    HANDLE Opened(LPCSTR path, const DeviceBackend& backend, HANDLE handle) override
    {
        return TraceInterfaceOpen(path, backend, handle);
    }
};

}  // namespace

void InstallBusRecorder()
{
    static BusRecorder recorder;
    InstallDeviceInterfaceObserver(&recorder);
}

void EndBusTrace()
{
    Recorder& recorder = TheRecorder();
    std::lock_guard lock(recorder.mutex);
    if (recorder.file) {
        recorder.file->End();
        recorder.file.reset();
    }
    recorder.heldListings.clear();
}

}  // namespace platform
