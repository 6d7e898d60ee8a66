// Test harness for ieee1394-bus-sim: starts the real program in a private registry directory,
// waits for its "ready" line, and talks the driver protocol to it through a tiny client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

constexpr std::uint32_t kAsyncRead = 0x22241C;
constexpr std::uint32_t kAsyncWrite = 0x222420;
constexpr std::uint32_t kLocalRequest = 0x222430;
constexpr std::uint32_t kGetLocalNodeId = 0x22243C;

constexpr std::uint32_t kErrorInvalidFunction = 1;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorSemTimeout = 121;
constexpr std::uint32_t kErrorStaleGeneration = 1111;
constexpr std::uint32_t kErrorAddressUnmapped = 487;
constexpr std::uint32_t kErrorReadOnly = 19;

constexpr const char* kPrimaryGuid = "1EE622A9-0025-4619-AFCB-C422B94BE2DD";
constexpr const char* kAltGuid = "D988B6EB-C771-48D1-8991-D7886AF37FCD";

using Bytes = std::vector<std::uint8_t>;

struct Reply {
    std::uint32_t status = 0;
    Bytes data;
};

// A temporary directory (mode 0700) removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// Runs a program to its end and gives its exit code and standard error.
struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};
Finished RunToEnd(const std::vector<std::string>& args);

std::string SimPath();

// One running simulator. Start() gives the scenario (JSON text, or empty for the built-in one)
// and extra options; the registry, log and state live in the harness's temporary directory.
class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Without the log (withLog false) it serves requests at full speed, as benchmarks need.
    bool Start(const std::string& scenarioJson, const std::vector<std::string>& extraArgs = {},
               bool withLog = true);
    // Sends SIGTERM and waits; true when it exited with 0.
    bool Stop();

    const std::string& Registry() const { return m_registry; }
    std::string SocketPath(const std::string& name = "adapter0",
                           const char* guid = kPrimaryGuid) const;
    std::string StatePath() const { return m_dir.File("state.json"); }
    std::string LogPath() const { return m_dir.File("sim.log"); }
    std::string Log() const { return ReadFile(LogPath()); }
    TempDir& Dir() { return m_dir; }

private:
    TempDir m_dir;
    std::string m_registry;
    int m_pid = -1;
};

// A connection to one adapter's socket.
class Client {
public:
    explicit Client(const std::string& socketPath);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_fd >= 0; }
    // Sends raw bytes; for malformed requests.
    bool SendRaw(const Bytes& bytes);
    std::optional<Reply> ReceiveReply();
    Reply Exchange(std::uint32_t code, const Bytes& buffer);

    // Asynchronous transactions; the payload travels in bus byte order.
    Reply Read(std::uint8_t node, std::uint64_t address, std::uint32_t length,
               std::uint32_t generation = 0);
    std::uint32_t Write(std::uint8_t node, std::uint64_t address, const Bytes& payload,
                        std::uint32_t generation = 0);
    // One quadlet as a host value; nullopt when the read fails.
    std::optional<std::uint32_t> ReadQuadlet(std::uint8_t node, std::uint64_t address,
                                             std::uint32_t generation = 0);
    std::uint32_t WriteQuadlets(std::uint8_t node, std::uint64_t address,
                                const std::vector<std::uint32_t>& values,
                                std::uint32_t generation = 0);

    // The topology map data (from data offset 0) through LOCAL_REQUEST sub-command 6.
    Reply ReadTopologyMap();

private:
    int m_fd = -1;
};

// Bytes of a quadlet in bus byte order, and back.
Bytes Be(std::uint32_t value);
std::uint32_t BeAt(const Bytes& bytes, std::size_t offset);
std::uint32_t LeAt(const Bytes& bytes, std::size_t offset);
std::uint16_t Le16At(const Bytes& bytes, std::size_t offset);

// The CRC-16 of configuration ROM blocks, written here from IEEE 1212 as a check of the
// simulator's own.
std::uint16_t RomCrc(const std::vector<std::uint32_t>& quadlets);

// The firmware loader, driven as the tool drives it.
constexpr std::uint64_t kLoaderCommand = 0xFFFF'E010'0004;
constexpr std::uint64_t kLoaderStatus = 0xFFFF'E010'0008;
constexpr std::uint64_t kLoaderParams = 0xFFFF'E010'002C;
constexpr std::uint32_t kExecute = 0x8000'0000;

struct CommandResult {
    bool busyAtStart = false;
    bool finished = false;
    std::uint32_t status = 0;
    int polls = 0;
};

class Loader {
public:
    Loader(Client& client, std::uint8_t node) : m_client(client), m_node(node) {}

    // Writes the parameter block, checks the execute bit, starts the opcode and polls every
    // 10 ms up to `maxPolls` times; then reads the status.
    CommandResult Run(std::uint32_t opcode, const std::vector<std::uint32_t>& params,
                      int maxPolls = 500);
    // Starts a command without waiting for it.
    bool Start(std::uint32_t opcode, const std::vector<std::uint32_t>& params);

    struct Descriptor {
        std::string name;
        std::int32_t major = 0;
        std::int32_t minor = 0;
        Bytes bytes;
    };
    std::optional<Descriptor> ReadDescriptor(std::uint32_t index, std::uint32_t* status = nullptr);
    std::vector<Descriptor> AllDescriptors();
    bool Upload(const Bytes& image);
    std::optional<std::uint32_t> UploadSum(std::uint32_t length);
    CommandResult Delete(const std::string& name);
    CommandResult Create(std::uint32_t length, const std::string& name);

private:
    Client& m_client;
    std::uint8_t m_node;
};

// Strings and data packed as the loader packs them: byte k in bits 8·(k mod 4) of quadlet k/4.
std::vector<std::uint32_t> PackBytes(const Bytes& bytes);
std::vector<std::uint32_t> PackName(const std::string& name, std::size_t quadlets);

// A firmware image of `size` bytes from the image writer, with the marker at `markerAt`, the
// version number texts as given (any text: signs, spaces, more digits than a field holds) in
// its header, and its byte sum 0xFF.
Bytes MakeImage(std::size_t size, std::size_t markerAt, const std::string& major,
                const std::string& minor);

}  // namespace simtest
