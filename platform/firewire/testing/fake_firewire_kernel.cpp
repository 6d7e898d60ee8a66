// The fake kernel's cards, device files and open files, and its answers to the system calls.
#include "platform/firewire/testing/fake_firewire_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/firewire-cdev.h>
#include <poll.h>

#include "platform/win32/bus_driver.h"

namespace platform::testing {
namespace {

constexpr const char* PATH_PREFIX = "/dev/fw";
constexpr std::uint32_t KERNEL_ABI_VERSION = 6;
constexpr std::uint32_t LOCAL_BUS = std::uint32_t{LOCAL_BUS_ID} << NODE_NUMBER_BITS;
constexpr std::uint32_t KERNEL_MAX_PAYLOAD = 4096;
constexpr std::uint32_t S100_MAX_PAYLOAD = 512;
// The topology map's CSR: 1 KiB, read only in whole quadlets.
constexpr std::uint64_t TOPOLOGY_MAP_END = TOPOLOGY_MAP_ADDRESS + 0x400;
// The kernel reads a node's ROM again this often before it gives the node up.
constexpr unsigned MAX_ROM_RETRIES = 10;
// The bus reset event GET_INFO copies is 36 bytes, unpadded.
constexpr std::size_t GET_INFO_BUS_RESET_SIZE = 36;

bool IsReadTcode(std::uint32_t tcode)
{
    return tcode == TCODE_READ_QUADLET_REQUEST || tcode == TCODE_READ_BLOCK_REQUEST;
}

bool IsKnownTcode(std::uint32_t tcode)
{
    switch (tcode) {
    case TCODE_WRITE_QUADLET_REQUEST:
    case TCODE_WRITE_BLOCK_REQUEST:
    case TCODE_READ_QUADLET_REQUEST:
    case TCODE_READ_BLOCK_REQUEST:
    case TCODE_LOCK_MASK_SWAP:
    case TCODE_LOCK_COMPARE_SWAP:
    case TCODE_LOCK_FETCH_ADD:
    case TCODE_LOCK_LITTLE_ADD:
    case TCODE_LOCK_BOUNDED_ADD:
    case TCODE_LOCK_WRAP_ADD:
    case TCODE_LOCK_VENDOR_DEPENDENT: return true;
    default: return false;
    }
}

std::uint64_t IdentityOf(const FakeFirewireNode& node)
{
    if (node.identity != 0) {
        return node.identity;
    }
    if (node.rom.size() >= 5) {
        return (static_cast<std::uint64_t>(node.rom[3]) << 32) | node.rom[4];
    }
    return 0x1'0000'0000'0000 + node.number;
}

void PutBe32(std::vector<BYTE>& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<BYTE>(value >> (24 - 8 * i));
    }
}

void* Pointer(std::uint64_t value)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

}  // namespace

struct FakeFirewireKernel::Card {
    FakeFirewireBus* bus = nullptr;
    FakeBusTopology topology;
    std::uint32_t mapUpdates = 0;
    bool present = true;
    std::map<std::uint8_t, unsigned> romRetries;  // nodes without a file: retries so far
};

struct FakeFirewireKernel::DeviceFile {
    std::string path;
    unsigned minor = 0;
    unsigned card = 0;
    std::uint64_t identity = 0;
    std::uint8_t node = 0;
    std::vector<std::uint32_t> rom;
    int speed = FAKE_SPEED_S400;
    bool present = true;
};

struct FakeFirewireKernel::OpenFile {
    int fd = -1;
    DeviceFile* file = nullptr;
    bool receivesResets = false;  // after GET_INFO
    std::uint64_t resetClosure = 0;
    std::deque<std::vector<BYTE>> events;
};

std::uint32_t FakeSelfId(std::uint8_t number, bool linkActive, int speed)
{
    constexpr std::uint32_t SELF_ID_TAG = 0x8000'0000;
    constexpr std::uint32_t GAP_COUNT_63 = 0x3F << 16;
    return SELF_ID_TAG | (static_cast<std::uint32_t>(number & 0x3F) << 24) |
           (linkActive ? 1u << 22 : 0u) | GAP_COUNT_63 |
           (static_cast<std::uint32_t>(speed & 3) << 14);
}

FakeFirewireKernel::FakeFirewireKernel() = default;
FakeFirewireKernel::~FakeFirewireKernel() = default;

