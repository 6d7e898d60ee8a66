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
constexpr std::uint32_t LOCAL_BUS = std::uint32_t{LOCAL_BUS_ID} << NODE_NUMBER_BITS;
constexpr std::uint32_t KERNEL_MAX_PAYLOAD = 4096;
constexpr std::uint32_t S100_MAX_PAYLOAD = 512;
// The topology map's CSR: 1 KiB, read only in whole quadlets.
constexpr std::uint64_t TOPOLOGY_MAP_END = TOPOLOGY_MAP_ADDRESS + 0x400;
// The kernel reads a node's ROM again this often before it gives the node up.
constexpr unsigned MAX_ROM_RETRIES = 10;
// The bus reset event GET_INFO copies is 36 bytes, unpadded.
constexpr std::size_t GET_INFO_BUS_RESET_SIZE = 36;
// lookup_existing_device revives a gone device whose bus information block and root directory
// header (the ROM's first 6 quadlets) a new node's ROM repeats.
constexpr std::size_t REVIVE_MATCH = 6;
// Steps of the clock in one call: far beyond what the fake's few devices can have due.
constexpr unsigned MAX_CLOCK_STEPS = 100000;
// RESPONSE2 (linux/firewire-cdev.h of Linux 6.5): the RESPONSE header and two time stamps, the
// payload from byte 32 on. The installed header may predate it.
constexpr std::uint32_t EVENT_RESPONSE2 = 0x0B;
constexpr std::size_t RESPONSE2_REQUEST_TSTAMP = 20;
constexpr std::size_t RESPONSE2_DATA = 32;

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

// The bus as the card's latest handled bus reset left it.
struct FakeFirewireKernel::Card {
    FakeFirewireBus* bus = nullptr;
    FakeBusTopology topology;
    std::uint32_t mapUpdates = 0;
    bool present = true;
    std::map<std::uint8_t, unsigned> romRetries;  // nodes without a file: retries so far
    std::uint64_t lastResetMs = 0;                // card->reset_jiffies
    std::optional<std::uint64_t> windowEndsMs;    // a reset whose self-IDs are not handled yet
};

// A device as the kernel keeps it (struct fw_device), with its device file.
struct FakeFirewireKernel::DeviceFile {
    enum class State { Running, Gone, ShutDown };
    std::string path;
    unsigned minor = 0;
    unsigned card = 0;
    std::uint64_t identity = 0;
    bool isLocal = false;
    // device->node_id and device->generation: what SEND_REQUEST and GET_INFO use.
    std::uint8_t node = 0;
    std::uint32_t generation = 0;
    // The ROM and speed as the kernel last read them.
    std::vector<std::uint32_t> rom;
    int speed = FAKE_SPEED_S400;
    State state = State::Running;
    // The work that queues its clients' bus reset events, and what it reads first.
    std::optional<std::uint64_t> eventDueMs;
    std::vector<std::uint32_t> romToRead;
    int speedToRead = FAKE_SPEED_S400;
    std::uint64_t shutdownDueMs = 0;  // while gone: fw_device_shutdown's next run
};

struct FakeFirewireKernel::OpenFile {
    int fd = -1;
    DeviceFile* file = nullptr;
    bool receivesResets = false;  // after GET_INFO
    std::uint64_t resetClosure = 0;
    std::uint32_t clientVersion = 0;  // the ABI version the client asked for in GET_INFO
    std::deque<std::vector<BYTE>> events;
};

// A node seen at a bus reset whose ROM the kernel reads later (fw_device_init).
struct FakeFirewireKernel::RomRead {
    unsigned card = 0;
    std::uint64_t identity = 0;
    std::uint64_t dueMs = 0;
};

std::uint32_t FakeSelfId(std::uint8_t number, bool linkActive, int speed)
{
    constexpr std::uint32_t SELF_ID_TAG = 0x8000'0000;
    constexpr std::uint32_t GAP_COUNT_63 = 0x3F << 16;
    return SELF_ID_TAG | (static_cast<std::uint32_t>(number & 0x3F) << 24) |
           (linkActive ? 1u << 22 : 0u) | GAP_COUNT_63 |
           (static_cast<std::uint32_t>(speed & 3) << 14);
}

FakeKernelOptions FakeKernelAsLateAsLinux()
{
    FakeKernelOptions options;
    options.localEventLagMs = 10;
    options.remoteEventLagMs = 600;
    options.departedLingerMs = 2000;
    options.romReadDelayMs = 500;
    options.lowestFreeMinors = true;
    options.resetWindowMs = 10;
    return options;
}

