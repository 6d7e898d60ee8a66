// Checking a recording line by line and gathering its session.
#include "sim/trace/trace_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "sim/model/bytes.h"
#include "sim/driver/registry.h"
#include "sim/trace/trace_format.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

using json = nlohmann::ordered_json;

// Turns the text of a recording into a Trace, or into the first error found, with its file and
// line. ReadTraceFile admits only a regular file of bounded size, loads it and hands the text to
// ReadTrace, which cuts it at the newlines and feeds the lines to one Reader. The interfaces met
// and the connections open at the moment carry over from line to line, so the lines must go in in
// file order. A check that fails stores its message and returns false, which passes up through its
// callers; ReadTrace then stops and the half-built Trace is dropped.
constexpr std::uint64_t kMaxStatus = 0xFFFF'FFFF;

// CheckProtocol refuses a recording that holds any other code, so a request added to the protocol
// has to be added here as well.
bool IsControlCode(std::uint64_t code)
{
    return code == IOCTL_BUS_ASYNC_READ || code == IOCTL_BUS_ASYNC_WRITE ||
           code == IOCTL_BUS_LOCAL_REQUEST || code == IOCTL_BUS_GET_LOCAL_NODE_ID;
}

// Reads one recording: the lines in order, the state of its connections, and the first error.
class Reader {
public:
    explicit Reader(std::string source) : m_source(std::move(source)) {}

    bool ReadLine(std::size_t number, const std::string& text);
    bool Failed() const { return !m_error.empty(); }
    const std::string& Error() const { return m_error; }
    // Returns false so that a check can store its message and leave in one statement. The number
    // is a parameter because ReadTrace also reports lines that never reach ReadLine, such as one
    // without its newline.
    bool Fail(std::size_t number, const std::string& text)
    {
        m_error = m_source + ": line " + std::to_string(number) + ": " + text;
        return false;
    }
    // Moves the trace out, so the reader has nothing left to give afterwards.
    Trace Take() { return std::move(m_trace); }

private:
    bool ReadHeader(const json& line);
    bool ReadListing(const json& line);
    bool ReadOpen(const json& line);
    bool ReadClose(const json& line);
    bool ReadRequest(const json& line);
    bool CheckProtocol(const TracedRequest& request);

    bool Unsigned(const json& line, const char* key, std::uint64_t max, std::uint64_t& value);
    bool String(const json& line, const char* key, std::string& value);
    bool Bytes(const json& line, const char* key, std::size_t length,
               std::vector<std::uint8_t>& bytes);
    bool Interface(const std::string& path, bool alt, std::size_t& index);
    bool FailHere(const std::string& text) { return Fail(m_line, text); }

    std::string m_source;
    std::string m_error;
    // Set by ReadLine before its first check, so that FailHere and TracedRequest::line name the
    // line in hand.
    std::size_t m_line = 0;
    Trace m_trace;
    // From a path to its index in m_trace.interfaces. Only Interface adds to the two, and always
    // to both.
    std::map<std::string, std::size_t> m_interfaceOf;
    std::map<std::uint64_t, std::size_t> m_openConnections;  // connection -> interface
};

// The header is known by its position, the other lines by their "kind". Whenever this returns
// false, the message is already stored.
bool Reader::ReadLine(std::size_t number, const std::string& text)
{
    m_line = number;
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next,
    // instead of a throw.
    json line = json::parse(text, nullptr, false);
    if (line.is_discarded()) {
        return FailHere("not JSON");
    }
    if (!line.is_object()) {
        return FailHere("not a JSON object");
    }
    bool ok = false;
    if (number == 1) {
        ok = ReadHeader(line);
    } else {
        std::string kind;
        if (!String(line, "kind", kind)) {
            return false;
        }
        if (kind == "list") {
            ok = ReadListing(line);
        } else if (kind == "open") {
            ok = ReadOpen(line);
        } else if (kind == "close") {
            ok = ReadClose(line);
        } else if (kind == "request") {
            ok = ReadRequest(line);
        } else if (kind == "event") {
            // Events are kept as they were read; no field but "kind" is looked at.
            ok = true;
        } else {
            return FailHere("\"kind\": \"" + kind + "\" is not a kind of line this version knows");
        }
    }
    // The line is moved away only once its handler is done with it. Since reading stops at the
    // first bad line, line n of the file is always lines[n - 1].
    if (ok) {
        m_trace.lines.push_back(std::move(line));
    }
    return ok;
}