unsigned FakeFirewireKernel::AddCard(FakeFirewireBus& bus)
{
    std::lock_guard lock(m_mutex);
    auto card = std::make_unique<Card>();
    card->bus = &bus;
    m_cards.push_back(std::move(card));
    const auto index = static_cast<unsigned>(m_cards.size() - 1);
    ResetLocked(index, false);
    return index;
}

void FakeFirewireKernel::BusReset(unsigned card)
{
    std::lock_guard lock(m_mutex);
    ResetLocked(card, true);
}

void FakeFirewireKernel::ResetLocked(unsigned index, bool queueEvents)
{
    Card& card = *m_cards.at(index);
    card.topology = card.bus->Topology();
    ++card.mapUpdates;
    // The local node first, so that a new card's local node file has the lowest number.
    std::vector<const FakeFirewireNode*> nodes;
    for (const auto& node : card.topology.nodes) {
        if (!node.rom.empty()) {
            nodes.push_back(&node);
        }
    }
    std::stable_partition(nodes.begin(), nodes.end(), [&](const FakeFirewireNode* node) {
        return node->number == card.topology.localNode;
    });
    std::set<DeviceFile*> kept;
    for (const FakeFirewireNode* node : nodes) {
        kept.insert(FileFor(index, *node));
    }
    card.romRetries.clear();
    for (auto& file : m_files) {
        if (file->card == index && !kept.contains(file.get())) {
            file->present = false;
        }
    }
    if (queueEvents) {
        for (auto& [fd, open] : m_open) {
            if (open->file->card == index && open->file->present && open->receivesResets) {
                QueueBusReset(*open);
            }
        }
    }
}

// The file of a node: its own one if the device had a file before, else a new one.
FakeFirewireKernel::DeviceFile* FakeFirewireKernel::FileFor(unsigned index,
                                                            const FakeFirewireNode& node)
{
    const std::uint64_t identity = IdentityOf(node);
    auto it = std::find_if(m_files.begin(), m_files.end(), [&](const auto& file) {
        return file->present && file->card == index && file->identity == identity;
    });
    DeviceFile* file = nullptr;
    if (it != m_files.end()) {
        file = it->get();
    } else {
        auto created = std::make_unique<DeviceFile>();
        created->minor = m_nextMinor++;
        created->path = PATH_PREFIX + std::to_string(created->minor);
        created->card = index;
        created->identity = identity;
        file = created.get();
        m_files.push_back(std::move(created));
    }
    file->node = node.number;
    file->rom = node.rom;
    file->speed = node.speed;
    return file;
}

void FakeFirewireKernel::RetryNodesWithoutFiles()
{
    for (unsigned index = 0; index < m_cards.size(); ++index) {
        Card& card = *m_cards[index];
        if (!card.present) {
            continue;
        }
        for (auto& node : card.topology.nodes) {
            if (!node.rom.empty() || card.romRetries[node.number]++ >= MAX_ROM_RETRIES) {
                continue;
            }
            node.rom = card.bus->RomOnRetry(node.number);
            if (!node.rom.empty()) {
                FileFor(index, node);
            }
        }
    }
}

void FakeFirewireKernel::UnplugCard(unsigned index)
{
    std::lock_guard lock(m_mutex);
    m_cards.at(index)->present = false;
    for (auto& file : m_files) {
        if (file->card == index) {
            file->present = false;
        }
    }
}

void FakeFirewireKernel::QueueBusReset(OpenFile& open)
{
    const Card& card = *m_cards[open.file->card];
    fw_cdev_event_bus_reset event{};
    event.closure = open.resetClosure;
    event.type = FW_CDEV_EVENT_BUS_RESET;
    event.node_id = LOCAL_BUS | open.file->node;
    event.local_node_id = LOCAL_BUS | card.topology.localNode;
    event.bm_node_id = event.local_node_id;
    event.irm_node_id = event.local_node_id;
    const unsigned nodes = card.topology.nodeCount;
    event.root_node_id = LOCAL_BUS | (nodes > 0 ? nodes - 1u : 0u);  // the last node is the root
    event.generation = card.topology.generation;
    const auto* bytes = reinterpret_cast<const BYTE*>(&event);
    open.events.emplace_back(bytes, bytes + sizeof event);
}

void FakeFirewireKernel::FailOpens(const std::string& path, int error)
{
    std::lock_guard lock(m_mutex);
    m_openErrors[path] = error;
}

void FakeFirewireKernel::TellRoles(bool tell)
{
    std::lock_guard lock(m_mutex);
    m_tellRoles = tell;
}

