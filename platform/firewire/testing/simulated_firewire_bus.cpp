// The simulator behind a fake card: driver protocol requests on the adapter's socket, opened
// directly through the socket backend (whether or not that backend is registered).
#include "platform/firewire/testing/simulated_firewire_bus.h"

#include <algorithm>
#include <dirent.h>
#include <linux/firewire-constants.h>
#include <sys/stat.h>

#include "platform/win32/bus_driver.h"
#include "platform/win32/byte_order.h"
#include "platform/win32/device_io.h"
#include "platform/win32/kernel.h"
#include "platform/socket/socket_backend.h"

namespace platform::testing {
namespace {

// The kernel reads a ROM of at most 256 quadlets, the bus information block (5) first.
constexpr std::size_t MAX_ROM_QUADLETS = 256;
constexpr std::size_t BUS_INFO_QUADLETS = 5;
// Topology reads start again when a bus reset falls between them, at most this often.
constexpr unsigned MAX_TOPOLOGY_ATTEMPTS = 3;
// The two class names are subdirectories of the registry directory, each holding its adapters'
// sockets.
constexpr const char* PRIMARY_CLASS = "1EE622A9-0025-4619-AFCB-C422B94BE2DD";
constexpr const char* ALT_CLASS = "D988B6EB-C771-48D1-8991-D7886AF37FCD";
// Self-ID packet 0: phy ID in bits 29..24, link active bit 22, speed in bits 15..14, and bit
// 23 clear (set in continuation packets).
constexpr std::uint32_t LINK_ACTIVE_BIT = 1u << 22;
constexpr std::uint32_t EXTENDED_BIT = 1u << 23;
constexpr unsigned PHY_ID_SHIFT = 24;
constexpr unsigned SPEED_SHIFT = 14;

// Transact handles ERROR_GEN_FAILURE before calling this, since the default case would turn a lost
// connection into a mere data error.
std::uint32_t RcodeOfStatus(DWORD status)
{
    switch (status) {
    case ERROR_SUCCESS: return RCODE_COMPLETE;
    case ERROR_SEM_TIMEOUT: return RCODE_NO_ACK;
    case ERROR_BUS_RESET: return RCODE_GENERATION;
    case ERROR_INVALID_ADDRESS: return RCODE_ADDRESS_ERROR;
    case ERROR_WRITE_PROTECT: return RCODE_TYPE_ERROR;
    case ERROR_BUSY: return RCODE_CONFLICT_ERROR;
    default: return RCODE_DATA_ERROR;
    }
}

bool IsWrite(std::uint32_t tcode)
{
    return tcode == TCODE_WRITE_QUADLET_REQUEST || tcode == TCODE_WRITE_BLOCK_REQUEST;
}

std::vector<std::string> SocketsIn(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* listing = ::opendir(directory.c_str());
    // A directory that cannot be opened counts as empty, so a registry with only one of the
    // classes still works.
    if (listing == nullptr) {
        return names;
    }
    // Bounded by the directory: a test's registry holds a few sockets.
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info {};
        const std::string path = directory + "/" + entry->d_name;
        // lstat does not follow links, so a symbolic link to a socket is left out.
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            names.push_back(path);
        }
    }
    ::closedir(listing);
    // readdir promises no order; sorting keeps the list the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<std::string> SimulatorAdapterSockets(const std::string& registryDirectory)
{
    auto sockets = SocketsIn(registryDirectory + "/" + PRIMARY_CLASS);
    for (auto& path : SocketsIn(registryDirectory + "/" + ALT_CLASS)) {
        sockets.push_back(std::move(path));
    }
    return sockets;
}

// The handle is opened from the member, as the parameter has been moved from by then. This relies
// on m_socketPath being declared before m_handle.
SimulatedFirewireBus::SimulatedFirewireBus(std::string socketPath)
    : m_socketPath(std::move(socketPath)), m_handle(OpenSocketDevice(m_socketPath.c_str()))
{}

SimulatedFirewireBus::~SimulatedFirewireBus()
{
    if (m_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(m_handle);
    }
}

bool SimulatedFirewireBus::Connected() const { return m_handle != INVALID_HANDLE_VALUE; }

// Sends one driver request and returns its Win32 status. The buffer serves as input and output, so
// the answer overwrites the request. Without a connection the status is ERROR_GEN_FAILURE, which
// Transact reports as the card being gone.
DWORD SimulatedFirewireBus::Request(DWORD code, std::vector<BYTE>& buffer)
{
    if (m_handle == INVALID_HANDLE_VALUE) {
        return ERROR_GEN_FAILURE;
    }
    const auto size = static_cast<DWORD>(buffer.size());
    DWORD returned = 0;
    return DeviceIoControl(m_handle, code, buffer.data(), size, buffer.data(), size, &returned,
                           nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
}

// Wraps the payload in a request header and sends it. For a read, the payload's size is the length
// asked for, and its bytes are replaced only on success.
DWORD SimulatedFirewireBus::Async(bool write, std::uint8_t node, std::uint64_t address,
                                  std::uint32_t generation, std::vector<BYTE>& payload)
{
    std::vector<BYTE> buffer(AsyncRequest::OVERHEAD + payload.size(), 0);
    // A node ID has the bus number above the 6-bit node number: node 2 on the local bus, 0x3FF, is
    // 0xFFC2.
    StoreLe16(buffer.data() + AsyncRequest::DESTINATION_ID,
              static_cast<WORD>((LOCAL_BUS_ID << NODE_NUMBER_BITS) | node));
    // The 48-bit address is split into its upper 16 and lower 32 bits: 0xFFFFF0000400 becomes
    // 0xFFFF and 0xF0000400.
    StoreLe16(buffer.data() + AsyncRequest::ADR_HI, static_cast<WORD>(address >> 32));
    StoreLe32(buffer.data() + AsyncRequest::ADR_LO, static_cast<DWORD>(address));
    StoreLe32(buffer.data() + AsyncRequest::LENGTH, static_cast<DWORD>(payload.size()));
    StoreLe32(buffer.data() + AsyncRequest::GENERATION, generation);
    std::copy(payload.begin(), payload.end(), buffer.begin() + AsyncRequest::PAYLOAD);
    const DWORD status = Request(write ? IOCTL_BUS_ASYNC_WRITE : IOCTL_BUS_ASYNC_READ, buffer);
    if (status == ERROR_SUCCESS && !write) {
        std::copy_n(buffer.begin() + AsyncRequest::PAYLOAD, payload.size(), payload.begin());
    }
    return status;
}

// As the kernel reads a ROM: the bus information block quadlet by quadlet, failing on a first
// quadlet of 0 (still booting); then on to the end of the ROM.
std::vector<std::uint32_t> SimulatedFirewireBus::ReadRom(std::uint8_t node,
                                                         std::uint32_t generation, DWORD& status)
{
    std::vector<std::uint32_t> rom;
    status = ERROR_SUCCESS;
    for (std::size_t i = 0; i < MAX_ROM_QUADLETS; ++i) {
        std::vector<BYTE> quadlet(4, 0);
        const DWORD read = Async(false, node, CONFIG_ROM_ADDRESS + 4 * i, generation, quadlet);
        // What was read before a reset is dropped, as the node number may now belong to another
        // device. Only this case sets status; other failures leave it at ERROR_SUCCESS, so
        // Topology does not start again for them.
        if (read == ERROR_BUS_RESET) {
            status = read;
            return {};
        }
        if (read != ERROR_SUCCESS) {
            // A failure at quadlet 4 gives no ROM, while one at quadlet 20 ends the ROM there and
            // keeps the 20 already read.
            return i < BUS_INFO_QUADLETS ? std::vector<std::uint32_t>{} : rom;
        }
        rom.push_back(LoadBe32(quadlet.data()));
        if (i == 0 && rom[0] == 0) {
            return {};
        }
    }
    return rom;
}

FakeBusTopology SimulatedFirewireBus::Topology()
{
    FakeBusTopology topology;
    for (unsigned attempt = 0; attempt < MAX_TOPOLOGY_ATTEMPTS; ++attempt) {
        std::vector<BYTE> nodeId(LOCAL_NODE_ID_SIZE, 0);
        std::vector<BYTE> map(TOPOLOGY_MAP_BUFFER_SIZE, 0);
        StoreLe32(map.data() + LocalRequest::SUBCOMMAND, LOCAL_REQ_READ_CSR);
        StoreLe16(map.data() + LocalRequest::READ_ADR_HI, TOPOLOGY_MAP_ADR_HI);
        StoreLe32(map.data() + LocalRequest::READ_ADR_LO, TOPOLOGY_MAP_ADR_LO);
        StoreLe32(map.data() + LocalRequest::READ_LENGTH, TOPOLOGY_MAP_DATA_SIZE);
        if (Request(IOCTL_BUS_GET_LOCAL_NODE_ID, nodeId) != ERROR_SUCCESS ||
            Request(IOCTL_BUS_LOCAL_REQUEST, map) != ERROR_SUCCESS) {
            return topology;  // the simulator has gone: a bus with no node
        }
        const BYTE* data = map.data() + LocalRequest::READ_DATA;
        // Each attempt starts from nothing; otherwise nodes read before a reset would be listed
        // twice.
        topology = {};
        m_linkActive.clear();
        topology.generation = LoadLe32(data + TopologyMap::GENERATION);
        topology.localNode = static_cast<std::uint8_t>(LoadLe16(nodeId.data()) & NODE_NUMBER_MASK);
        topology.nodeCount = LoadLe16(data + TopologyMap::NODE_COUNT);
        // The count comes out of the answer, so it is capped to keep the loop within the map's
        // self-ID entries.
        const std::size_t count = std::min<std::size_t>(LoadLe16(data + TopologyMap::SELF_ID_COUNT),
                                                        TopologyMap::MAX_SELF_IDS);
        bool reset = false;
        for (std::size_t i = 0; i < count && !reset; ++i) {
            const std::uint32_t packet = LoadBe32(data + TopologyMap::SELF_IDS + QUADLET_SIZE * i);
            topology.selfIds.push_back(packet);
            // A continuation packet stays in the self-ID list but describes no further node.
            if ((packet & EXTENDED_BIT) != 0) {
                continue;
            }
            FakeFirewireNode node;
            // For example, 0x82408000 is node 2 with its link active and speed code 2.
            node.number = static_cast<std::uint8_t>((packet >> PHY_ID_SHIFT) & NODE_NUMBER_MASK);
            node.speed = static_cast<int>((packet >> SPEED_SHIFT) & 3);
            if ((packet & LINK_ACTIVE_BIT) != 0) {
                m_linkActive.push_back(node.number);
                DWORD status = ERROR_SUCCESS;
                node.rom = ReadRom(node.number, topology.generation, status);
                // A reset ends the loop over the packets, and the next attempt fetches the node ID
                // and map afresh, since numbers and generation may have changed.
                reset = status == ERROR_BUS_RESET;
            }
            topology.nodes.push_back(std::move(node));
        }
        if (!reset) {
            // Stored only after a pass without a reset, because RomOnRetry sends its reads under
            // this generation.
            m_generation = topology.generation;
            return topology;
        }
    }
    // When every attempt met a reset, the last one is returned as far as it got, and m_generation
    // keeps its earlier value.
    return topology;
}

std::vector<std::uint32_t> SimulatedFirewireBus::RomOnRetry(std::uint8_t node)
{
    // A node without an active link is not asked at all. For the others an empty result can also
    // mean a reset, as the status is not passed on.
    if (std::find(m_linkActive.begin(), m_linkActive.end(), node) == m_linkActive.end()) {
        return {};
    }
    DWORD status = ERROR_SUCCESS;
    return ReadRom(node, m_generation, status);
}

FakeAnswer SimulatedFirewireBus::Transact(const FakeTransaction& transaction)
{
    FakeAnswer answer;
    const bool write = IsWrite(transaction.tcode);
    // A read needs a buffer of the length wanted, which Async fills; a write sends the
    // transaction's own data, whose size sets the request's length.
    std::vector<BYTE> payload = write ? transaction.data : std::vector<BYTE>(transaction.length, 0);
    const DWORD status =
        Async(write, transaction.node, transaction.offset, transaction.generation, payload);
    if (status == ERROR_GEN_FAILURE) {
        answer.cardGone = true;  // the simulator has ended: the card is gone
        return answer;
    }
    answer.rcode = RcodeOfStatus(status);
    answer.resetFirst = status == ERROR_BUS_RESET;  // the simulator's bus moved on
    // Only a successful read carries data; a write or a failure is told by the response code
    // alone.
    if (status == ERROR_SUCCESS && !write) {
        answer.data = std::move(payload);
    }
    return answer;
}

}  // namespace platform::testing