bool Reader::ReadHeader(const json& line)
{
    auto format = line.find("format");
    if (format == line.end() || !format->is_string() || *format != kTraceFormat) {
        return FailHere(std::string("not a recording of bus traffic: no \"format\": \"") +
                        kTraceFormat + "\"");
    }
    std::uint64_t version = 0;
    // The bound is far above kTraceFormatVersion on purpose: version 2 has to pass here to reach
    // the clearer message below that the recording is too new.
    if (!Unsigned(line, "version", 1'000'000, version)) {
        return false;
    }
    if (version == 0) {
        return FailHere("\"version\": 0 is no version of the format");
    }
    if (version > static_cast<std::uint64_t>(kTraceFormatVersion)) {
        return FailHere("format version " + std::to_string(version) +
                        " is newer than this program reads (" +
                        std::to_string(kTraceFormatVersion) +
                        "); a newer ieee1394-bus-sim "
                        "reads it");
    }
    return true;
}

// A listing only makes interfaces known and opens nothing. An empty array is accepted and adds
// none.
bool Reader::ReadListing(const json& line)
{
    std::string classGuid;
    if (!String(line, "class", classGuid)) {
        return false;
    }
    const bool alt = classGuid == GUID_BUS_INTERFACE_ALT;
    if (!alt && classGuid != GUID_BUS_INTERFACE) {
        return FailHere("\"class\": " + classGuid + " is not a bus interface class");
    }
    auto paths = line.find("paths");
    if (paths == line.end() || !paths->is_array() || paths->size() > kMaxListedPaths) {
        return FailHere("\"paths\": expected an array of up to 1024 device paths");
    }
    for (const json& path : *paths) {
        if (!path.is_string()) {
            return FailHere("\"paths\": expected an array of up to 1024 device paths");
        }
        std::size_t index = 0;
        // The class counts only when the path is new; a path met before keeps the `alt` it was
        // first given.
        if (!Interface(path.get<std::string>(), alt, index)) {
            return false;
        }
    }
    return true;
}

// A failed open still makes its path known, but needs no "conn". A path that no listing named is
// added here as one of the ordinary class.
bool Reader::ReadOpen(const json& line)
{
    std::string path;
    std::uint64_t status = 0;
    std::size_t index = 0;
    if (!String(line, "path", path) || !Unsigned(line, "status", kMaxStatus, status) ||
        !Interface(path, false, index)) {
        return false;
    }
    if (status != kStatusSuccess) {
        return true;  // no connection came of it
    }
    std::uint64_t connection = 0;
    if (!Unsigned(line, "conn", UINT64_MAX, connection)) {
        return false;
    }
    // emplace leaves an existing entry alone and reports false, which catches a number opened
    // twice. After its close line the same number may be opened again.
    if (!m_openConnections.emplace(connection, index).second) {
        return FailHere("connection " + std::to_string(connection) + " is open already");
    }
    return true;
}

bool Reader::ReadClose(const json& line)
{
    std::uint64_t connection = 0;
    if (!Unsigned(line, "conn", UINT64_MAX, connection)) {
        return false;
    }
    // erase returns how many entries it removed; 0 means the connection was never opened or is
    // closed already.
    if (m_openConnections.erase(connection) == 0) {
        return FailHere("connection " + std::to_string(connection) + " is not open");
    }
    return true;
}

