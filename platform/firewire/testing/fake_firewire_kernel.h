// A fake of the kernel's FireWire device files, written from what linux/firewire-cdev.h
// documents and from the kernel's FireWire core (drivers/firewire): each card's nodes have device
// files /dev/fw<n> (the local node first); GET_INFO answers the card index, a copy of the
// configuration ROM (at most rom_length bytes, and rom_length set to the whole ROM's length) and
// the bus reset state, and starts bus reset events; SEND_REQUEST checks what the kernel checks
// and queues a response event, read back one per read(2), with poll(2) reporting it; a bus reset
// renumbers nodes and queues events; an unplugged card's files hang up and fail with ENODEV. The
// topology map of the local node's CSR space is served as the kernel's core serves it, with its
// own update count.
//
// By default every bus reset is handled at once, every event is queued at once and a device
// that leaves is shut down at once. FakeKernelOptions make the fake as late as a real kernel:
// events that come after the new node IDs are in force, departed devices whose files linger and
// may be revived, new files that take the lowest free minor, a reset window in which every
// request is refused. The fake has a clock of its own for them, which poll(2)'s waits move on
// (a poll that would wait returns at once, with the clock where the wait would have ended), as
// does AdvanceTime; with realTime it also follows the real clock.
//
// Behind each card sits a FakeFirewireBus: scripted in memory for request-level tests
// (scripted_firewire_bus.h), or the real simulator over its socket (simulated_firewire_bus.h).
// Installed as the kernel backend's calls (ScopedFakeFirewireKernel), it is what the backend
// talks to in tests; the preload library serves a program's /dev/fw* calls from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/firewire/firewire_calls.h"
#include "platform/win32/win_types.h"

