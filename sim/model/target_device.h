// The target device's address space beyond its configuration ROM: the register space with the
// nickname section and the vendor block table, the lock word, the vendor settings area (at an
// AdrHi of its own), and the firmware loader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sim/model/device_state.h"
#include "sim/model/fw_loader.h"
#include "sim/scenario/scenario.h"
#include "sim/model/sim_context.h"

namespace sim {

// Values the device's firmware and the tool agree on for the lock word.
constexpr std::uint32_t VENDOR_LOCK_FREE = 0x00000000;
constexpr std::uint32_t VENDOR_LOCK_TAKEN = 0x00000001;

// The device's register space. Pointers the device stores are byte offsets from its base.
namespace device_layout {
constexpr std::uint64_t kRegisterBase = 0xFFFF'E000'0000;
constexpr std::uint32_t kRegisterSize = 0x400;
constexpr std::uint32_t kNicknamePointer = 0x010;     // offset of the nickname section S
constexpr std::uint32_t kVendorTablePointer = 0x018;  // offset of the vendor block table T
constexpr std::uint32_t kNicknameSection = 0x100;
constexpr std::uint32_t kNicknameSectionLength = 0x18;  // the section's first quadlet
constexpr std::uint32_t kNicknameRecordField = 0x14;  // in S: record offset from S + 4, bits 30..0
constexpr std::uint32_t kNicknameRecordFlag = 0x8000'0000;  // bit 31 of that field: record valid
constexpr std::uint32_t kNicknameRecord = 0x120;            // R = S + 4 + 0x1C
constexpr std::uint32_t kVendorTable = 0x300;
constexpr std::uint32_t kVendorEntryCountField = 0;  // in T: the number of entries
constexpr std::uint32_t kVendorEntries = 4;          // in T: the first entry
constexpr std::uint32_t kVendorEntrySize = 20;
constexpr std::uint32_t kEntryVendorId = 0;
constexpr std::uint32_t kEntryVersion = 4;
constexpr std::uint32_t kEntryBlockOffset = 8;        // from T
constexpr std::uint32_t kVendorEntryVersion = 0x100;  // the maker's entry of this layout
constexpr std::uint32_t kVendorBlock = 0x360;         // B, the maker's block
constexpr std::uint32_t kBlockLockWord = 0;
constexpr std::uint32_t kBlockSettingsAdrHi = 4;   // bits 15..0: the settings AdrHi + 1
constexpr std::uint32_t kBlockSettingsOffset = 8;  // from B
constexpr std::uint32_t kSettingsAdrHiField = 0x0000'FFFF;
constexpr std::uint16_t kSettingsAdrHi = 0xFFFE;
constexpr std::uint32_t kSettingsAdrLo = 0xE000'1000;
constexpr std::uint64_t kSettingsBase =
    (static_cast<std::uint64_t>(kSettingsAdrHi) << 32) | kSettingsAdrLo;
// In the settings area.
constexpr std::uint32_t kPrepareBytes = 18;    // two bytes set to FF FF before an update
constexpr std::uint32_t kStoredVendorId = 96;  // three bytes, least significant first
constexpr std::uint32_t kStoredVendorIdEnd = 99;
}  // namespace device_layout

class TargetDevice {
public:
    // Takes its flash and settings from `store` when the state file knows the device, else from
    // the scenario; saves them there whenever they change.
    TargetDevice(const NodeSetup& setup, const Timings& timings, DeviceContext context,
                 DeviceStore& store);

    // Accesses that lie wholly inside one of the device's regions; others answer
    // kErrorAddressUnmapped. The result is a bus status; `note` collects what the log says.
    std::uint32_t Read(std::uint64_t address, std::span<std::uint8_t> out, TimePoint now,
                       std::string& note);
    std::uint32_t Write(std::uint64_t address, std::span<const std::uint8_t> data, TimePoint now,
                        std::string& note);

    void Advance(TimePoint now);
    std::optional<TimePoint> NextDeadline() const;

private:
    void BuildRegisterSpace(const NodeSetup& setup);
    std::uint32_t WriteRegisterSpace(std::uint32_t offset, std::span<const std::uint8_t> data,
                                     std::string& note);
    std::uint32_t WriteSettings(std::uint32_t offset, std::span<const std::uint8_t> data,
                                std::string& note);
    void Save();

    std::uint64_t m_eui64;
    DeviceContext m_context;
    DeviceStore& m_store;
    StoredDevice m_state;
    std::vector<std::uint8_t> m_registers;
    std::uint32_t m_lockWord = VENDOR_LOCK_FREE;
    std::unique_ptr<FwLoader> m_loader;
};

}  // namespace sim