std::string FakeFirewireKernel::PathOfNode(unsigned card, std::uint8_t node) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& file : m_files) {
        if (file->present && file->card == card && file->node == node) {
            return file->path;
        }
    }
    return "";
}

std::uint32_t FakeFirewireKernel::MapUpdateCount(unsigned card) const
{
    std::lock_guard lock(m_mutex);
    return m_cards.at(card)->mapUpdates;
}

std::vector<FakeSentRequest> FakeFirewireKernel::SentRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void FakeFirewireKernel::ClearSentRequests()
{
    std::lock_guard lock(m_mutex);
    m_sent.clear();
}

void FakeFirewireKernel::KeepSentRequests(bool keep)
{
    std::lock_guard lock(m_mutex);
    m_keepSent = keep;
}

std::size_t FakeFirewireKernel::OpenFileCount() const
{
    std::lock_guard lock(m_mutex);
    return m_open.size();
}

std::vector<int> FakeFirewireKernel::OpenFlagsSoFar() const
{
    std::lock_guard lock(m_mutex);
    return m_openFlags;
}

unsigned FakeFirewireKernel::BlockingReads() const
{
    std::lock_guard lock(m_mutex);
    return m_blockingReads;
}

int FakeFirewireKernel::LongestPollTimeout() const
{
    std::lock_guard lock(m_mutex);
    return m_longestPoll;
}

void FakeFirewireKernel::SetDescriptorSource(std::function<int(int)> take,
                                             std::function<void(int)> give)
{
    std::lock_guard lock(m_mutex);
    m_takeDescriptor = std::move(take);
    m_giveDescriptor = std::move(give);
}

bool FakeFirewireKernel::IsFakeDescriptor(int fd) const
{
    std::lock_guard lock(m_mutex);
    return m_open.contains(fd);
}

bool FakeFirewireKernel::IsFakePath(const char* path) const
{
    return path != nullptr && std::strncmp(path, PATH_PREFIX, std::strlen(PATH_PREFIX)) == 0;
}

FakeFirewireKernel::OpenFile* FakeFirewireKernel::Find(int fd)
{
    auto it = m_open.find(fd);
    return it != m_open.end() ? it->second.get() : nullptr;
}

FakeFirewireKernel::DeviceFile* FakeFirewireKernel::FindPath(const std::string& path)
{
    for (auto& file : m_files) {
        if (file->present && file->path == path) {
            return file.get();
        }
    }
    return nullptr;
}

std::vector<FirewireDeviceFile> FakeFirewireKernel::ListDeviceFiles()
{
    std::lock_guard lock(m_mutex);
    RetryNodesWithoutFiles();
    std::vector<const DeviceFile*> present;
    for (const auto& file : m_files) {
        if (file->present) {
            present.push_back(file.get());
        }
    }
    std::sort(present.begin(), present.end(),
              [](const DeviceFile* a, const DeviceFile* b) { return a->minor < b->minor; });
    std::vector<FirewireDeviceFile> listed;
    for (const DeviceFile* file : present) {
        NodeFileRole role = NodeFileRole::Unknown;
        if (m_tellRoles) {
            role = file->node == m_cards[file->card]->topology.localNode ? NodeFileRole::LocalNode
                                                                         : NodeFileRole::RemoteNode;
        }
        listed.push_back({file->path, role});
    }
    return listed;
}