namespace platform::testing {

// Response codes and speed codes, as linux/firewire-constants.h numbers them.
constexpr std::uint32_t FAKE_RCODE_COMPLETE = 0x0;
constexpr std::uint32_t FAKE_RCODE_GENERATION = 0x13;
constexpr int FAKE_SPEED_S100 = 0;
constexpr int FAKE_SPEED_S400 = 2;
// The ABI version from which the kernel sends responses with time stamps (RESPONSE2) to a client
// that asks for it (FW_CDEV_VERSION_EVENT_ASYNC_TSTAMP of the kernel's core-cdev.c, Linux 6.5).
constexpr std::uint32_t FAKE_ABI_WITH_TIME_STAMPS = 6;

// How late, and how lasting, the fake kernel is; all off (0) by default. Each follows the named
// function of the kernel's FireWire core.
struct FakeKernelOptions {
    // fw_node_event gives every device its new node ID and generation at once, so that
    // SEND_REQUEST and GET_INFO follow the bus reset at once; its files' bus reset events come
    // from work it queues: fw_device_update soon for the local node and nodes that only moved,
    // fw_device_refresh after INITIAL_DELAY (500 ms) and a re-read of the ROM for a node that
    // initiated the reset or came back. A ROM or speed that changed (read_config_rom sets
    // max_speed) is in force from that event on. Milliseconds after the reset, for the card's
    // local node's file and for the other nodes' files; later resets do not put it off.
    int localEventLagMs = 0;
    int remoteEventLagMs = 0;
    // fw_node_event (FW_NODE_DESTROYED) marks a departed device gone and schedules
    // fw_device_shutdown SHUTDOWN_DELAY (2 s) later, which defers itself by as much again while
    // the card's latest bus reset is less than that ago. Until then its file opens, answers
    // GET_INFO with the generation and node ID it last held, and sends requests to that node ID;
    // then the file hangs up and its minor is free. 0: shut down at once.
    int departedLingerMs = 0;
    // fw_node_event (FW_NODE_CREATED) schedules fw_device_init INITIAL_DELAY after the reset: a
    // new node gets its file only then, once its ROM was read; a node that comes back while its
    // gone device lingers, with the same bus information block and root directory header, is
    // given that device and file back instead (lookup_existing_device), with the speed found
    // now, and its file's clients receive a bus reset event. 0: at once.
    int romReadDelayMs = 0;
    // fw_device_init takes the lowest minor free (idr_alloc from 0), so a new device may get the
    // file name a shut-down device had. false: numbers are never used twice.
    bool lowestFreeMinors = false;
    // The OHCI driver refuses every request with RCODE_GENERATION from the bus reset until it has
    // handled the self-IDs (at_context_queue_packet while IntEvent.busReset is set, and
    // ohci->generation is -1 in bus_reset_work); only then does fw_core_handle_bus_reset set the
    // new generation. 0: a reset is handled at once.
    int resetWindowMs = 0;
    // What ioctl_get_info answers as the kernel's ABI version; complete_transaction queues
    // RESPONSE2 events to clients that asked for FAKE_ABI_WITH_TIME_STAMPS or more from a kernel
    // that has it, RESPONSE events to others.
    std::uint32_t abiVersion = FAKE_ABI_WITH_TIME_STAMPS;
    // The fake's clock also runs with the real one, for a program that runs in real time.
    bool realTime = false;
};

// The kernel's own delays (core-device.c: INITIAL_DELAY 500 ms, SHUTDOWN_DELAY 2 s), with what
// a machine adds to them: the workqueue's few milliseconds before the local node's event, a ROM
// re-read of about 100 ms, and the OHCI driver's self-ID handling.
FakeKernelOptions FakeKernelAsLateAsLinux();

// One node of a card's bus after a bus reset.
struct FakeFirewireNode {
    std::uint8_t number = 0;
    // Its configuration ROM as the kernel read it, host-order quadlets. Empty: the node has no
    // device file (link off, ROM not readable, still booting).
    std::vector<std::uint32_t> rom;
    int speed = FAKE_SPEED_S400;  // what GET_SPEED answers on its file
    std::uint64_t identity = 0;   // the device across bus resets; 0: its EUI-64 from the ROM
};

// A card's bus as its latest bus reset left it.
struct FakeBusTopology {
    std::uint32_t generation = 1;
    std::uint8_t localNode = 0;
    std::uint16_t nodeCount = 0;
    std::vector<std::uint32_t> selfIds;  // host order
    std::vector<FakeFirewireNode> nodes;
};

// One transaction as it reaches the bus.
struct FakeTransaction {
    std::uint8_t node = 0;
    std::uint32_t tcode = 0;
    std::uint64_t offset = 0;
    std::uint32_t generation = 0;
    std::uint32_t length = 0;
    std::vector<BYTE> data;  // a write's payload, bus order
    bool operator==(const FakeTransaction&) const = default;
};

// How the bus ends a transaction, and what else reaches the file meanwhile.
struct FakeAnswer {
    std::uint32_t rcode = FAKE_RCODE_COMPLETE;
    std::vector<BYTE> data;  // a read's payload; the kernel passes on at most the length asked
    // The response event's length field in place of the kernel's (bad input from the bus).
    std::optional<std::uint32_t> lengthField;
    bool resetFirst = false;  // the bus resets (topology read anew) before the response
    bool noResponse = false;  // no response event arrives
    bool cardGone = false;    // the card goes away: its files hang up, no response arrives
    bool nodeGone = false;    // the node goes away: its file hangs up, no response arrives
    // Events queued before the response, as read(2) returns them; with stampClosure, the
    // request's closure overwrites the first 8 bytes of each that has them.
    std::vector<std::vector<BYTE>> eventsBefore;
    bool stampClosure = false;
};

class FakeFirewireBus {
public:
    virtual ~FakeFirewireBus() = default;
    // Asked when the card is added and at every bus reset.
    virtual FakeBusTopology Topology() = 0;
    // Every transaction of the current generation, except reads of the local topology map.
    virtual FakeAnswer Transact(const FakeTransaction& transaction) = 0;
    // The kernel reads the ROM of a node without a device file again later (a node still
    // booting gets its file then): the ROM now, or nothing.
    virtual std::vector<std::uint32_t> RomOnRetry(std::uint8_t /*node*/) { return {}; }
};

// The arguments of one SEND_REQUEST, as the kernel received them.
struct FakeSentRequest {
    std::string path;
    std::uint32_t tcode = 0;
    std::uint32_t length = 0;
    std::uint64_t offset = 0;
    std::uint64_t closure = 0;
    std::uint32_t generation = 0;
    std::vector<BYTE> data;  // what the data pointer held, for writes
    bool operator==(const FakeSentRequest&) const = default;
};

class FakeFirewireKernel : public FirewireCalls {
public:
    explicit FakeFirewireKernel(FakeKernelOptions options = {});
    ~FakeFirewireKernel() override;
    FakeFirewireKernel(const FakeFirewireKernel&) = delete;
    FakeFirewireKernel& operator=(const FakeFirewireKernel&) = delete;

    // Adds a card with its bus (which must outlive the kernel) and gives its index. Its nodes'
    // files are numbered after every file so far, the local node's first.
    unsigned AddCard(FakeFirewireBus& bus);
    // A bus reset: the topology is read anew; nodes keep their files by identity, new nodes
    // get new files, the files of nodes gone hang up; every open file that has asked GET_INFO
    // receives a bus reset event. With options, each of these when the kernel does it.
    void BusReset(unsigned card);
    // Moves the fake's clock on: what falls due meanwhile happens, in order.
    void AdvanceTime(int milliseconds);
    std::uint64_t NowMs() const;
    // The card goes away: all its files hang up.
    void UnplugCard(unsigned card);

    // Opens of the path fail with this errno value (0: they succeed again). The file stays
    // listed: ENOENT is a file that vanished between the listing and the open.
    void FailOpens(const std::string& path, int error);
    // Whether ListDeviceFiles says which files are local nodes (sysfs of newer kernels).
    void TellRoles(bool tell);

