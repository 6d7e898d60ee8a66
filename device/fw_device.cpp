// Discovery of the target device among the enumerated nodes, and its identity texts: the model
// name from the configuration ROM's textual descriptor, the nickname from the register space.
// Every request reads one quadlet of the node in g_CurrentNode.
#include "device/fw_device.h"

#include <algorithm>
#include <array>
#include <memory>

#include "bus/bus_requests.h"
#include "bus/node_enumeration.h"
#include "device/device_layout.h"
#include "platform/win32/kernel.h"

namespace {

constexpr DWORD CONFIG_ROM_END = CONFIG_ROM_START + CONFIG_ROM_SIZE;

// The ROM's bound: how many whole quadlets lie inside the ROM from adrLo on, 0 when adrLo is
// outside it. Every length read from the ROM is capped by this, so that no read leaves the
// 256 quadlets whatever the device's pointers and lengths say.
DWORD RomQuadletsFrom(DWORD adrLo)
{
    if (adrLo < CONFIG_ROM_START || adrLo >= CONFIG_ROM_END) {
        return 0;
    }
    return (CONFIG_ROM_END - adrLo) / 4;
}

// An IEEE 1212 offset entry counts quadlets from the entry that holds it (modulo 2^32).
DWORD FollowOffset(DWORD entryAddress, DWORD entry) { return entryAddress + 4 * RomValue(entry); }

void AppendNonZeroBytes(std::string& text, DWORD quadlet, int firstShift)
{
    for (int shift = firstShift; shift >= 0; shift -= 8) {
        const char c = static_cast<char>(quadlet >> shift);
        if (c != 0) {
            text.push_back(c);
        }
    }
}

// The adapter handles that an enumeration opened, one per occupied adapter slot.
using AdapterHandles = std::array<HANDLE, MAX_ADAPTERS>;

AdapterHandles CollectAdapterHandles(const CTessel_Main& tessel)
{
    AdapterHandles handles{};
    for (DWORD a = 0; a < MAX_ADAPTERS; ++a) {
        const AdapterEntry* adapter = tessel.GetAdapter(a);
        handles[a] = adapter != nullptr ? adapter->Handle : nullptr;
    }
    return handles;
}

// Without this every discovery would leave one connection per adapter open; the window
// closes the kept handle itself on Refresh.
void CloseAdaptersExcept(const AdapterHandles& handles, HANDLE kept)
{
    for (HANDLE handle : handles) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE && handle != kept) {
            CloseHandle(handle);
        }
    }
}

// The discovery's result for an update lock that was not taken.
LONG DiscoverResultOfLock(int lockResult)
{
    switch (lockResult) {
    case UPDATE_LOCK_IN_USE: return DISCOVER_IN_USE;
    case UPDATE_LOCK_NO_DEVICE_ID: return DISCOVER_LOCK_FAILED;
    default: return DISCOVER_NOT_RESERVED;
    }
}

}  // namespace

DWORD CFwDevice::ReadUntested(DWORD adrLo) const
{
    DWORD value = 0;
    ReadQuadlets(g_CurrentNode.Handle, 1, &value, DEVICE_ADR_HI, adrLo);
    return value;
}

std::unique_ptr<CTessel_Main> CFwDevice::ListNodes(NodeRecord (&records)[DISCOVER_NODE_LIST_SIZE],
                                                   DWORD& count)
{
    m_report = DiscoveryReport{};
    m_report.Result = DISCOVER_NO_BUS;
    std::unique_ptr<CTessel_Main> tessel = CTessel_Main::Create();
    if (tessel == nullptr) {
        m_report.NoMemory = true;
        return nullptr;
    }
    const bool opened = tessel->Open();
    m_report.Enumeration = tessel->TakeReport();
    if (!opened) {
        return nullptr;
    }
    count = 0;
    tessel->GetNodeList(records, &count, DISCOVER_NODE_LIST_SIZE);
    count = std::min(count, DISCOVER_NODE_LIST_SIZE);
    return tessel;
}