FakeFirewireKernel::FakeFirewireKernel(FakeKernelOptions options) : m_options(options) {}
FakeFirewireKernel::~FakeFirewireKernel() = default;

unsigned FakeFirewireKernel::AddCard(FakeFirewireBus& bus)
{
    std::lock_guard lock(m_mutex);
    auto card = std::make_unique<Card>();
    card->bus = &bus;
    m_cards.push_back(std::move(card));
    const auto index = static_cast<unsigned>(m_cards.size() - 1);
    // The card was plugged in long before: its nodes' ROMs have been read.
    HandleReset(index);
    std::vector<RomRead> reads;
    std::erase_if(m_romReads, [&](const RomRead& read) {
        if (read.card != index) {
            return false;
        }
        reads.push_back(read);
        return true;
    });
    for (const RomRead& read : reads) {
        ReadRomOfNode(read);
    }
    return index;
}

void FakeFirewireKernel::BusReset(unsigned card)
{
    std::lock_guard lock(m_mutex);
    RunUntil(NowLocked());
    BeginReset(card);
    RunUntil(NowLocked());
}

void FakeFirewireKernel::AdvanceTime(int milliseconds)
{
    std::lock_guard lock(m_mutex);
    RunUntil(NowLocked() + static_cast<std::uint64_t>(std::max(milliseconds, 0)));
}

std::uint64_t FakeFirewireKernel::NowMs() const
{
    std::lock_guard lock(m_mutex);
    return NowLocked();
}

std::uint64_t FakeFirewireKernel::NowLocked() const
{
    if (!m_options.realTime) {
        return m_skippedMs;
    }
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - m_started);
    return m_skippedMs + static_cast<std::uint64_t>(real.count());
}

// ohci: a bus reset stops the controller's requests until bus_reset_work has handled the
// self-IDs; it then calls fw_core_handle_bus_reset.
void FakeFirewireKernel::BeginReset(unsigned index)
{
    Card& card = *m_cards.at(index);
    if (m_options.resetWindowMs <= 0) {
        HandleReset(index);
        return;
    }
    card.windowEndsMs = NowLocked() + static_cast<std::uint64_t>(m_options.resetWindowMs);
}

// fw_core_handle_bus_reset: the new generation and topology, then fw_node_event for each node.
void FakeFirewireKernel::HandleReset(unsigned index)
{
    Card& card = *m_cards.at(index);
    const std::uint64_t now = NowLocked();
    card.windowEndsMs.reset();
    card.topology = card.bus->Topology();
    ++card.mapUpdates;
    card.lastResetMs = now;
    card.romRetries.clear();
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
    std::set<std::uint64_t> present;
    for (const FakeFirewireNode* node : nodes) {
        const std::uint64_t identity = IdentityOf(*node);
        present.insert(identity);
        auto running = std::find_if(m_files.begin(), m_files.end(), [&](const auto& file) {
            return file->card == index && file->identity == identity &&
                   file->state == DeviceFile::State::Running;
        });
        if (running != m_files.end()) {
            // FW_NODE_UPDATED, FW_NODE_INITIATED_RESET, FW_NODE_LINK_ON: the node ID and
            // generation at once, the event (and a ROM read) from the work queued.
            DeviceFile& file = **running;
            file.node = node->number;
            file.generation = card.topology.generation;
            file.romToRead = node->rom;
            file.speedToRead = node->speed;
            const int lag = file.isLocal ? m_options.localEventLagMs : m_options.remoteEventLagMs;
            const std::uint64_t due = now + static_cast<std::uint64_t>(std::max(lag, 0));
            file.eventDueMs = file.eventDueMs ? std::min(*file.eventDueMs, due) : due;
            continue;
        }
        const bool reading = std::any_of(m_romReads.begin(), m_romReads.end(), [&](const auto& r) {
            return r.card == index && r.identity == identity;
        });
        if (!reading) {
            // FW_NODE_CREATED: fw_device_init reads the ROM INITIAL_DELAY later.
            m_romReads.push_back(
                {index, identity, now + static_cast<std::uint64_t>(m_options.romReadDelayMs)});
        }
    }
    // FW_NODE_DESTROYED: running devices not on the bus any more are gone, and nodes whose ROM
    // was still to be read are given up.
    std::erase_if(m_romReads, [&](const RomRead& read) {
        return read.card == index && !present.contains(read.identity);
    });
    for (auto& file : m_files) {
        if (file->card == index && file->state == DeviceFile::State::Running &&
            !present.contains(file->identity)) {
            Depart(*file);
        }
    }
}