// The order matters: the connection must be open, the bytes need "n", and CheckProtocol needs the
// decoded input. With "n" 4, "in" "0102" and status success, the input is 01 02 00 00, and without
// an "out" the output is the same four bytes.
bool Reader::ReadRequest(const json& line)
{
    TracedRequest request;
    request.line = m_line;
    std::uint64_t connection = 0;
    std::uint64_t code = 0;
    std::uint64_t length = 0;
    std::uint64_t status = 0;
    if (!Unsigned(line, "conn", UINT64_MAX, connection) ||
        !Unsigned(line, "code", kMaxStatus, code) ||
        !Unsigned(line, "n", kMaxRequestLength, length) ||
        !Unsigned(line, "status", kMaxStatus, status)) {
        return false;
    }
    auto open = m_openConnections.find(connection);
    if (open == m_openConnections.end()) {
        return FailHere("a request on connection " + std::to_string(connection) +
                        ", which no open line opened");
    }
    request.interface = open->second;
    // Neither cast loses bits, as Unsigned has held both values to kMaxStatus.
    request.code = static_cast<std::uint32_t>(code);
    request.status = static_cast<std::uint32_t>(status);
    if (!Bytes(line, "in", length, request.input)) {
        return false;
    }
    if (line.contains("out")) {
        // Even an empty "out" is refused here. A failed request without "out" keeps its empty
        // output.
        if (status != kStatusSuccess) {
            return FailHere("\"out\": a failed request answers no bytes");
        }
        if (!Bytes(line, "out", length, request.output)) {
            return false;
        }
    } else if (status == kStatusSuccess) {
        request.output = request.input;  // left out: the answer equals the request
    }
    if (!CheckProtocol(request)) {
        return false;
    }
    m_trace.requests.push_back(std::move(request));
    return true;
}

// A recording of this protocol holds only its requests: four control codes, and of the local
// request the sub-commands 1 and 6.
bool Reader::CheckProtocol(const TracedRequest& request)
{
    if (!IsControlCode(request.code)) {
        return FailHere("control code " + ControlCodeText(request.code) +
                        " is not a request of the driver protocol");
    }
    constexpr std::size_t kSubCommandEnd = local_request::kSubCommand + 4;
    // The size test keeps GetLe32 inside the input. A request too short to hold the four bytes is
    // not judged by its sub-command.
    if (request.code == IOCTL_BUS_LOCAL_REQUEST && request.input.size() >= kSubCommandEnd) {
        const std::uint32_t subCommand = GetLe32(request.input, local_request::kSubCommand);
        if (subCommand != local_request::kUniqueId && subCommand != local_request::kReadCsr) {
            return FailHere("local request sub-command " + std::to_string(subCommand) +
                            " is not one of the driver protocol");
        }
    }
    return true;
}

// Takes a plain JSON number or a text such as "0x1C", both held to `max`. Negative numbers and
// fractions are not unsigned to the JSON library and are refused. `value` may have been
// overwritten when this returns false, so it counts only after true.
bool Reader::Unsigned(const json& line, const char* key, std::uint64_t max, std::uint64_t& value)
{
    auto field = line.find(key);
    const std::string expected =
        std::string("\"") + key + "\": expected a number up to " + std::to_string(max);
    if (field == line.end()) {
        return FailHere(std::string("no \"") + key + "\"");
    }
    if (field->is_number_unsigned()) {
        value = field->get<std::uint64_t>();
    } else if (field->is_string() && field->get<std::string>().starts_with("0x")) {
        const std::string digits = field->get<std::string>().substr(2);
        // Sixteen digits fill 64 bits exactly, so the shifts below cannot push a digit out; "0x"
        // alone is refused too.
        if (digits.empty() || digits.size() > 16) {
            return FailHere(expected);
        }
        value = 0;
        for (char c : digits) {
            const int digit = HexDigitValue(c);
            if (digit < 0) {
                return FailHere(expected);
            }
            // Each digit moves the earlier ones up by four bits: "0x1C" gives 1, then 16 + 12 =
            // 28.
            value = (value << 4) | static_cast<std::uint64_t>(digit);
        }
    } else {
        return FailHere(expected);
    }
    // FailHere always returns false, so this one expression both reports a value above `max` and
    // gives the result.
    return value <= max || FailHere(expected);
}

bool Reader::String(const json& line, const char* key, std::string& value)
{
    auto field = line.find(key);
    if (field == line.end() || !field->is_string()) {
        return FailHere(std::string("\"") + key + "\": expected a text");
    }
    value = field->get<std::string>();
    return true;
}

// A byte string of `length` bytes, its zero bytes at the end left out.
bool Reader::Bytes(const json& line, const char* key, std::size_t length,
                   std::vector<std::uint8_t>& bytes)
{
    std::string text;
    if (!String(line, key, text)) {
        return false;
    }
    // `length` is the line's "n" and so a ceiling: with 2, the text "010203" is refused, while
    // "01" gives 01 00.
    if (!DecodeTrimmedHex(text, length, bytes)) {
        return FailHere(std::string("\"") + key + "\": expected up to " + std::to_string(length) +
                        " bytes in hexadecimal");
    }
    return true;
}

