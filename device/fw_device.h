// The target device: discovery on the bus, its identity texts (model name and nickname) and
// its vendor settings block.
#pragma once

#include <string>

#include "bus/node_record.h"
#include "device/fw_loader.h"

enum DiscoverResult : LONG {
    DISCOVER_OK = 0,           // target found, vendor settings passed, texts read
    DISCOVER_NO_BUS = 1,       // the bus enumeration could not be opened
    DISCOVER_NOT_FOUND = 2,    // no node qualified
    DISCOVER_LOCK_FAILED = 3,  // the vendor settings check failed
};

// The node list that discovery takes from the enumeration.
constexpr DWORD DISCOVER_NODE_LIST_SIZE = 64;

class CFwDevice : public CFwLoader {
public:
    // Finds the first node, in enumeration order, with an accepted vendor and model ID, leaves
    // it in g_CurrentNode, checks its vendor settings and reads its texts. Closes the handle
    // of every adapter that holds no chosen node.
    LONG Discover();
    std::string GetModelName() const { return m_strModelName; }
    std::string GetNickname() const { return m_strNickname; }

    // Sets the two update bytes of the vendor settings area to FF FF under the vendor lock.
    bool PrepareForUpdate();

protected:
    // Discovery steps.
    void ReadModelName(DWORD firstEntry, DWORD entryCount);
    std::string ReadTextLeaf(DWORD firstData, DWORD quadletCount);
    void ReadNickname();
    std::string ReadCountedString(DWORD record, DWORD firstQuadlet);

    // Vendor settings block.
    bool CheckVendorSettings();
    bool LocateVendorBlock(WORD& settingsAdrHi, DWORD& settingsAdrLo);
    bool FindVendorEntry(LONG count, DWORD table, DWORD& block);

private:
    // A node's root directory: the address of its first entry and its number of entries.
    struct RootDirectory {
        DWORD firstEntry = 0;
        DWORD entryCount = 0;
    };

    // Copies the record into g_CurrentNode and decides whether the node is the target.
    bool ExamineNode(const NodeRecord& record, RootDirectory& root);
    // Matches one root directory entry; true once both identifiers are matched.
    bool MatchIdentifier(DWORD entry);
    bool IsExcludedPair() const;

    // Reads one quadlet of the target whose result is not tested: a failed read counts as a
    // zero quadlet.
    DWORD ReadUntested(DWORD adrLo) const;

    // Work on the settings area at (adrHi, adrLo) while the vendor lock is held.
    using SettingsWork = bool (CFwDevice::*)(WORD settingsAdrHi, DWORD settingsAdrLo);
    bool WorkUnderVendorLock(SettingsWork work);
    bool TakeVendorLock();
    bool ReleaseVendorLock();
    bool RepairStoredVendorId(WORD settingsAdrHi, DWORD settingsAdrLo);
    bool WriteUpdateFlags(WORD settingsAdrHi, DWORD settingsAdrLo);

    std::string m_strModelName;
    std::string m_strNickname;
    DWORD m_dwVendorBlock = 0;
    DWORD m_dwModelId = 0;
    DWORD m_dwVendorId = 0;
};