// fw_device_init once it has read the ROM: the gone device with the same bus information block
// and root directory header is revived (lookup_existing_device), else a new device gets a file.
void FakeFirewireKernel::ReadRomOfNode(const RomRead& read)
{
    Card& card = *m_cards.at(read.card);
    const auto node = std::find_if(card.topology.nodes.begin(), card.topology.nodes.end(),
                                   [&](const FakeFirewireNode& n) {
                                       return !n.rom.empty() && IdentityOf(n) == read.identity;
                                   });
    if (node == card.topology.nodes.end()) {
        return;
    }
    auto gone = std::find_if(m_files.begin(), m_files.end(), [&](const auto& file) {
        return file->card == read.card && file->identity == read.identity &&
               file->state == DeviceFile::State::Gone &&
               std::equal(
                   file->rom.begin(),
                   file->rom.begin() + std::min<std::size_t>(file->rom.size(), REVIVE_MATCH),
                   node->rom.begin(),
                   node->rom.begin() + std::min<std::size_t>(node->rom.size(), REVIVE_MATCH));
    });
    if (gone == m_files.end()) {
        NewFile(read.card, *node);
        return;
    }
    DeviceFile& file = **gone;
    file.state = DeviceFile::State::Running;
    file.node = node->number;
    file.generation = card.topology.generation;
    file.romToRead = file.rom;
    file.speedToRead = node->speed;  // old->max_speed = new->max_speed
    file.eventDueMs = NowLocked();   // fw_device_update, scheduled at once
}

// fw_device_init: a device file with the next minor, or the lowest free one.
FakeFirewireKernel::DeviceFile* FakeFirewireKernel::NewFile(unsigned index,
                                                            const FakeFirewireNode& node)
{
    const Card& card = *m_cards.at(index);
    auto created = std::make_unique<DeviceFile>();
    created->minor = m_options.lowestFreeMinors ? FreeMinor() : m_nextMinor;
    m_nextMinor = std::max(m_nextMinor, created->minor + 1);
    created->path = PATH_PREFIX + std::to_string(created->minor);
    created->card = index;
    created->identity = IdentityOf(node);
    created->isLocal = node.number == card.topology.localNode;
    created->node = node.number;
    created->generation = card.topology.generation;
    created->rom = node.rom;
    created->speed = node.speed;
    DeviceFile* file = created.get();
    m_files.push_back(std::move(created));
    return file;
}

unsigned FakeFirewireKernel::FreeMinor() const
{
    std::set<unsigned> used;
    for (const auto& file : m_files) {
        if (file->state != DeviceFile::State::ShutDown) {
            used.insert(file->minor);
        }
    }
    unsigned minor = 0;
    while (used.contains(minor)) {
        ++minor;
    }
    return minor;
}

// fw_node_event (FW_NODE_DESTROYED): gone now, shut down SHUTDOWN_DELAY later. The work that
// would have queued its event runs fw_device_shutdown instead.
void FakeFirewireKernel::Depart(DeviceFile& file)
{
    file.state = DeviceFile::State::Gone;
    file.eventDueMs.reset();
    if (m_options.departedLingerMs <= 0) {
        ShutDown(file);
        return;
    }
    file.shutdownDueMs = NowLocked() + static_cast<std::uint64_t>(m_options.departedLingerMs);
}

// fw_device_shutdown: fw_device_cdev_remove wakes the clients, whose poll then reports a hang-up
// and whose reads and ioctls fail with ENODEV; the device file goes and its minor is free.
void FakeFirewireKernel::ShutDown(DeviceFile& file)
{
    file.state = DeviceFile::State::ShutDown;
    file.eventDueMs.reset();
}

// fw_device_update (fw_device_cdev_update): a bus reset event to every client that has asked
// GET_INFO, filled as fill_bus_reset_event fills it now; read_config_rom's ROM and speed first.
void FakeFirewireKernel::QueueEventsOf(DeviceFile& file)
{
    file.eventDueMs.reset();
    file.rom = file.romToRead;
    file.speed = file.speedToRead;
    for (auto& [fd, open] : m_open) {
        if (open->file == &file && open->receivesResets) {
            QueueBusReset(*open);
        }
    }
}

