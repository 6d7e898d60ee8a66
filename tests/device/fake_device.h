// A model of the target device for tests, on the fake bus: its configuration ROM (with a
// builder), the nickname section, the vendor block table with its lock word and settings area,
// and a scriptable firmware loader (command register, status, parameter area, flash images,
// upload buffer and sum). A new FakeDevice is a complete, healthy target: vendor 0x00B7C4,
// model 0x130009, model name and nickname set, the correct vendor ID stored, the lock free,
// and one flash image "dice" of version 1.05. Tests change what matters to them.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/image_descriptor.h"
#include "tests/device/fake_bus.h"

namespace fake {

// --- Configuration ROM ---------------------------------------------------------------------

// The IEEE 1212 CRC-16 of a block of quadlets.
WORD RomCrc(const std::vector<DWORD>& quadlets);

// Text packed for a textual descriptor leaf: the first character in bits 31..24, zero fill.
std::vector<DWORD> TextQuadlets(const std::string& text);

// A configuration ROM from 0xFFFF_F000_0400: the bus information block (info length 4, "1394",
// capabilities 0, the EUI-64), the root directory with the entries in the order given, and,
// when a model name is given, the directory its key-0xC7 entry points to (a model entry and a
// key-0x81 entry) and the textual leaf (two zero quadlets, then the text). CRCs are correct.
class ConfigRom {
public:
    ConfigRom& Eui64(ULONGLONG id);
    ConfigRom& Entry(BYTE key, DWORD value);
    ConfigRom& Vendor(DWORD id) { return Entry(0x03, id); }
    ConfigRom& Model(DWORD id) { return Entry(0x17, id); }
    // Adds the key-0xC7 entry at this point of the root directory.
    ConfigRom& ModelName(const std::string& name);
    std::vector<DWORD> Quadlets() const;

private:
    struct RootEntry {
        BYTE key;
        DWORD value;
        bool modelNameDirectory;
    };
    ULONGLONG m_eui64 = 0x0011B7C400000001ull;
    std::vector<RootEntry> m_entries;
    std::string m_modelName;
};

// Loads the whole ROM area of a node: the quadlets from 0xFFFF_F000_0400 on, zeros after them.
void LoadConfigRom(FakeNode& node, const std::vector<DWORD>& quadlets);

// --- The target device -------------------------------------------------------------------------

struct VendorEntrySpec {
    DWORD vendorId = 0x00B7C4;
    DWORD tag = 0x100;
    DWORD blockOffset = 0x100;  // from the table
};

// Where the vendor block table, the vendor block and the settings area lie.
struct VendorLayout {
    DWORD tableOffset = 0x2000;  // T = 0xFFFF_E000_0000 + this
    std::optional<LONG> count;   // the table's count; none: the number of entries
    std::vector<VendorEntrySpec> entries{VendorEntrySpec{}};
    DWORD storedAdrHi = 0;         // at B + 4: the settings AdrHi plus 1 (0 gives 0xFFFF)
    DWORD settingsOffset = 0x100;  // at B + 8: the settings area from B
};

// What a create command left.
struct CreatedImage {
    DWORD length = 0;
    DWORD firstValue = 0;
    DWORD secondValue = 0;
    std::string name;
    bool operator==(const CreatedImage&) const = default;
};

class FakeDevice : public FakeNode {
public:
    static constexpr DWORD NICKNAME_SECTION_OFFSET = 0x1000;
    static constexpr DWORD NICKNAME_RECORD_OFFSET = 0x2C;  // R = S + 4 + this
    // The status a command ends with when it cannot be carried out (no such descriptor, no such
    // image to delete, a block that does not fit).
    static constexpr DWORD STATUS_REFUSED = 0x10;

    explicit FakeDevice(WORD nodeNumber = 1);

    // Identity.
    void SetConfigRom(const ConfigRom& rom);
    void SetConfigRom(const std::vector<DWORD>& quadlets);
    void SetNickname(const std::string& text);
    // The counted string's quadlets as given: the first carries the length in bits 31..24.
    void SetNicknameRecord(const std::vector<DWORD>& quadlets);
    BusAddress NicknameRecordAddress() const;

    // Vendor settings block.
    void SetVendorLayout(const VendorLayout& layout);
    BusAddress VendorTableAddress() const;
    BusAddress LockWordAddress() const;
    BusAddress SettingsAddress() const;
    DWORD LockWord() const;
    void SetLockWord(DWORD value);
    // The four bytes at settings + 96: the stored ID, least significant byte first, and the
    // byte after it.
    std::array<BYTE, 4> StoredVendorBytes() const;
    void SetStoredVendorBytes(const std::array<BYTE, 4>& bytes);
    // The two bytes at settings + 18.
    std::array<BYTE, 2> UpdateFlagBytes() const;

    // Loader: flash images, in descriptor index order.
    static ImageDescriptor Descriptor(const std::string& name, LONG major, LONG minor);
    void SetImages(const std::vector<ImageDescriptor>& images);
    std::vector<ImageDescriptor> Images() const;

    // Loader: timing and faults. A started command keeps its execute bit set for this many
    // polls of the command register and finishes at the next (0: at the first poll).
    void SetPollsUntilDone(unsigned polls);
    void SetNeverFinishes(bool never);
    // The execute bit is set now, as if another command ran.
    void SetBusy();
    // The command that is running now (after a time-out or a stop, say) finishes at once.
    void FinishNow();
    // The next `times` commands of this opcode (ALWAYS: every one) end with this status and
    // have no effect.
    void FailCommand(DWORD opcode, DWORD status, unsigned times = ALWAYS);
    // The sum command reports this instead of the real sum.
    void SetReportedSum(std::optional<DWORD> sum);
    // Called at every poll of a running command, with the poll's number from 1.
    void OnLoaderPoll(std::function<void(unsigned poll)> hook);

    // Loader: what happened.
    std::vector<DWORD> LoaderCommandsSeen() const;  // opcodes written with the execute bit
    unsigned StatusReads() const;
    std::vector<BYTE> UploadedBytes() const;
    std::vector<std::string> DeletedImages() const;
    std::vector<CreatedImage> CreatedImages() const;

protected:
    void BeforeRead(BusAddress address, DWORD length) override;
    void AfterWrite(BusAddress address, DWORD length) override;

private:
    struct CommandFault {
        DWORD opcode;
        DWORD status;
        unsigned times;
    };
    void StartCommand(DWORD command);
    void FinishCommand();
    DWORD RunCommand(DWORD opcode);
    DWORD ReadDescriptor();
    DWORD DeleteImage();
    DWORD CreateImage();
    DWORD UploadBlock();
    DWORD UploadSum();
    DWORD Param(std::size_t quadlet) const;
    std::string ParamString(std::size_t firstQuadlet, std::size_t maxBytes) const;

    VendorLayout m_vendor;
    BusAddress m_block = 0;
    BusAddress m_settings = 0;

    std::vector<ImageDescriptor> m_images;
    bool m_running = false;
    unsigned m_pollsUntilDone = 0;
    unsigned m_polls = 0;
    bool m_neverFinishes = false;
    std::vector<CommandFault> m_commandFaults;
    std::optional<DWORD> m_reportedSum;
    std::function<void(unsigned)> m_pollHook;
    std::vector<DWORD> m_commandsSeen;
    unsigned m_statusReads = 0;
    std::vector<BYTE> m_uploaded;
    std::vector<std::string> m_deleted;
    std::vector<CreatedImage> m_created;
};

}  // namespace fake
