// The fake bus: the bus driver's four requests answered from a topology map built from the
// attached nodes, and asynchronous reads and writes handed to the addressed node.
#include "tests/device/fake_bus.h"

#include <algorithm>
#include <cstdio>

#include "bus/bus_requests.h"
#include "bus/byte_fields.h"
#include "bus/node_enumeration.h"
#include "tests/bus/adapter_answers.h"

namespace fake {

namespace {

// Puts a space before the first byte and then before each fourth one after it, so a result with
// bytes starts with a space and can be appended straight after the address. Bytes 65 63 69 64 00
// give " 65636964 00"; no bytes give an empty string.
std::string HexGroups(const std::vector<BYTE>& bytes)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 4 == 0) {
            text += ' ';
        }
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

}  // namespace

// --- BusOp ------------------------------------------------------------------------------------

std::string BusOp::ToString() const
{
    // Both address halves print at most eight digits, so even an address wider than 48 bits fits
    // with its letter, spaces, dot and terminator.
    char head[40];
    std::snprintf(head, sizeof head, "%c %04X.%08X", kind == Read ? 'R' : 'W',
                  static_cast<unsigned>(address >> 32), static_cast<unsigned>(address));
    std::string text = head;
    // A read shows the length asked for, not the bytes it returned; those are only in data.
    if (kind == Read) {
        text += ' ' + std::to_string(length);
    } else {
        text += HexGroups(data);
    }
    if (status != 0) {
        text += " !" + std::to_string(status);
    }
    return text;
}

// --- SparseMemory -----------------------------------------------------------------------------

BYTE SparseMemory::Byte(BusAddress address) const
{
    // find instead of operator[], which would insert an entry for each address looked at and could
    // not be used in a const method.
    auto it = m_bytes.find(address);
    return it == m_bytes.end() ? 0 : it->second;
}

void SparseMemory::SetByte(BusAddress address, BYTE value) { m_bytes[address] = value; }

DWORD SparseMemory::Quadlet(BusAddress address) const
{
    // Goes byte by byte through Read, so the address need not be aligned and unwritten bytes count
    // as zero: 12 34 followed by nothing reads as 0x12340000.
    BYTE bytes[4];
    Read(address, bytes, 4);
    return LoadQuadlet(bytes);
}

void SparseMemory::SetQuadlet(BusAddress address, DWORD value)
{
    BYTE bytes[4];
    StoreQuadlet(bytes, value);
    Write(address, bytes, 4);
}

void SparseMemory::SetQuadlets(BusAddress address, const std::vector<DWORD>& values)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        SetQuadlet(address + 4 * i, values[i]);
    }
}

void SparseMemory::Write(BusAddress address, const BYTE* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        m_bytes[address + i] = bytes[i];
    }
}

void SparseMemory::Read(BusAddress address, BYTE* bytes, std::size_t count) const
{
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = Byte(address + i);
    }
}

// --- FakeNode ---------------------------------------------------------------------------------

FakeNode::FakeNode(WORD nodeNumber) : m_number(nodeNumber) {}

DWORD FakeNode::Quadlet(BusAddress address) const
{
    auto guard = Guard();
    return m_memory.Quadlet(address);
}

void FakeNode::SetQuadlet(BusAddress address, DWORD value)
{
    auto guard = Guard();
    m_memory.SetQuadlet(address, value);
}

BYTE FakeNode::Byte(BusAddress address) const
{
    auto guard = Guard();
    return m_memory.Byte(address);
}

void FakeNode::FailReads(BusAddress address, DWORD status, unsigned skip, unsigned times)
{
    auto guard = Guard();
    m_faults.push_back({BusOp::Read, address, status, skip, times});
}

void FakeNode::FailWrites(BusAddress address, DWORD status, unsigned skip, unsigned times)
{
    auto guard = Guard();
    m_faults.push_back({BusOp::Write, address, status, skip, times});
}

void FakeNode::LoseAcks(BusAddress address, DWORD status, unsigned skip, unsigned times)
{
    auto guard = Guard();
    m_faults.push_back({BusOp::Write, address, status, skip, times, 0, true});
}

void FakeNode::IgnoreWrites(BusAddress address)
{
    auto guard = Guard();
    m_ignoredWrites.push_back(address);
}