std::optional<std::uint64_t> FakeFirewireKernel::NextDue() const
{
    std::optional<std::uint64_t> next;
    const auto consider = [&](std::uint64_t due) { next = next ? std::min(*next, due) : due; };
    for (const auto& card : m_cards) {
        if (card->present && card->windowEndsMs) {
            consider(*card->windowEndsMs);
        }
    }
    for (const RomRead& read : m_romReads) {
        consider(read.dueMs);
    }
    for (const auto& file : m_files) {
        if (file->eventDueMs) {
            consider(*file->eventDueMs);
        }
        if (file->state == DeviceFile::State::Gone) {
            consider(file->shutdownDueMs);
        }
    }
    return next;
}

void FakeFirewireKernel::RunDue(std::uint64_t now)
{
    for (unsigned index = 0; index < m_cards.size(); ++index) {
        Card& card = *m_cards[index];
        if (card.present && card.windowEndsMs && *card.windowEndsMs <= now) {
            HandleReset(index);
        }
    }
    std::vector<RomRead> due;
    std::erase_if(m_romReads, [&](const RomRead& read) {
        if (read.dueMs > now) {
            return false;
        }
        due.push_back(read);
        return true;
    });
    for (const RomRead& read : due) {
        ReadRomOfNode(read);
    }
    for (auto& file : m_files) {
        if (file->eventDueMs && *file->eventDueMs <= now) {
            QueueEventsOf(*file);
        }
        if (file->state == DeviceFile::State::Gone && file->shutdownDueMs <= now) {
            // fw_device_shutdown defers itself while the card's latest reset is recent.
            const Card& card = *m_cards[file->card];
            const auto linger = static_cast<std::uint64_t>(m_options.departedLingerMs);
            if (card.present && now < card.lastResetMs + linger) {
                file->shutdownDueMs = now + linger;
            } else {
                ShutDown(*file);
            }
        }
    }
}

void FakeFirewireKernel::RunUntil(std::uint64_t until)
{
    // Each step makes its items happen and schedules later ones only: bounded by what is due.
    for (unsigned step = 0; step < MAX_CLOCK_STEPS; ++step) {
        const auto next = NextDue();
        if (!next || *next > until) {
            break;
        }
        const std::uint64_t now = NowLocked();
        if (*next > now) {
            m_skippedMs += *next - now;
        }
        RunDue(std::max(*next, now));
    }
    const std::uint64_t now = NowLocked();
    if (until > now) {
        m_skippedMs += until - now;
    }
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
                NewFile(index, node);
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
            ShutDown(*file);  // a card being removed shuts its devices down at once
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
    event.generation = open.file->generation;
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
        if (file->state == DeviceFile::State::Running && file->card == card && file->node == node) {
            return file->path;
        }
    }
    return "";
}

