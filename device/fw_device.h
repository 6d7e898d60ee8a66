// The target device: discovery on the bus, its identity texts (model name and nickname) and
// its vendor settings block.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bus/node_enumeration.h"
#include "bus/node_record.h"
#include "device/fw_loader.h"
#include "device/update_lock.h"

enum DiscoverResult : LONG {
    DISCOVER_OK = 0,            // target found, vendor settings passed, texts read
    DISCOVER_NO_BUS = 1,        // the bus enumeration could not be opened
    DISCOVER_NOT_FOUND = 2,     // no node qualified
    DISCOVER_LOCK_FAILED = 3,   // the vendor settings check failed (or the device's ID unread)
    DISCOVER_IN_USE = 4,        // another updater holds the target: nothing was written to it
    DISCOVER_NOT_RESERVED = 5,  // the target's update lock could not be made
};

// The node list that discovery takes from the enumeration.
constexpr DWORD DISCOVER_NODE_LIST_SIZE = 64;

// The step of the work under the vendor lock that failed, none when it succeeded.
enum VendorStep : LONG {
    VENDOR_STEP_NONE = 0,
    VENDOR_STEP_LOCATE = 1,   // reading the vendor block table to the maker's settings block
    VENDOR_STEP_LOCK = 2,     // taking the lock word: taken already, or not readable or writable
    VENDOR_STEP_WORK = 3,     // the work on the settings area: the vendor ID repair, the flags
    VENDOR_STEP_RELEASE = 4,  // writing the lock word free again
};

// What the last discovery met, so that a result other than DISCOVER_OK can say why.
struct DiscoveryReport {
    LONG Result = DISCOVER_NOT_FOUND;
    bool NoMemory = false;          // the enumeration's tables could not be had
    EnumerationReport Enumeration;  // what the enumeration met: the bus, or why there was none
    DWORD NodesExamined = 0;        // nodes looked at, up to and with the target
    DWORD LocalNodes = 0;           // of them, the adapters' own nodes
    DWORD UnreadableRoms = 0;       // whose first ROM quadlet could not be read
    DWORD OtherDevices = 0;         // without an accepted pair of vendor and model ID
    DWORD ExcludedDevices = 0;      // with the one excluded pair
    VendorStep FailedVendorStep = VENDOR_STEP_NONE;  // DISCOVER_LOCK_FAILED
    int UpdateLock = UPDATE_LOCK_TAKEN;  // the target's update lock, when it was not taken
};

// One node that discovery would take as its target, as a survey of every bus found it.
struct TargetNode {
    NodeRecord Node;
    DWORD Adapter = 0;     // the adapter's place in the enumeration
    DWORD FirstEntry = 0;  // its root directory
    DWORD EntryCount = 0;
};

// How a chosen target's vendor settings are checked: as the window does, with the repair of a
// faulty stored vendor ID under the vendor lock, or by reads alone, which write nothing.
enum class VendorCheck { Repair, ReadOnly };

class CFwDevice : public CFwLoader {
public:
    // Finds the first node, in enumeration order, with an accepted vendor and model ID, leaves
    // it in g_CurrentNode, checks its vendor settings and reads its texts. Closes the handle
    // of every adapter that holds no chosen node. With a lock, the target's update lock is taken
    // before anything is written to it (the vendor settings check writes), and left held for the
    // caller, who lets go once done with the device: a target another updater holds is left
    // untouched, with DISCOVER_IN_USE.
    LONG Discover(CUpdateLock* lock = nullptr);
    const DiscoveryReport& LastDiscovery() const { return m_report; }
    std::string GetModelName() const { return m_strModelName; }
    std::string GetNickname() const { return m_strNickname; }

    // Every node that Discover would accept, on every adapter, in enumeration order: examines
    // every node as Discover does (reads of their ROMs alone). The adapters stay open for
    // Select; LastDiscovery says why no target was found.
    LONG Survey(std::vector<TargetNode>& targets);
    // Makes a surveyed node the target, as Discover does with the first: leaves it in
    // g_CurrentNode, checks its vendor settings and reads its texts. With `closeOthers`, closes
    // the handle of every adapter but the target's, as Discover does; the last Select of a
    // survey must close them.
    LONG Select(const TargetNode& target, VendorCheck check, bool closeOthers);
    // Closes every adapter that the last survey opened.
    void CloseSurveyedAdapters();
    // After a read-only check: the stored vendor ID is the faulty one that Discover repairs.
    bool StoredVendorIdNeedsRepair() const { return m_repairNeeded; }

    // Sets the two update bytes of the vendor settings area to FF FF under the vendor lock.
    bool PrepareForUpdate();
    // The step that made the last check of the vendor settings or preparation fail.
    VendorStep LastVendorFailure() const { return m_vendorFailure; }

protected:
    // Discovery steps.
    void ReadModelName(DWORD firstEntry, DWORD entryCount);
    std::string ReadTextLeaf(DWORD firstData, DWORD quadletCount);
    void ReadNickname();
    std::string ReadCountedString(DWORD record, DWORD firstQuadlet);

    // Vendor settings block.
    bool CheckVendorSettings();
    bool CheckVendorSettingsReadOnly();
    bool LocateVendorBlock(WORD& settingsAdrHi, DWORD& settingsAdrLo);
    bool FindVendorEntry(LONG count, DWORD table, DWORD& block);

private:
    // A node's root directory: the address of its first entry and its number of entries.
    struct RootDirectory {
        DWORD firstEntry = 0;
        DWORD entryCount = 0;
    };

    // What a node is to discovery.
    enum class NodeMatch { Target, Local, RomUnreadable, Other, Excluded };

    // Opens the bus enumeration afresh and takes its node list, the report saying what it met;
    // null when there is no bus.
    std::unique_ptr<CTessel_Main> ListNodes(NodeRecord (&records)[DISCOVER_NODE_LIST_SIZE],
                                            DWORD& count);
    // Copies the record into g_CurrentNode and decides whether the node is the target.
    NodeMatch ExamineNode(const NodeRecord& record, RootDirectory& root);
    void Tally(NodeMatch match);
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

    std::array<HANDLE, MAX_ADAPTERS> m_surveyed{};  // the adapters a survey opened
    bool m_repairNeeded = false;
    std::string m_strModelName;
    std::string m_strNickname;
    DWORD m_dwVendorBlock = 0;
    DWORD m_dwModelId = 0;
    DWORD m_dwVendorId = 0;
    DiscoveryReport m_report;
    VendorStep m_vendorFailure = VENDOR_STEP_NONE;
};

// One line's text, without the program's name or a line end, that says why a discovery's result
// is what it is: the places looked at for a bus and what each gave, the nodes examined when no
// device matched, the failed step of the vendor settings check. Empty for DISCOVER_OK.
std::string DescribeDiscovery(const DiscoveryReport& report);
// The same for a failed preparation of the device for an update.
std::string DescribePreparation(VendorStep failed);