    // The device file of a card's node now, or "" when it has none.
    std::string PathOfNode(unsigned card, std::uint8_t node) const;
    // The device file of a device (by identity, as FakeFirewireNode has it), gone or not, until
    // it is shut down; "" when it has none.
    std::string PathOfDevice(unsigned card, std::uint64_t identity) const;
    // The topology map's own update count (not the bus generation).
    std::uint32_t MapUpdateCount(unsigned card) const;

    std::vector<FakeSentRequest> SentRequests() const;
    void ClearSentRequests();
    // Whether SentRequests keeps every request (it does unless told otherwise); off for a long
    // session, whose memory must tell the updater's own use.
    void KeepSentRequests(bool keep);
    std::size_t OpenFileCount() const;
    std::vector<int> OpenFlagsSoFar() const;
    // Every open(2) of a device file so far, whether it succeeded or not.
    std::vector<std::string> OpenedPathsSoFar() const;
    // Reads of an empty queue: the kernel would block in them.
    unsigned BlockingReads() const;
    // The longest poll time-out asked for; -1 when some poll would have waited forever.
    int LongestPollTimeout() const;

    // Descriptors come from a counter unless a source is set; the preload library takes them
    // from real descriptors, so that they never clash with the program's own.
    void SetDescriptorSource(std::function<int(int flags)> take, std::function<void(int)> give);
    bool IsFakeDescriptor(int fd) const;
    bool IsFakePath(const char* path) const;

    // FirewireCalls
    std::vector<FirewireDeviceFile> ListDeviceFiles() override;
    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* argument) override;
    long Read(int fd, void* buffer, std::size_t size) override;
    int Poll(int fd, short events, int timeoutMs) override;

private:
    struct Card;
    struct DeviceFile;
    struct OpenFile;
    struct RomRead;

    void BeginReset(unsigned card);
    void HandleReset(unsigned card);
    void ReadRomOfNode(const RomRead& read);
    DeviceFile* NewFile(unsigned card, const FakeFirewireNode& node);
    unsigned FreeMinor() const;
    void Depart(DeviceFile& file);
    void ShutDown(DeviceFile& file);
    void QueueEventsOf(DeviceFile& file);
    void RetryNodesWithoutFiles();
    // The clock: what is due up to `until` happens, in order; then the clock stands there.
    std::uint64_t NowLocked() const;
    void RunUntil(std::uint64_t until);
    std::optional<std::uint64_t> NextDue() const;
    void RunDue(std::uint64_t now);
    int Ready(const OpenFile& open, short events) const;
    void QueueBusReset(OpenFile& open);
    int GetInfo(OpenFile& open, void* argument);
    int SendRequest(OpenFile& open, void* argument);
    void Answer(OpenFile& open, const FakeTransaction& transaction, std::uint64_t closure);
    FakeAnswer AnswerTopologyMap(const Card& card, const FakeTransaction& transaction) const;
    void QueueResponse(OpenFile& open, std::uint64_t closure, const FakeTransaction& transaction,
                       const FakeAnswer& answer);
    OpenFile* Find(int fd);
    DeviceFile* FindPath(const std::string& path);

    mutable std::mutex m_mutex;
    const FakeKernelOptions m_options;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::uint64_t m_skippedMs = 0;  // how far the clock is ahead of the real one
    std::vector<std::unique_ptr<Card>> m_cards;
    std::vector<std::unique_ptr<DeviceFile>> m_files;
    std::vector<RomRead> m_romReads;  // nodes whose ROM the kernel reads later
    std::map<int, std::unique_ptr<OpenFile>> m_open;
    std::map<std::string, int> m_openErrors;
    bool m_tellRoles = true;
    unsigned m_nextMinor = 0;
    int m_nextFd = 1000;
    std::function<int(int)> m_takeDescriptor;
    std::function<void(int)> m_giveDescriptor;
    std::vector<FakeSentRequest> m_sent;
    bool m_keepSent = true;
    std::vector<int> m_openFlags;
    std::vector<std::string> m_openedPaths;
    unsigned m_blockingReads = 0;
    int m_longestPoll = 0;
};

// The fake kernel installed as the kernel backend's calls for the life of the object.
class ScopedFakeFirewireKernel {
public:
    explicit ScopedFakeFirewireKernel(FakeFirewireKernel& kernel);
    ~ScopedFakeFirewireKernel();
    ScopedFakeFirewireKernel(const ScopedFakeFirewireKernel&) = delete;
    ScopedFakeFirewireKernel& operator=(const ScopedFakeFirewireKernel&) = delete;
};

// The self-ID packet 0 of a node, IEEE 1394: link-active bit, gap count 63, speed, contender.
std::uint32_t FakeSelfId(std::uint8_t number, bool linkActive, int speed);

}  // namespace platform::testing