int FakeFirewireKernel::Open(const char* path, int flags)
{
    std::lock_guard lock(m_mutex);
    if (auto error = m_openErrors.find(path); error != m_openErrors.end() && error->second != 0) {
        return -error->second;
    }
    DeviceFile* file = FindPath(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    const int fd = m_takeDescriptor ? m_takeDescriptor(flags) : m_nextFd++;
    if (fd < 0) {
        return -EMFILE;
    }
    auto open = std::make_unique<OpenFile>();
    open->fd = fd;
    open->file = file;
    m_open[fd] = std::move(open);
    m_openFlags.push_back(flags);
    return fd;
}

int FakeFirewireKernel::Close(int fd)
{
    std::lock_guard lock(m_mutex);
    if (m_open.erase(fd) == 0) {
        return -EBADF;
    }
    if (m_giveDescriptor) {
        m_giveDescriptor(fd);
    }
    return 0;
}

int FakeFirewireKernel::Ioctl(int fd, unsigned long request, void* argument)
{
    std::lock_guard lock(m_mutex);
    OpenFile* open = Find(fd);
    if (open == nullptr) {
        return -EBADF;
    }
    if (!open->file->present) {
        return -ENODEV;
    }
    switch (request) {
    case FW_CDEV_IOC_GET_INFO: return GetInfo(*open, argument);
    case FW_CDEV_IOC_SEND_REQUEST: return SendRequest(*open, argument);
    case FW_CDEV_IOC_GET_SPEED: return open->file->speed;
    default: return -ENOTTY;
    }
}

int FakeFirewireKernel::GetInfo(OpenFile& open, void* argument)
{
    auto& info = *static_cast<fw_cdev_get_info*>(argument);
    info.version = KERNEL_ABI_VERSION;
    info.card = open.file->card;
    const std::size_t have = 4 * open.file->rom.size();
    if (info.rom != 0) {
        std::memcpy(Pointer(info.rom), open.file->rom.data(),
                    std::min<std::size_t>(info.rom_length, have));
    }
    info.rom_length = static_cast<std::uint32_t>(have);
    open.resetClosure = info.bus_reset_closure;
    if (info.bus_reset != 0) {
        OpenFile copy = {};
        copy.file = open.file;
        copy.resetClosure = open.resetClosure;
        QueueBusReset(copy);
        std::memcpy(Pointer(info.bus_reset), copy.events.front().data(), GET_INFO_BUS_RESET_SIZE);
    }
    open.receivesResets = true;
    return 0;
}

int FakeFirewireKernel::SendRequest(OpenFile& open, void* argument)
{
    const auto& request = *static_cast<const fw_cdev_send_request*>(argument);
    if (!IsKnownTcode(request.tcode)) {
        return -EINVAL;
    }
    const std::uint32_t speedLimit = S100_MAX_PAYLOAD << std::clamp(open.file->speed, 0, 5);
    if (request.length > KERNEL_MAX_PAYLOAD || request.length > speedLimit) {
        return -EIO;
    }
    if (request.tcode == TCODE_WRITE_QUADLET_REQUEST && request.length < 4) {
        return -EINVAL;
    }
    FakeSentRequest sent{open.file->path,
                         request.tcode,
                         request.length,
                         request.offset,
                         request.closure,
                         request.generation,
                         {}};
    if (request.data != 0) {
        const auto* data = static_cast<const BYTE*>(Pointer(request.data));
        sent.data.assign(data, data + request.length);
    }
    if (m_keepSent) {
        m_sent.push_back(sent);
    }
    FakeTransaction transaction{open.file->node,    request.tcode,  request.offset,
                                request.generation, request.length, sent.data};
    Answer(open, transaction, request.closure);
    return 0;
}

void FakeFirewireKernel::Answer(OpenFile& open, const FakeTransaction& transaction,
                                std::uint64_t closure)
{
    Card& card = *m_cards[open.file->card];
    FakeAnswer answer;
    if (transaction.generation != card.topology.generation) {
        answer.rcode = FAKE_RCODE_GENERATION;  // the controller sends nothing of a stale one
    } else if (transaction.node == card.topology.localNode &&
               transaction.offset >= TOPOLOGY_MAP_ADDRESS &&
               transaction.offset < TOPOLOGY_MAP_END) {
        answer = AnswerTopologyMap(card, transaction);
    } else {
        answer = card.bus->Transact(transaction);
    }
    if (answer.cardGone) {
        card.present = false;
        for (auto& file : m_files) {
            if (file->card == open.file->card) {
                file->present = false;
            }
        }
        return;
    }
    if (answer.nodeGone) {
        open.file->present = false;
        return;
    }
    if (answer.resetFirst) {
        ResetLocked(open.file->card, true);
    }
    for (auto event : answer.eventsBefore) {
        if (answer.stampClosure && event.size() >= sizeof closure) {
            std::memcpy(event.data(), &closure, sizeof closure);
        }
        open.events.push_back(std::move(event));
    }
    if (!answer.noResponse) {
        QueueResponse(open, closure, transaction, answer);
    }
}

// The core's topology map handler: reads only, whole quadlets, inside the 1 KiB.
FakeAnswer FakeFirewireKernel::AnswerTopologyMap(const Card& card,
                                                 const FakeTransaction& transaction) const
{
    constexpr std::uint32_t RCODE_TYPE = 0x6;
    constexpr std::uint32_t RCODE_ADDRESS = 0x7;
    FakeAnswer answer;
    if (!IsReadTcode(transaction.tcode)) {
        answer.rcode = RCODE_TYPE;
        return answer;
    }
    if (transaction.offset % 4 != 0 || transaction.length % 4 != 0 ||
        transaction.length > TOPOLOGY_MAP_END - transaction.offset) {
        answer.rcode = RCODE_ADDRESS;
        return answer;
    }
    const FakeBusTopology& topology = card.topology;
    const auto selfIds = static_cast<std::uint32_t>(topology.selfIds.size());
    std::vector<BYTE> map(TOPOLOGY_MAP_END - TOPOLOGY_MAP_ADDRESS, 0);
    PutBe32(map, 0, (selfIds + 2) << 16);  // its CRC is not checked by anyone here
    PutBe32(map, 4, card.mapUpdates);
    PutBe32(map, 8, (static_cast<std::uint32_t>(topology.nodeCount) << 16) | selfIds);
    for (std::uint32_t i = 0; i < selfIds && 12 + 4 * i + 4 <= map.size(); ++i) {
        PutBe32(map, 12 + 4 * i, topology.selfIds[i]);
    }
    const std::size_t start = transaction.offset - TOPOLOGY_MAP_ADDRESS;
    answer.data.assign(map.begin() + static_cast<std::ptrdiff_t>(start),
                       map.begin() + static_cast<std::ptrdiff_t>(start + transaction.length));
    return answer;
}

// The response event as the kernel queues it: the header, whose data field (at offset 20) the
// payload fills from there on; a payload of up to 4 bytes is repeated after the padded header.
void FakeFirewireKernel::QueueResponse(OpenFile& open, std::uint64_t closure,
                                       const FakeTransaction& transaction, const FakeAnswer& answer)
{
    constexpr std::size_t DATA_AT = offsetof(fw_cdev_event_response, data);
    constexpr std::size_t HEADER = sizeof(fw_cdev_event_response);
    const bool carriesData = IsReadTcode(transaction.tcode) && answer.rcode == FAKE_RCODE_COMPLETE;
    const auto received = carriesData ? static_cast<std::uint32_t>(answer.data.size()) : 0u;
    const std::uint32_t length =
        answer.lengthField.value_or(std::min(transaction.length, received));
    const std::size_t copied =
        carriesData || answer.lengthField ? std::min<std::size_t>(length, answer.data.size()) : 0;
    std::vector<BYTE> event(HEADER + copied, 0);
    fw_cdev_event_response header{};
    header.closure = closure;
    header.type = FW_CDEV_EVENT_RESPONSE;
    header.rcode = answer.rcode;
    header.length = length;
    std::memcpy(event.data(), &header, DATA_AT);
    std::copy_n(answer.data.begin(), copied, event.begin() + DATA_AT);
    if (copied <= HEADER - DATA_AT) {
        std::copy_n(answer.data.begin(), copied, event.begin() + HEADER);
    }
    open.events.push_back(std::move(event));
}

long FakeFirewireKernel::Read(int fd, void* buffer, std::size_t size)
{
    std::lock_guard lock(m_mutex);
    OpenFile* open = Find(fd);
    if (open == nullptr) {
        return -EBADF;
    }
    if (open->events.empty()) {
        if (!open->file->present) {
            return -ENODEV;
        }
        ++m_blockingReads;
        return -EAGAIN;
    }
    std::vector<BYTE> event = std::move(open->events.front());
    open->events.pop_front();
    // A read smaller than the event loses the rest of it, as the kernel does.
    const std::size_t copied = std::min(size, event.size());
    std::copy_n(event.begin(), copied, static_cast<BYTE*>(buffer));
    return static_cast<long>(copied);
}

int FakeFirewireKernel::Poll(int fd, short events, int timeoutMs)
{
    std::lock_guard lock(m_mutex);
    if (timeoutMs < 0 || m_longestPoll < 0) {
        m_longestPoll = -1;
    } else {
        m_longestPoll = std::max(m_longestPoll, timeoutMs);
    }
    OpenFile* open = Find(fd);
    if (open == nullptr) {
        return POLLNVAL;
    }
    int ready = 0;
    if (!open->file->present) {
        ready |= POLLHUP | POLLERR;
    }
    if (!open->events.empty()) {
        ready |= POLLIN & events;
    }
    return ready;
}

ScopedFakeFirewireKernel::ScopedFakeFirewireKernel(FakeFirewireKernel& kernel)
{
    InstallFirewireCalls(&kernel);
}

ScopedFakeFirewireKernel::~ScopedFakeFirewireKernel() { InstallFirewireCalls(nullptr); }

}  // namespace platform::testing
