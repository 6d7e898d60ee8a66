// Talking the driver protocol to the simulator, and driving its firmware loader.
#include "tests/sim/sim_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "image/image_writer.h"

namespace simtest {
namespace {

// Speaks a framed request and reply protocol over a Unix stream socket and builds bus transactions
// and loader commands on it. Client puts a code and a length before each buffer, and Exchange then
// blocks for the reply. Replies carry no request identifier, so they can be matched to requests
// only by order. Loader works through quadlet reads and writes: parameters first, then the command
// with its execute bit, then polling. Results come back in the same parameter block, so they must
// be read before the next command overwrites it.
constexpr std::size_t kAsyncOverhead = 40;
constexpr std::size_t kAsyncPayload = 36;
constexpr std::size_t kTopologyBufferSize = 16172;
constexpr std::size_t kTopologyData = 24;
constexpr std::uint32_t kTopologyReadLength = 16140;

// Stores the lowest `size` bytes of the value, least significant first, and drops the rest: 0xFFC1
// with size 2 becomes C1 FF. The buffer must already reach past the field, since nothing here
// grows it.
void PutLe(Bytes& bytes, std::size_t offset, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

bool ReadExactly(int fd, std::uint8_t* out, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        // A stream may deliver a message in pieces, so the loop continues where the last piece
        // ended. Zero means the peer closed, and a negative result includes the receive timeout;
        // both give up.
        ssize_t got = ::recv(fd, out + done, size - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

// Does not throw when the connection fails: m_fd stays -1, and Connected() tells the caller.
Client::Client(const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy leaves out its last byte, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 &&
        ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd >= 0) {
        timeval timeout{10, 0};  // a hung simulator fails the test instead of hanging it
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
}

Client::~Client()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool Client::SendRaw(const Bytes& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // whole test program.
        ssize_t sent = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

std::optional<Reply> Client::ReceiveReply()
{
    std::uint8_t header[8];
    if (!ReadExactly(m_fd, header, sizeof header)) {
        return std::nullopt;
    }
    Bytes head(header, header + 8);
    Reply reply;
    reply.status = LeAt(head, 0);
    // The length may be zero, as for a bare status; the read below then succeeds without touching
    // the socket.
    reply.data.resize(LeAt(head, 4));
    if (!ReadExactly(m_fd, reply.data.data(), reply.data.size())) {
        return std::nullopt;
    }
    return reply;
}

bool Client::SendRequest(std::uint32_t code, const Bytes& buffer)
{
    Bytes message(8);
    PutLe(message, 0, code, 4);
    PutLe(message, 4, static_cast<std::uint32_t>(buffer.size()), 4);
    message.insert(message.end(), buffer.begin(), buffer.end());
    return SendRaw(message);
}

bool Client::ReplyArrivesWithin(int milliseconds)
{
    pollfd entry{m_fd, POLLIN, 0};
    // Consumes nothing, so ReceiveReply can still fetch the whole reply. A hang-up by the peer
    // also makes the result positive, not just data.
    return ::poll(&entry, 1, milliseconds) > 0;
}

Reply Client::Exchange(std::uint32_t code, const Bytes& buffer)
{
    if (!SendRequest(code, buffer)) {
        // A failed send or receive is reported as an all-ones status, so callers need to test only
        // the status for both transport and driver failures.
        return {0xFFFF'FFFF, {}};
    }
    return ReceiveReply().value_or(Reply{0xFFFF'FFFF, {}});
}

namespace {

Bytes AsyncRequest(std::uint8_t node, std::uint64_t address, const Bytes& payload,
                   std::uint32_t generation)
{
    // The buffer is four bytes longer than the header and payload together: a quadlet takes 44
    // bytes, with its data in bytes 36 to 39.
    Bytes buffer(kAsyncOverhead + payload.size(), 0);
    PutLe(buffer, 4, 1, 4);
    // The 48-bit address is split into its upper 16 and lower 32 bits: 0xFFFF'F000'0400 gives
    // 0xFFFF at offset 12 and 0xF0000400 at 16. The node number is combined with the local bus
    // number, so node 1 becomes 0xFFC1.
    PutLe(buffer, 8, 0xFFC0u | node, 2);
    PutLe(buffer, 12, static_cast<std::uint32_t>(address >> 32), 2);
    PutLe(buffer, 16, static_cast<std::uint32_t>(address), 4);
    PutLe(buffer, 20, static_cast<std::uint32_t>(payload.size()), 4);
    PutLe(buffer, 24, 512, 4);
    PutLe(buffer, 32, generation, 4);
    std::copy(payload.begin(), payload.end(), buffer.begin() + kAsyncPayload);
    return buffer;
}

}  // namespace

Reply Client::Read(std::uint8_t node, std::uint64_t address, std::uint32_t length,
                   std::uint32_t generation)
{
    // The zero payload sets the length field of the request and makes room for the data. On
    // success the header is cut off, so callers index the data from zero.
    Reply reply = Exchange(kAsyncRead, AsyncRequest(node, address, Bytes(length, 0), generation));
    if (reply.status == 0 && reply.data.size() >= kAsyncPayload + length) {
        reply.data =
            Bytes(reply.data.begin() + kAsyncPayload, reply.data.begin() + kAsyncPayload + length);
    }
    return reply;
}

std::uint32_t Client::Write(std::uint8_t node, std::uint64_t address, const Bytes& payload,
                            std::uint32_t generation)
{
    return Exchange(kAsyncWrite, AsyncRequest(node, address, payload, generation)).status;
}

std::optional<std::uint32_t> Client::ReadQuadlet(std::uint8_t node, std::uint64_t address,
                                                 std::uint32_t generation)
{
    Reply reply = Read(node, address, 4, generation);
    if (reply.status != 0) {
        return std::nullopt;
    }
    return BeAt(reply.data, 0);
}

std::uint32_t Client::WriteQuadlets(std::uint8_t node, std::uint64_t address,
                                    const std::vector<std::uint32_t>& values,
                                    std::uint32_t generation)
{
    Bytes payload;
    // All values go out in one transaction, each most significant byte first.
    for (std::uint32_t value : values) {
        Bytes quadlet = Be(value);
        payload.insert(payload.end(), quadlet.begin(), quadlet.end());
    }
    return Write(node, address, payload, generation);
}

Reply Client::ReadTopologyMap()
{
    Bytes buffer(kTopologyBufferSize, 0);
    PutLe(buffer, 4, 6, 4);
    PutLe(buffer, 8, kTopologyBufferSize - 16, 4);
    PutLe(buffer, 12, 0xFFFF, 2);
    PutLe(buffer, 16, 0xF0001000, 4);
    PutLe(buffer, 20, kTopologyReadLength, 4);
    Reply reply = Exchange(kLocalRequest, buffer);
    if (reply.status == 0) {
        // Drops the reply header so that offset 0 is the map's own first quadlet. A failed reply
        // keeps its data as received.
        reply.data = Bytes(reply.data.begin() + kTopologyData, reply.data.end());
    }
    return reply;
}

Bytes Be(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::uint32_t BeAt(const Bytes& bytes, std::size_t offset)
{
    // at() throws on data that is too short instead of reading past it. The casts keep a top byte
    // of 0x80 or more from being shifted into the sign bit of an int.
    return (static_cast<std::uint32_t>(bytes.at(offset)) << 24) |
           (static_cast<std::uint32_t>(bytes.at(offset + 1)) << 16) |
           (static_cast<std::uint32_t>(bytes.at(offset + 2)) << 8) | bytes.at(offset + 3);
}

std::uint32_t LeAt(const Bytes& bytes, std::size_t offset)
{
    return bytes.at(offset) | (static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8) |
           (static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16) |
           (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24);
}

std::uint16_t Le16At(const Bytes& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

// Bit by bit: polynomial 0x1021, initial 0, most significant bit first.
std::uint16_t RomCrc(const std::vector<std::uint32_t>& quadlets)
{
    std::uint16_t crc = 0;
    for (std::uint32_t quadlet : quadlets) {
        for (int bit = 31; bit >= 0; --bit) {
            // The top CRC bit is compared with the data bit before the shift discards it. For the
            // single quadlet 1, the CRC stays 0 through 31 zero bits and the last bit makes it
            // 0x1021; no quadlets give 0.
            bool feedback = ((crc >> 15) & 1) != ((quadlet >> bit) & 1);
            crc = static_cast<std::uint16_t>(crc << 1);
            if (feedback) {
                crc ^= 0x1021;
            }
        }
    }
    return crc;
}

// The parameters must be in place before the execute bit starts the command. The read in between
// only has to succeed; unlike Run, its execute bit is not examined, so true does not mean that the
// loader was idle.
bool Loader::Start(std::uint32_t opcode, const std::vector<std::uint32_t>& params)
{
    return m_client.WriteQuadlets(m_node, kLoaderParams, params) == 0 &&
           m_client.ReadQuadlet(m_node, kLoaderCommand).has_value() &&
           m_client.WriteQuadlets(m_node, kLoaderCommand, {kExecute | opcode}) == 0;
}

// Callers must check `finished` before `status`, because a run that breaks off or times out leaves
// the status at 0, the same value as success.
CommandResult Loader::Run(std::uint32_t opcode, const std::vector<std::uint32_t>& params,
                          int maxPolls)
{
    CommandResult result;
    if (m_client.WriteQuadlets(m_node, kLoaderParams, params) != 0) {
        return result;
    }
    auto command = m_client.ReadQuadlet(m_node, kLoaderCommand);
    // A failed read of the command register counts as busy too. The new parameters have already
    // been written by then.
    if (!command || (*command & kExecute) != 0) {
        result.busyAtStart = true;
        return result;
    }
    if (m_client.WriteQuadlets(m_node, kLoaderCommand, {kExecute | opcode}) != 0) {
        return result;
    }
    for (result.polls = 1; result.polls <= maxPolls; ++result.polls) {
        command = m_client.ReadQuadlet(m_node, kLoaderCommand);
        // The loader clears the execute bit when it is done. A failed read is taken as not done
        // yet, so polling goes on. A command done at the first look gives polls 1; running out of
        // 3 polls leaves 4.
        if (command && (*command & kExecute) == 0) {
            result.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.finished) {
        // A status that cannot be read becomes all ones, so it does not pass for success.
        result.status = m_client.ReadQuadlet(m_node, kLoaderStatus).value_or(0xFFFF'FFFF);
    }
    return result;
}

// Runs opcode 0 and reads the descriptor back from the parameter block. The optional status is
// stored even when nullopt is returned.
std::optional<Loader::Descriptor> Loader::ReadDescriptor(std::uint32_t index, std::uint32_t* status)
{
    CommandResult result = Run(0, {index});
    if (status != nullptr) {
        *status = result.status;
    }
    if (!result.finished || result.status != 0) {
        return std::nullopt;
    }
    Reply reply = m_client.Read(m_node, kLoaderParams, 184);
    if (reply.status != 0) {
        return std::nullopt;
    }
    Descriptor descriptor;
    descriptor.bytes = reply.data;
    for (std::size_t k = 0; k < 16; ++k) {
        // Characters sit lowest byte first in each quadlet: for "abc" the quadlet is 0x00636261,
        // and k = 1 shifts by 8 to get 'b'. A name filling all 16 bytes has no terminator and ends
        // with the loop.
        auto c = static_cast<char>((BeAt(reply.data, 4 * (k / 4)) >> (8 * (k % 4))) & 0xFF);
        if (c == '\0') {
            break;
        }
        descriptor.name += c;
    }
    descriptor.major = static_cast<std::int32_t>(BeAt(reply.data, 44));
    descriptor.minor = static_cast<std::int32_t>(BeAt(reply.data, 48));
    return descriptor;
}

std::vector<Loader::Descriptor> Loader::AllDescriptors()
{
    std::vector<Descriptor> all;
    // The first index that fails ends the list, whatever the reason, and at most 32 are asked for.
    for (std::uint32_t index = 0; index < 32; ++index) {
        auto descriptor = ReadDescriptor(index);
        if (!descriptor) {
            break;
        }
        all.push_back(*descriptor);
    }
    return all;
}

// Sends blocks of up to 512 bytes, each with its offset and byte length: 1200 bytes go as 512, 512
// and 176. The first failure stops the upload, with the earlier blocks already sent. An empty
// image succeeds without a command.
bool Loader::Upload(const Bytes& image)
{
    for (std::size_t offset = 0; offset < image.size(); offset += 512) {
        std::size_t length = std::min<std::size_t>(512, image.size() - offset);
        std::vector<std::uint32_t> block{static_cast<std::uint32_t>(offset),
                                         static_cast<std::uint32_t>(length)};
        auto data = PackBytes(Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                    image.begin() + static_cast<std::ptrdiff_t>(offset + length)));
        block.insert(block.end(), data.begin(), data.end());
        CommandResult result = Run(3, block);
        if (!result.finished || result.status != 0) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint32_t> Loader::UploadSum(std::uint32_t length)
{
    CommandResult result = Run(4, {length});
    if (!result.finished || result.status != 0) {
        return std::nullopt;
    }
    return m_client.ReadQuadlet(m_node, kLoaderParams);
}

CommandResult Loader::Delete(const std::string& name)
{
    // The quadlet count leaves room for at least one zero byte after the name: 3 characters take
    // one quadlet, 4 take two.
    return Run(1, PackName(name, (name.size() + 4) / 4));
}

CommandResult Loader::Create(std::uint32_t length, const std::string& name)
{
    std::vector<std::uint32_t> params{length, 0x00030000, 0x00030040};
    // The name field is always four quadlets, so a shorter name is padded with zeros and anything
    // past 16 bytes is cut off.
    auto packed = PackName(name, 4);
    params.insert(params.end(), packed.begin(), packed.end());
    return Run(2, params);
}

std::vector<std::uint32_t> PackBytes(const Bytes& bytes)
{
    std::vector<std::uint32_t> quadlets((bytes.size() + 3) / 4, 0);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        // The first byte goes into the lowest bits, the reverse of Be: bytes 1 to 5 give
        // 0x04030201 and 0x00000005. Sent through WriteQuadlets, each group of four therefore
        // travels in reverse order.
        quadlets[k / 4] |= static_cast<std::uint32_t>(bytes[k]) << (8 * (k % 4));
    }
    return quadlets;
}

std::vector<std::uint32_t> PackName(const std::string& name, std::size_t quadlets)
{
    auto packed = PackBytes(Bytes(name.begin(), name.end()));
    packed.resize(quadlets, 0);
    return packed;
}

Bytes MakeImage(std::size_t size, std::size_t markerAt, const std::string& major,
                const std::string& minor)
{
    Bytes image;
    // The pattern starts 3, 10, 17 and repeats only after 256 bytes, so neighbouring bytes differ.
    const auto filler = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); };
    // The leading :: selects the image writer's function; without it the name would mean this one.
    ImageWrite made = ::MakeImage({size, markerAt, {}, {}}, filler, image);
    if (made == ImageWrite::Ok) {
        made = PutImageHeaderNumber(image, markerAt, ImageNumberField::Major, major);
    }
    if (made == ImageWrite::Ok) {
        made = PutImageHeaderNumber(image, markerAt, ImageNumberField::Minor, minor);
    }
    EXPECT_EQ(made, ImageWrite::Ok) << DescribeImageWrite(made);
    // Sealing comes last because changing the version texts afterwards would alter the byte sum. A
    // failed step is recorded as a test failure, but the image is still returned.
    SealImageSum(image);
    return image;
}

}  // namespace simtest
