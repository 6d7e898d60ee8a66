// A tiny client of ieee1394-bus-sim for its tests (and the end-to-end tests' look at the device):
// the driver protocol spoken with the test's own code, not the platform's, so that the wire
// format is checked from the other side, and the firmware loader driven as the tool drives it.
// tests/support/simulator.h starts the program.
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

using Bytes = std::vector<std::uint8_t>;

struct Reply {
    std::uint32_t status = 0;
    Bytes data;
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
    // A request sent without waiting for its reply, and whether a reply starts to arrive within
    // the time: a stalled driver sends none.
    bool SendRequest(std::uint32_t code, const Bytes& buffer);
    bool ReplyArrivesWithin(int milliseconds);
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