std::string FakeFirewireKernel::PathOfDevice(unsigned card, std::uint64_t identity) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& file : m_files) {
        if (file->state != DeviceFile::State::ShutDown && file->card == card &&
            file->identity == identity) {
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

std::vector<std::string> FakeFirewireKernel::OpenedPathsSoFar() const
{
    std::lock_guard lock(m_mutex);
    return m_openedPaths;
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
        if (file->state != DeviceFile::State::ShutDown && file->path == path) {
            return file.get();
        }
    }
    return nullptr;
}

std::vector<FirewireDeviceFile> FakeFirewireKernel::ListDeviceFiles()
{
    std::lock_guard lock(m_mutex);
    RunUntil(NowLocked());
    RetryNodesWithoutFiles();
    std::vector<const DeviceFile*> present;
    for (const auto& file : m_files) {
        if (file->state != DeviceFile::State::ShutDown) {
            present.push_back(file.get());
        }
    }
    std::sort(present.begin(), present.end(),
              [](const DeviceFile* a, const DeviceFile* b) { return a->minor < b->minor; });
    std::vector<FirewireDeviceFile> listed;
    for (const DeviceFile* file : present) {
        NodeFileRole role = NodeFileRole::Unknown;
        if (m_tellRoles) {
            role = file->isLocal ? NodeFileRole::LocalNode : NodeFileRole::RemoteNode;
        }
        listed.push_back({file->path, role});
    }
    return listed;
}

int FakeFirewireKernel::Open(const char* path, int flags)
{
    std::lock_guard lock(m_mutex);
    m_openedPaths.emplace_back(path);
    if (auto error = m_openErrors.find(path); error != m_openErrors.end() && error->second != 0) {
        return -error->second;
    }
    RunUntil(NowLocked());
    // fw_device_op_open: a gone device's file still opens; a shut-down one is no longer there.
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
    RunUntil(NowLocked());
    // dispatch_ioctl refuses every ioctl once the device is shut down; a gone one still answers.
    if (open->file->state == DeviceFile::State::ShutDown) {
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
    open.clientVersion = info.version;
    info.version = m_options.abiVersion;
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
    if (transaction.generation != card.topology.generation || card.windowEndsMs) {
        // The controller sends nothing of a stale generation, nor anything while a reset's
        // self-IDs are not handled yet.
        answer.rcode = FAKE_RCODE_GENERATION;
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
                ShutDown(*file);
            }
        }
        return;
    }
    if (answer.nodeGone) {
        ShutDown(*open.file);
        return;
    }
    if (answer.resetFirst) {
        BeginReset(open.file->card);
        RunUntil(NowLocked());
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

// The response event as complete_transaction queues it: for a client of ABI 6 or more on a
// kernel that has it, RESPONSE2, whose payload follows its 32-byte header; else RESPONSE, whose
// data field (at offset 20) the payload fills from there on, a payload of up to 4 bytes repeated
// after the padded header.
void FakeFirewireKernel::QueueResponse(OpenFile& open, std::uint64_t closure,
                                       const FakeTransaction& transaction, const FakeAnswer& answer)
{
    const bool timeStamped = open.clientVersion >= FAKE_ABI_WITH_TIME_STAMPS &&
                             m_options.abiVersion >= FAKE_ABI_WITH_TIME_STAMPS;
    const std::size_t DATA_AT =
        timeStamped ? RESPONSE2_DATA : offsetof(fw_cdev_event_response, data);
    const std::size_t HEADER = timeStamped ? RESPONSE2_DATA : sizeof(fw_cdev_event_response);
    const bool carriesData = IsReadTcode(transaction.tcode) && answer.rcode == FAKE_RCODE_COMPLETE;
    const auto received = carriesData ? static_cast<std::uint32_t>(answer.data.size()) : 0u;
    const std::uint32_t length =
        answer.lengthField.value_or(std::min(transaction.length, received));
    const std::size_t copied =
        carriesData || answer.lengthField ? std::min<std::size_t>(length, answer.data.size()) : 0;
    std::vector<BYTE> event(HEADER + copied, 0);
    fw_cdev_event_response header{};
    header.closure = closure;
    header.type = timeStamped ? EVENT_RESPONSE2 : FW_CDEV_EVENT_RESPONSE;
    header.rcode = answer.rcode;
    header.length = length;
    std::memcpy(event.data(), &header, offsetof(fw_cdev_event_response, data));
    if (timeStamped) {
        const auto stamp = static_cast<std::uint32_t>(NowLocked());  // the cycle time, roughly
        std::memcpy(event.data() + RESPONSE2_REQUEST_TSTAMP, &stamp, sizeof stamp);
        std::memcpy(event.data() + RESPONSE2_REQUEST_TSTAMP + sizeof stamp, &stamp, sizeof stamp);
    }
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
    RunUntil(NowLocked());
    if (open->events.empty()) {
        // dequeue_event: ENODEV once shut down; otherwise the kernel waits for an event,
        // O_NONBLOCK or not.
        if (open->file->state == DeviceFile::State::ShutDown) {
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
    RunUntil(NowLocked());
    // A wait ends at the first thing due that makes the file ready, or when its time is up.
    const std::uint64_t end = NowLocked() + static_cast<std::uint64_t>(std::max(timeoutMs, 0));
    for (unsigned step = 0; Ready(*open, events) == 0 && step < MAX_CLOCK_STEPS; ++step) {
        const auto next = NextDue();
        if (!next || *next > end) {
            break;
        }
        RunUntil(*next);
    }
    const int ready = Ready(*open, events);
    if (ready == 0) {
        RunUntil(end);
    }
    return ready;
}

// fw_device_op_poll: hung up once the device is shut down, readable while events are queued.
int FakeFirewireKernel::Ready(const OpenFile& open, short events) const
{
    int ready = 0;
    if (open.file->state == DeviceFile::State::ShutDown) {
        ready |= POLLHUP | POLLERR;
    }
    if (!open.events.empty()) {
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
