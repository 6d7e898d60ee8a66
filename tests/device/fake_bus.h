// A small model of an IEEE 1394 bus behind the in-process fake driver, for tests of the system
// above the transport: one FakeBus is one host adapter (a registered fake driver interface)
// with its local node and any number of FakeNodes, each a sparse 48-bit memory that answers
// the asynchronous reads and writes addressed to it. Every transaction a node receives is
// logged, in bus byte order, so tests can assert the bytes that reached the device. The
// adapter's own answers (self-IDs, topology map, local node) are those of
// tests/bus/adapter_answers.h, which tests/bus/scripted_bus.h gives too; its bus is always a
// well-formed one, whose nodes may come and go while a worker thread talks to them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/testing/fake_driver.h"
#include "platform/win32/win_types.h"

namespace fake {

// A 48-bit bus address.
using BusAddress = ULONGLONG;
constexpr BusAddress Addr(WORD adrHi, DWORD adrLo)
{
    return (static_cast<BusAddress>(adrHi) << 32) | adrLo;
}
constexpr BusAddress Csr(DWORD adrLo) { return Addr(0xFFFF, adrLo); }

// One transaction as a node received it.
struct BusOp {
    enum Kind { Read, Write };
    Kind kind = Read;
    BusAddress address = 0;
    std::vector<BYTE> data;  // written bytes, or the bytes a successful read returned
    DWORD length = 0;        // bytes asked for or written
    DWORD status = 0;        // 0, or the failure the node answered with

    // "R FFFF.E0100004 4", "W FFFF.E010002C 65636964 00000000", a failure ends in " !121".
    std::string ToString() const;
};

// Sparse memory of bytes; bytes never written read as zero. A quadlet at an address is the
// byte there as its most significant byte and the next three below it, as on the bus.
class SparseMemory {
public:
    BYTE Byte(BusAddress address) const;
    void SetByte(BusAddress address, BYTE value);
    DWORD Quadlet(BusAddress address) const;
    void SetQuadlet(BusAddress address, DWORD value);
    void SetQuadlets(BusAddress address, const std::vector<DWORD>& values);
    void Write(BusAddress address, const BYTE* bytes, std::size_t count);
    void Read(BusAddress address, BYTE* bytes, std::size_t count) const;

private:
    std::map<BusAddress, BYTE> m_bytes;
};

constexpr unsigned ALWAYS = 0;  // a fault's count that never runs out

// A node of the bus: its self-ID and its memory. Requests to it are served one at a time
// under the node's lock, which every accessor takes too, so a test may look at a node while
// another thread talks to it. Derived models react to reads and writes through two hooks.
class FakeNode {
public:
    explicit FakeNode(WORD nodeNumber);
    virtual ~FakeNode() = default;
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    WORD Number() const { return m_number; }
    // The memory itself: for setting a node up before requests run.
    SparseMemory& Memory() { return m_memory; }
    const SparseMemory& Memory() const { return m_memory; }
    // One quadlet or byte, under the lock.
    DWORD Quadlet(BusAddress address) const;
    void SetQuadlet(BusAddress address, DWORD value);
    BYTE Byte(BusAddress address) const;

    // The self-ID's link-active bit; a node whose link is inactive is sent no request.
    void SetLinkActive(bool active) { m_linkActive = active; }
    bool LinkActive() const { return m_linkActive; }
    // A node that does not answer: every request fails with ERROR_SEM_TIMEOUT.
    void SetResponding(bool responding) { m_responding = responding; }

    // Requests at this exact address fail with status: the first `skip` matching requests
    // succeed, then `times` of them fail (ALWAYS: every one after the skipped).
    void FailReads(BusAddress address, DWORD status, unsigned skip = 0, unsigned times = ALWAYS);
    void FailWrites(BusAddress address, DWORD status, unsigned skip = 0, unsigned times = ALWAYS);
    // Writes at this address are acknowledged and not stored.
    void IgnoreWrites(BusAddress address);
    // Writes at this exact address take effect but answer status, as when their acknowledgement
    // is lost; skip and times as for FailWrites.
    void LoseAcks(BusAddress address, DWORD status, unsigned skip = 0, unsigned times = ALWAYS);

    // Every transaction so far, in order; failed ones included.
    std::vector<BusOp> Ops() const;
    std::vector<std::string> OpStrings() const;
    void ClearOps();

    // Called by the bus for a request to this node; returns 0 or the failure status.
    DWORD Serve(BusOp::Kind kind, BusAddress address, BYTE* data, DWORD length);

protected:
    std::unique_lock<std::recursive_mutex> Guard() const
    {
        return std::unique_lock<std::recursive_mutex>(m_mutex);
    }

    // Before a successful read is answered from memory, and after a write has been stored.
    virtual void BeforeRead(BusAddress, DWORD) {}
    virtual void AfterWrite(BusAddress, DWORD) {}

private:
    struct Fault {
        BusOp::Kind kind;
        BusAddress address;
        DWORD status;
        unsigned skip;
        unsigned times;
        unsigned seen = 0;
        bool carriedOut = false;  // a lost acknowledgement
    };
    const Fault* FaultFor(BusOp::Kind kind, BusAddress address);

    mutable std::recursive_mutex m_mutex;
    WORD m_number;
    std::atomic<bool> m_linkActive{true};
    std::atomic<bool> m_responding{true};
    SparseMemory m_memory;
    std::vector<Fault> m_faults;
    std::vector<BusAddress> m_ignoredWrites;
    std::vector<BusOp> m_ops;
};

// One host adapter and its bus, registered as an interface of the bus driver's class. The
// topology map lists the local node and the attached nodes in node-number order.
class FakeBus {
public:
    // The first bus interface class by default, so the enumeration finds it.
    explicit FakeBus(WORD localNodeNumber = 0, DWORD generation = 1);
    FakeBus(const GUID& interfaceClass, WORD localNodeNumber, DWORD generation);
    ~FakeBus();
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    // The node stays owned by the caller and must outlive its attachment.
    void Attach(FakeNode& node);
    void Detach(FakeNode& node);
    void SetGeneration(DWORD generation);
    void SetLocalUniqueId(ULONGLONG id);
    WORD LocalNodeNumber() const { return m_localNode; }

    platform::testing::FakeDriver& Driver() { return m_driver; }
    // Handles on this adapter that are open now, and opens that ever succeeded.
    unsigned OpenHandles() const { return m_driver.OpenHandleCount(); }
    unsigned TotalOpens() const { return m_driver.TotalOpenCount(); }

private:
    DWORD Handle(DWORD code, std::vector<BYTE>& buffer);
    DWORD HandleAsync(BusOp::Kind kind, std::vector<BYTE>& buffer);
    DWORD HandleLocalRequest(std::vector<BYTE>& buffer);
    void FillTopologyMap(std::vector<BYTE>& buffer) const;

    mutable std::mutex m_mutex;  // guards the node list and the generation
    WORD m_localNode;
    DWORD m_generation;
    ULONGLONG m_localUniqueId = 0x0011220000000001ull;
    std::map<WORD, FakeNode*> m_nodes;
    platform::testing::FakeDriver m_driver;
};

}  // namespace fake
