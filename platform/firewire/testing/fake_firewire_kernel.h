// A fake of the kernel's FireWire device files, written from what linux/firewire-cdev.h
// documents: each card's nodes have device files /dev/fw<n> (the local node first); GET_INFO
// answers the card index, a copy of the configuration ROM (at most rom_length bytes, and
// rom_length set to the whole ROM's length) and the bus reset state, and starts bus reset
// events; SEND_REQUEST checks what the kernel checks and queues a response event, read back
// one per read(2), with poll(2) reporting it; a bus reset renumbers nodes and queues events; an
// unplugged card's files hang up and fail with ENODEV. The topology map of the local node's CSR
// space is served as the kernel's core serves it, with its own update count.
//
// Behind each card sits a FakeFirewireBus: scripted in memory for request-level tests
// (scripted_firewire_bus.h), or the real simulator over its socket (simulated_firewire_bus.h).
// Installed as the kernel backend's calls (ScopedFakeFirewireKernel), it is what the backend
// talks to in tests; the preload library serves a program's /dev/fw* calls from it.
#pragma once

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
    FakeFirewireKernel();
    ~FakeFirewireKernel() override;
    FakeFirewireKernel(const FakeFirewireKernel&) = delete;
    FakeFirewireKernel& operator=(const FakeFirewireKernel&) = delete;

    // Adds a card with its bus (which must outlive the kernel) and gives its index. Its nodes'
    // files are numbered after every file so far, the local node's first.
    unsigned AddCard(FakeFirewireBus& bus);
    // A bus reset: the topology is read anew; nodes keep their files by identity, new nodes
    // get new files, the files of nodes gone hang up; every open file that has asked GET_INFO
    // receives a bus reset event.
    void BusReset(unsigned card);
    // The card goes away: all its files hang up.
    void UnplugCard(unsigned card);

    // Opens of the path fail with this errno value (0: they succeed again). The file stays
    // listed: ENOENT is a file that vanished between the listing and the open.
    void FailOpens(const std::string& path, int error);
    // Whether ListDeviceFiles says which files are local nodes (sysfs of newer kernels).
    void TellRoles(bool tell);

    // The device file of a card's node now, or "" when it has none.
    std::string PathOfNode(unsigned card, std::uint8_t node) const;
    // The topology map's own update count (not the bus generation).
    std::uint32_t MapUpdateCount(unsigned card) const;

    std::vector<FakeSentRequest> SentRequests() const;
    void ClearSentRequests();
    // Whether SentRequests keeps every request (it does unless told otherwise); off for a long
    // session, whose memory must tell the updater's own use.
    void KeepSentRequests(bool keep);
    std::size_t OpenFileCount() const;
    std::vector<int> OpenFlagsSoFar() const;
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

    void ResetLocked(unsigned card, bool queueEvents);
    DeviceFile* FileFor(unsigned card, const FakeFirewireNode& node);
    void RetryNodesWithoutFiles();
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
    std::vector<std::unique_ptr<Card>> m_cards;
    std::vector<std::unique_ptr<DeviceFile>> m_files;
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