LONG CFwDevice::Discover(CUpdateLock* lock)
{
    NodeRecord records[DISCOVER_NODE_LIST_SIZE];
    DWORD count = 0;
    std::unique_ptr<CTessel_Main> tessel = ListNodes(records, count);
    if (tessel == nullptr) {
        return DISCOVER_NO_BUS;
    }
    const AdapterHandles adapters = CollectAdapterHandles(*tessel);

    m_strModelName.clear();
    m_strNickname.clear();
    m_dwModelId = 0;
    m_dwVendorId = 0;

    RootDirectory root;
    bool found = false;
    for (DWORD i = 0; i < count && !found; ++i) {
        const NodeMatch match = ExamineNode(records[i], root);
        Tally(match);
        found = match == NodeMatch::Target;
    }
    tessel.reset();

    LONG result = DISCOVER_NOT_FOUND;
    const int locked = found && lock != nullptr ? lock->Take() : UPDATE_LOCK_TAKEN;
    if (locked != UPDATE_LOCK_TAKEN) {
        m_report.UpdateLock = locked;
        result = DiscoverResultOfLock(locked);
    } else if (found) {
        result = DISCOVER_LOCK_FAILED;
        if (CheckVendorSettings()) {
            ReadModelName(root.firstEntry, root.entryCount);
            ReadNickname();
            result = DISCOVER_OK;
        }
        m_report.FailedVendorStep = m_vendorFailure;
    }
    CloseAdaptersExcept(adapters, result == DISCOVER_OK ? g_CurrentNode.Handle : nullptr);
    m_report.Result = result;
    return result;
}

LONG CFwDevice::Survey(std::vector<TargetNode>& targets)
{
    targets.clear();
    CloseSurveyedAdapters();
    NodeRecord records[DISCOVER_NODE_LIST_SIZE];
    DWORD count = 0;
    std::unique_ptr<CTessel_Main> tessel = ListNodes(records, count);
    if (tessel == nullptr) {
        return DISCOVER_NO_BUS;
    }
    m_surveyed = CollectAdapterHandles(*tessel);
    tessel.reset();

    for (DWORD i = 0; i < count; ++i) {
        RootDirectory root;
        const NodeMatch match = ExamineNode(records[i], root);
        Tally(match);
        if (match != NodeMatch::Target) {
            continue;
        }
        TargetNode target{records[i], 0, root.firstEntry, root.entryCount};
        const auto slot = std::find(m_surveyed.begin(), m_surveyed.end(), records[i].Handle);
        target.Adapter = static_cast<DWORD>(slot - m_surveyed.begin());
        targets.push_back(target);
    }
    m_report.Result = targets.empty() ? DISCOVER_NOT_FOUND : DISCOVER_OK;
    if (targets.empty()) {
        CloseSurveyedAdapters();
    }
    return m_report.Result;
}

LONG CFwDevice::Select(const TargetNode& target, VendorCheck check, bool closeOthers)
{
    g_CurrentNode = target.Node;
    m_strModelName.clear();
    m_strNickname.clear();
    m_repairNeeded = false;
    LONG result = DISCOVER_LOCK_FAILED;
    const bool checked =
        check == VendorCheck::Repair ? CheckVendorSettings() : CheckVendorSettingsReadOnly();
    if (checked) {
        ReadModelName(target.FirstEntry, target.EntryCount);
        ReadNickname();
        result = DISCOVER_OK;
    }
    m_report.FailedVendorStep = m_vendorFailure;
    m_report.Result = result;
    if (closeOthers) {
        CloseAdaptersExcept(m_surveyed, result == DISCOVER_OK ? g_CurrentNode.Handle : nullptr);
        m_surveyed = {};
    }
    return result;
}

void CFwDevice::CloseSurveyedAdapters()
{
    CloseAdaptersExcept(m_surveyed, nullptr);
    m_surveyed = {};
}

void CFwDevice::Tally(NodeMatch match)
{
    ++m_report.NodesExamined;
    switch (match) {
    case NodeMatch::Local: ++m_report.LocalNodes; break;
    case NodeMatch::RomUnreadable: ++m_report.UnreadableRoms; break;
    case NodeMatch::Other: ++m_report.OtherDevices; break;
    case NodeMatch::Excluded: ++m_report.ExcludedDevices; break;
    case NodeMatch::Target: break;
    }
}

CFwDevice::NodeMatch CFwDevice::ExamineNode(const NodeRecord& record, RootDirectory& root)
{
    g_CurrentNode = record;
    m_dwModelId = 0;
    m_dwVendorId = 0;
    if (record.IsLocal != 0) {
        return NodeMatch::Local;
    }
    DWORD first = 0;
    if (!ReadQuadlets(g_CurrentNode.Handle, 1, &first, DEVICE_ADR_HI, CONFIG_ROM_START)) {
        return NodeMatch::RomUnreadable;
    }
    const DWORD header = CONFIG_ROM_ROOT_BASE + 4 * RomInfoLength(first);
    if (RomQuadletsFrom(header) == 0) {
        return NodeMatch::Other;  // a bus information block that fills the ROM: no root directory
    }
    const DWORD firstEntry = header + 4;
    // Capped at the ROM's end: at most 254 entries.
    const DWORD entryCount = std::min(RomLength(ReadUntested(header)), RomQuadletsFrom(firstEntry));
    for (DWORD j = 0; j < entryCount; ++j) {
        if (!MatchIdentifier(ReadUntested(firstEntry + 4 * j))) {
            continue;
        }
        // The decision falls at the entry that completes the pair.
        if (IsExcludedPair()) {
            return NodeMatch::Excluded;
        }
        root = {firstEntry, entryCount};
        return NodeMatch::Target;
    }
    return NodeMatch::Other;
}