std::vector<BusOp> FakeNode::Ops() const
{
    auto guard = Guard();
    return m_ops;
}

std::vector<std::string> FakeNode::OpStrings() const
{
    auto guard = Guard();
    std::vector<std::string> strings;
    for (const BusOp& op : m_ops) {
        strings.push_back(op.ToString());
    }
    return strings;
}

void FakeNode::ClearOps()
{
    auto guard = Guard();
    m_ops.clear();
}

// Finds the fault to apply and advances its counter, so it must run once per request. With skip 1
// and times 2, the first matching request passes, the second and third fail, and the fourth
// passes. The pointer leads into m_faults and lasts only until that vector changes, so Serve
// finishes with it before calling a hook.
const FakeNode::Fault* FakeNode::FaultFor(BusOp::Kind kind, BusAddress address)
{
    for (Fault& fault : m_faults) {
        if (fault.kind != kind || fault.address != address) {
            continue;
        }
        // Counts the requests that get as far as this fault. An earlier fault that applies ends
        // the loop, so a later one for the same address does not see that request.
        const unsigned index = fault.seen++;
        if (index >= fault.skip && (fault.times == ALWAYS || index - fault.skip < fault.times)) {
            return &fault;
        }
    }
    return nullptr;
}

DWORD FakeNode::Serve(BusOp::Kind kind, BusAddress address, BYTE* data, DWORD length)
{
    // Held across the hooks too. The mutex is recursive, so a hook may call the locking accessors
    // of its own node.
    auto guard = Guard();
    BusOp op{kind, address, {}, length, 0};
    if (kind == BusOp::Write) {
        op.data.assign(data, data + length);
    }
    // A node that does not respond consults no fault, so skip and times are not used up meanwhile.
    const Fault* fault = m_responding ? FaultFor(kind, address) : nullptr;
    op.status = !m_responding ? ERROR_SEM_TIMEOUT : fault != nullptr ? fault->status : 0;
    if (op.status == 0 || (fault != nullptr && fault->carriedOut)) {
        // The hook runs before the copy, so what it changes in memory is already in this read's
        // answer.
        if (kind == BusOp::Read) {
            BeforeRead(address, length);
            m_memory.Read(address, data, length);
            op.data.assign(data, data + length);
        } else if (std::find(m_ignoredWrites.begin(), m_ignoredWrites.end(), address) ==
                   m_ignoredWrites.end()) {
            // Ignored writes are matched by their start address only: a longer write that begins
            // lower and covers an ignored address is stored. An ignored write calls no hook and
            // still answers 0.
            m_memory.Write(address, data, length);
            AfterWrite(address, length);
        }
    }
    // Logged after the hook, so a hook that looks at Ops does not find the current request there
    // yet.
    m_ops.push_back(std::move(op));
    return m_ops.back().status;
}

// --- FakeBus ----------------------------------------------------------------------------------

FakeBus::FakeBus(WORD localNodeNumber, DWORD generation)
    : FakeBus(GUID_BUS_INTERFACE, localNodeNumber, generation)
{}

// The handler captures this, which is one reason the class cannot be copied. m_driver is the last
// member declared: the node map, mutex and generation exist before it can call Handle, and it is
// destroyed before them.
FakeBus::FakeBus(const GUID& interfaceClass, WORD localNodeNumber, DWORD generation)
    : m_localNode(localNodeNumber),
      m_generation(generation),
      m_driver(interfaceClass,
               [this](DWORD code, std::vector<BYTE>& buffer) { return Handle(code, buffer); })
{}

FakeBus::~FakeBus() = default;

void FakeBus::Attach(FakeNode& node)
{
    std::lock_guard lock(m_mutex);
    // A node attached under a number already in use replaces the earlier one.
    m_nodes[node.Number()] = &node;
}

void FakeBus::Detach(FakeNode& node)
{
    std::lock_guard lock(m_mutex);
    m_nodes.erase(node.Number());
}

void FakeBus::SetGeneration(DWORD generation)
{
    std::lock_guard lock(m_mutex);
    // Shows up in the next topology map that is read; nothing is signalled here.
    m_generation = generation;
}

void FakeBus::SetLocalUniqueId(ULONGLONG id)
{
    std::lock_guard lock(m_mutex);
    m_localUniqueId = id;
}