// Finds the index of a path or gives it the next one, so indexes follow the order of first
// appearance. The limit counts distinct paths: a known path is still found when the table is full.
bool Reader::Interface(const std::string& path, bool alt, std::size_t& index)
{
    if (auto known = m_interfaceOf.find(path); known != m_interfaceOf.end()) {
        index = known->second;
        return true;
    }
    if (m_trace.interfaces.size() >= kMaxTraceInterfaces) {
        return FailHere("more than " + std::to_string(kMaxTraceInterfaces) + " interfaces");
    }
    index = m_trace.interfaces.size();
    m_trace.interfaces.push_back({path, alt});
    m_interfaceOf.emplace(path, index);
    return true;
}

}  // namespace

// Each line, the last one included, must end in a newline. An empty line is not JSON and so ends
// the reading with an error.
Parsed<Trace> ReadTrace(const std::string& text, const std::string& source)
{
    Reader reader(source);
    // Without this test the loop below would not run once, and an empty Trace would come back as a
    // success.
    if (text.empty()) {
        reader.Fail(1, "the file is empty: a recording begins with its format line");
        return {std::nullopt, reader.Error()};
    }
    std::size_t number = 0;
    // Bounded by the text: each pass takes one line.
    for (std::size_t start = 0; start < text.size();) {
        ++number;
        if (number > kMaxTraceLines) {
            reader.Fail(number, "more than " + std::to_string(kMaxTraceLines) + " lines");
            return {std::nullopt, reader.Error()};
        }
        const std::size_t end = text.find('\n', start);
        // Refused even when the JSON before the end happens to be complete.
        if (end == std::string::npos) {
            reader.Fail(number, "cut short: the file ends inside this line");
            return {std::nullopt, reader.Error()};
        }
        if (!reader.ReadLine(number, text.substr(start, end - start))) {
            return {std::nullopt, reader.Error()};
        }
        // After the last newline `start` equals the size of the text, so no empty line is read
        // behind it.
        start = end + 1;
    }
    return {reader.Take(), ""};
}

namespace {

// Why a path that opened is no recording to read: not a regular file.
std::string DescribeFileKind(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "is a directory, not a recording";
    }
    if (S_ISFIFO(mode)) {
        return "is a FIFO (named pipe), not a recording file";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket, not a recording file";
    }
    // Left over here are character and block devices; the caller has ruled out regular files.
    return "is a device file, not a recording file";
}

// Closes the descriptor on each way out of ReadTraceFile. It must hold an open one, so it is made
// only after open has succeeded, and a copy would close the same number twice.
struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

}  // namespace

Parsed<Trace> ReadTraceFile(const std::string& path)
{
    // Not blocking: a FIFO opens at once, and is then refused for what it is.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return {std::nullopt, path + ": cannot read: " + std::strerror(errno)};
    }
    FileCloser closer{fd};
    struct stat info {};
    // Asks the open descriptor and not the path, so kind and size belong to the file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        return {std::nullopt, path + ": cannot read: " + std::strerror(errno)};
    }
    if (!S_ISREG(info.st_mode)) {
        return {std::nullopt, path + ": " + DescribeFileKind(info.st_mode)};
    }
    // Refused by its size before a byte is read, so that a wrong file cannot fill the memory.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > kMaxTraceFileSize) {
        return {std::nullopt, path + ": " + std::to_string(size) + " bytes, more than the " +
                                  std::to_string(kMaxTraceFileSize / (1024 * 1024)) +
                                  " MiB a recording may have (" + kMaxTraceFileSizeWhy + ")"};
    }
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // Bounded by the size taken: each pass reads some bytes or ends at the end of the file; a
    // file that grew since is read up to that size.
    while (got < text.size()) {
        const ssize_t read = ::read(fd, text.data() + got, text.size() - got);
        // A signal came before any byte was read; nothing is lost by trying again.
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return {std::nullopt, path + ": cannot read: " + std::strerror(errno)};
        }
        // The file ended before the size taken above, so it has shrunk since.
        if (read == 0) {
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    // Cuts off the zero bytes that the first resize put in and no read replaced; they would
    // otherwise be parsed as text.
    text.resize(got);
    return ReadTrace(text, path);
}

}  // namespace sim