bool CFwDevice::MatchIdentifier(DWORD entry)
{
    const DWORD key = RomKey(entry);
    const DWORD value = RomValue(entry);
    // Only the first matching entry of each kind counts.
    if (m_dwVendorId == 0 && key == ROM_KEY_VENDOR_ID &&
        (value == MAKER_VENDOR_ID || value == FAULTY_VENDOR_ID)) {
        m_dwVendorId = value;
    } else if (m_dwModelId == 0 && key == ROM_KEY_MODEL_ID &&
               (value == MODEL_ID_A || value == MODEL_ID_B)) {
        m_dwModelId = value;
    } else {
        return false;
    }
    return m_dwVendorId != 0 && m_dwModelId != 0;
}

bool CFwDevice::IsExcludedPair() const
{
    return m_dwModelId == EXCLUDED_MODEL_ID && m_dwVendorId == EXCLUDED_VENDOR_ID;
}

void CFwDevice::ReadModelName(DWORD firstEntry, DWORD entryCount)
{
    m_strModelName.clear();
    // The caller's count was capped at the ROM's end; cap again for a caller that did not.
    entryCount = std::min(entryCount, RomQuadletsFrom(firstEntry));
    DWORD k = 0;
    DWORD entry = 0;
    for (; k < entryCount; ++k) {
        entry = ReadUntested(firstEntry + 4 * k);
        if (RomKey(entry) == ROM_KEY_DIRECTORY) {
            break;
        }
    }
    if (k == entryCount) {
        return;
    }
    const DWORD directory = FollowOffset(firstEntry + 4 * k, entry);
    if (RomQuadletsFrom(directory) == 0) {
        return;
    }
    // Entries j = 0 .. M-1 at directory + 4 + 4j, capped at the ROM's end.
    const DWORD entries =
        std::min(RomLength(ReadUntested(directory)), RomQuadletsFrom(directory + 4));
    for (DWORD j = 0; j + 1 < entries; ++j) {
        if (RomKey(ReadUntested(directory + 4 + 4 * j)) != ROM_KEY_MODEL_ID) {
            continue;
        }
        const DWORD leafEntryAddress = directory + 8 + 4 * j;
        const DWORD leafEntry = ReadUntested(leafEntryAddress);
        if (RomKey(leafEntry) != ROM_KEY_TEXTUAL_LEAF) {
            continue;
        }
        const DWORD leaf = FollowOffset(leafEntryAddress, leafEntry);
        if (RomQuadletsFrom(leaf) == 0) {
            return;  // a leaf outside the ROM: no name
        }
        // The leaf's data quadlets, capped at the ROM's end: at most 255, 1020 characters.
        const DWORD quadlets = std::min(RomLength(ReadUntested(leaf)), RomQuadletsFrom(leaf + 4));
        m_strModelName = ReadTextLeaf(leaf + 4, quadlets);
        return;
    }
}

std::string CFwDevice::ReadTextLeaf(DWORD firstData, DWORD quadletCount)
{
    std::string text;
    for (DWORD q = 0; q < quadletCount; ++q) {
        AppendNonZeroBytes(text, ReadUntested(firstData + 4 * q), 24);
    }
    return text;
}

void CFwDevice::ReadNickname()
{
    const DWORD section = REGISTER_BASE + ReadUntested(NICKNAME_SECTION_POINTER);
    const DWORD pointer = ReadUntested(section + NICKNAME_RECORD_POINTER);
    const DWORD record = section + NICKNAME_RECORD_BASE + (pointer & NICKNAME_OFFSET_MASK);
    m_strNickname = ReadCountedString(record, ReadUntested(record));
}

std::string CFwDevice::ReadCountedString(DWORD record, DWORD firstQuadlet)
{
    // The length is 8 bits: at most 255 characters from the first quadlet's 3 bytes and 63
    // further quadlets.
    const DWORD length = firstQuadlet >> COUNTED_STRING_LENGTH_SHIFT;
    const DWORD further = length <= 3 ? 0 : (length - 3 + 3) / 4;  // (N - 3) / 4 rounded up
    std::string candidates;
    AppendNonZeroBytes(candidates, firstQuadlet, 16);
    for (DWORD q = 1; q <= further; ++q) {
        AppendNonZeroBytes(candidates, ReadUntested(record + 4 * q), 24);
    }
    // Zero bytes were skipped; the text is the first length non-zero bytes.
    candidates.resize(std::min<std::size_t>(candidates.size(), length));
    return candidates;
}