// The driver's callback for each request. The buffer is both input and output: answers are written
// into it in place, and the result is a Win32 error code.
DWORD FakeBus::Handle(DWORD code, std::vector<BYTE>& buffer)
{
    switch (code) {
    case IOCTL_BUS_ASYNC_READ: return HandleAsync(BusOp::Read, buffer);
    case IOCTL_BUS_ASYNC_WRITE: return HandleAsync(BusOp::Write, buffer);
    case IOCTL_BUS_LOCAL_REQUEST: return HandleLocalRequest(buffer);
    case IOCTL_BUS_GET_LOCAL_NODE_ID:
        if (buffer.size() != LOCAL_NODE_ID_SIZE) {
            return ERROR_INVALID_PARAMETER;
        }
        test::PutLocalNodeId(buffer, m_localNode);
        return ERROR_SUCCESS;
    default: return ERROR_NOT_SUPPORTED;
    }
}

DWORD FakeBus::HandleAsync(BusOp::Kind kind, std::vector<BYTE>& buffer)
{
    // Checked first, because the length field read below lies inside this fixed part.
    if (buffer.size() < AsyncRequest::OVERHEAD) {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD length = LoadLe32(&buffer[AsyncRequest::LENGTH]);
    // Summed as size_t, so that in a 64-bit build a length of 0xFFFFFFFF cannot wrap round to a
    // small size.
    if (buffer.size() != static_cast<std::size_t>(length) + AsyncRequest::OVERHEAD) {
        return ERROR_INVALID_PARAMETER;
    }
    const test::AsyncTarget target = test::TargetOf(buffer);
    const BusAddress address = Addr(target.adrHi, target.adrLo);
    FakeNode* node = nullptr;
    {
        // Released before Serve, so a node's hook may call Attach or SetGeneration without locking
        // this non-recursive mutex twice. The node is then used without the lock and has to
        // outlive a request in progress, even once detached.
        std::lock_guard lock(m_mutex);
        auto it = m_nodes.find(target.node);
        if (it != m_nodes.end()) {
            node = it->second;
        }
    }
    // The local node's number also ends here unless a FakeNode is attached under it.
    if (node == nullptr || !node->LinkActive()) {
        return ERROR_SEM_TIMEOUT;  // nobody acknowledges
    }
    return node->Serve(kind, address, &buffer[AsyncRequest::PAYLOAD], length);
}

DWORD FakeBus::HandleLocalRequest(std::vector<BYTE>& buffer)
{
    if (buffer.size() < LocalRequest::HEADER_SIZE) {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD subcommand = LoadLe32(&buffer[LocalRequest::SUBCOMMAND]);
    // Subcommand and buffer size must both match; a known subcommand with another size falls
    // through to ERROR_INVALID_PARAMETER.
    if (subcommand == LOCAL_REQ_UNIQUE_ID && buffer.size() == LocalRequest::UNIQUE_ID_SIZE) {
        std::lock_guard lock(m_mutex);
        test::PutLocalUniqueId(buffer, m_localUniqueId);
        return ERROR_SUCCESS;
    }
    if (subcommand == LOCAL_REQ_READ_CSR && buffer.size() == TOPOLOGY_MAP_BUFFER_SIZE) {
        FillTopologyMap(buffer);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

void FakeBus::FillTopologyMap(std::vector<BYTE>& buffer) const
{
    std::lock_guard lock(m_mutex);
    std::map<WORD, bool> linkActive;  // by node number: the order of the self-IDs
    // Entered first, so a FakeNode attached under the local number overrides it with its own link
    // state. With local node 0 and nodes 1 and 3 the map gets three self-IDs, in the order 0, 1,
    // 3.
    linkActive[m_localNode] = true;
    for (const auto& [number, node] : m_nodes) {
        // LinkActive reads an atomic and takes no node lock, so holding the bus lock here cannot
        // deadlock with a hook that holds its node's lock and calls the bus.
        linkActive[number] = node->LinkActive();
    }
    test::TopologyMapData map{m_generation,
                              static_cast<WORD>(linkActive.size()),
                              static_cast<WORD>(linkActive.size()),
                              {}};
    for (const auto& [number, active] : linkActive) {
        map.selfIds.push_back(test::SelfIdPacket0(static_cast<BYTE>(number), active, false));
    }
    test::PutTopologyMap(buffer, map);
}

}  // namespace fake
