// The target device's register space, vendor settings area and loader routing.
#include "sim/model/target_device.h"

#include <algorithm>
#include <cstdio>

#include "sim/model/bytes.h"
#include "sim/model/config_rom.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

using namespace device_layout;

// The vendor block table: another vendor's entry, a maker's entry of another block version
// (which the tool must pass over), then the maker's block of version 0x100.
struct VendorEntry {
    std::uint32_t vendorId;
    std::uint32_t version;
    std::uint32_t blockOffset;  // from T
};
// Offsets 0x80 and 0xA0 lead to 0x380 and 0x3A0, which stay zero; the last entry's 0x60 leads to
// the block at 0x360.
constexpr VendorEntry kVendorTableEntries[] = {
    {0x00C0FE, kVendorEntryVersion, 0x80},
    {kMakerVendorId, 0x200, 0xA0},
    {kMakerVendorId, kVendorEntryVersion, kVendorBlock - kVendorTable},
};
// 0xE0001000 - 0xE0000360 = 0xCA0. A reader adds this to the block's own low address to reach the
// settings area.
constexpr std::uint32_t kSettingsOffsetFromBlock = kSettingsAdrLo - (0xE000'0000 + kVendorBlock);
// A byte of the settings area next to the stored vendor ID that the tool never writes.
constexpr std::uint8_t kSettingsByte99 = 0x5A;

bool Inside(std::uint64_t address, std::size_t length, std::uint64_t base, std::uint64_t size)
{
    // The order of the tests keeps the unsigned subtractions from wrapping. With a size of 0x400,
    // four bytes at base + 0x3FC pass and eight fail.
    return address >= base && address - base <= size && length <= size - (address - base);
}

}  // namespace

TargetDevice::TargetDevice(const NodeSetup& setup, const Timings& timings, DeviceContext context,
                           DeviceStore& store)
    : m_eui64(setup.identity.eui64), m_context(context), m_store(store)
{
    // A device the store knows keeps its saved flash and settings, and the scenario's images and
    // vendor ID are ignored. The nickname is taken from the scenario either way, in
    // BuildRegisterSpace.
    if (auto stored = store.Find(m_eui64)) {
        m_state = *stored;
    } else {
        for (const auto& image : setup.device.images) {
            m_state.images.push_back({image.name, image.major, image.minor, image.length, 0, 0});
        }
        // Low byte first: 0x123456 is stored as 56 34 12 at offsets 96 to 98.
        m_state.settings[kStoredVendorId] = static_cast<std::uint8_t>(setup.device.storedVendorId);
        m_state.settings[kStoredVendorId + 1] =
            static_cast<std::uint8_t>(setup.device.storedVendorId >> 8);
        m_state.settings[kStoredVendorId + 2] =
            static_cast<std::uint8_t>(setup.device.storedVendorId >> 16);
        // A quadlet written at 96 would replace this byte too, so reading it back shows whether a
        // write ran past the three ID bytes.
        m_state.settings[kStoredVendorIdEnd] = kSettingsByte99;
    }
    BuildRegisterSpace(setup);
    // The loader keeps references into m_state and the callback captures this, so the device must
    // stay at one address once built.
    m_loader = std::make_unique<FwLoader>(timings, context, m_state, setup.device.exactImageNames,
                                          [this] { Save(); });
}

void TargetDevice::BuildRegisterSpace(const NodeSetup& setup)
{
    // Sizes and clears the space before the fields are placed. The lock word is not put here: it
    // lives in m_lockWord, and Read lays it over the copied bytes.
    m_registers.assign(kRegisterSize, 0);
    PutBe32(m_registers, kNicknamePointer, kNicknameSection);
    PutBe32(m_registers, kVendorTablePointer, kVendorTable);

    // Nickname section: a length quadlet, then at +0x14 the record's offset from S + 4.
    PutBe32(m_registers, kNicknameSection, kNicknameSectionLength);
    // 0x120 - 0x100 - 4 = 0x1C, so with the flag the field reads 0x8000001C.
    PutBe32(m_registers, kNicknameSection + kNicknameRecordField,
            kNicknameRecordFlag | (kNicknameRecord - kNicknameSection - 4));
    // The record: length in bits 31..24 of its first quadlet, characters after it, most
    // significant byte first. The nickname is at most 255 characters (64 quadlets).
    const std::string& nickname = setup.device.nickname;
    // The length has to fit this one byte. A nickname of 255 characters ends at 0x21F, well below
    // the vendor table at 0x300.
    m_registers[kNicknameRecord] = static_cast<std::uint8_t>(nickname.size());
    std::copy(nickname.begin(), nickname.end(), m_registers.begin() + kNicknameRecord + 1);

    PutBe32(m_registers, kVendorTable + kVendorEntryCountField,
            static_cast<std::uint32_t>(std::size(kVendorTableEntries)));
    std::uint32_t entry = kVendorTable + kVendorEntries;
    // Entries start at 0x304, 0x318 and 0x32C, and the bytes after their first three quadlets stay
    // zero. A fourth would still fit below the block at 0x360; a fifth would overlap it.
    for (const auto& vendor : kVendorTableEntries) {
        PutBe32(m_registers, entry + kEntryVendorId, vendor.vendorId);
        PutBe32(m_registers, entry + kEntryVersion, vendor.version);
        PutBe32(m_registers, entry + kEntryBlockOffset, vendor.blockOffset);
        entry += kVendorEntrySize;
    }
    PutBe32(m_registers, kVendorBlock + kBlockSettingsAdrHi, kSettingsAdrHiField);
    PutBe32(m_registers, kVendorBlock + kBlockSettingsOffset, kSettingsOffsetFromBlock);
}

std::uint32_t TargetDevice::Read(std::uint64_t address, std::span<std::uint8_t> out, TimePoint now,
                                 std::string& note)
{
    if (Inside(address, out.size(), kRegisterBase, kRegisterSize)) {
        auto offset = static_cast<std::uint32_t>(address - kRegisterBase);
        std::copy_n(m_registers.begin() + offset, out.size(), out.begin());
        constexpr std::uint32_t kLock = kVendorBlock + kBlockLockWord;
        // True when the read shares at least one byte with the lock word: eight bytes at 0x35C do,
        // four do not. Reads elsewhere therefore never ask the fault plan about LockTaken.
        if (offset < kLock + 4 && offset + out.size() > kLock) {
            std::uint32_t lock = m_lockWord;
            if (m_context.faults->Hit(FaultKind::LockTaken, m_context.site) != nullptr) {
                // Only this answer changes; m_lockWord keeps its value for later reads.
                lock = VENDOR_LOCK_TAKEN;
                note += " fault=lock_taken";
            }
            std::array<std::uint8_t, 4> word{};
            PutBe32(word, 0, lock);
            // Bytewise because a read may start before the word or inside it: eight bytes at 0x35C
            // take it in out[4] to out[7], two at 0x362 get its last two bytes.
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (offset + i >= kLock && offset + i < kLock + 4) {
                    out[i] = word[offset + i - kLock];
                }
            }
        }
        return kStatusSuccess;
    }
    if (Inside(address, out.size(), kSettingsBase, kSettingsAreaSize)) {
        auto offset = static_cast<std::size_t>(address - kSettingsBase);
        std::copy_n(m_state.settings.begin() + offset, out.size(), out.begin());
        return kStatusSuccess;
    }
    if (Inside(address, out.size(), kLoaderBase, kLoaderRegionSize)) {
        return m_loader->Read(static_cast<std::uint32_t>(address - kLoaderBase), out, now, note);
    }
    return kErrorAddressUnmapped;
}

std::uint32_t TargetDevice::Write(std::uint64_t address, std::span<const std::uint8_t> data,
                                  TimePoint now, std::string& note)
{
    if (Inside(address, data.size(), kRegisterBase, kRegisterSize)) {
        return WriteRegisterSpace(static_cast<std::uint32_t>(address - kRegisterBase), data, note);
    }
    if (Inside(address, data.size(), kSettingsBase, kSettingsAreaSize)) {
        return WriteSettings(static_cast<std::uint32_t>(address - kSettingsBase), data, note);
    }
    if (Inside(address, data.size(), kLoaderBase, kLoaderRegionSize)) {
        return m_loader->Write(static_cast<std::uint32_t>(address - kLoaderBase), data, now, note);
    }
    return kErrorAddressUnmapped;
}

// Only the lock word is writable, and only as a whole quadlet.
std::uint32_t TargetDevice::WriteRegisterSpace(std::uint32_t offset,
                                               std::span<const std::uint8_t> data,
                                               std::string& note)
{
    if (offset != kVendorBlock + kBlockLockWord || data.size() != 4) {
        note += " read-only";
        return kErrorReadOnly;
    }
    // Any value is taken without comparing it to the current one. The word is not part of m_state,
    // so it is not saved and a newly built device starts with the lock free.
    m_lockWord = GetBe32(data, 0);
    note += m_lockWord == VENDOR_LOCK_FREE    ? " lock=free"
            : m_lockWord == VENDOR_LOCK_TAKEN ? " lock=taken"
                                              : " lock=other";
    return kStatusSuccess;
}

std::uint32_t TargetDevice::WriteSettings(std::uint32_t offset, std::span<const std::uint8_t> data,
                                          std::string& note)
{
    // Two bytes at 94 end just before the ID and do not count; three do. Testing this first keeps
    // other settings writes from consulting the RepairIgnored fault.
    bool touchesVendorId = offset < kStoredVendorIdEnd && offset + data.size() > kStoredVendorId;
    if (touchesVendorId &&
        m_context.faults->Hit(FaultKind::RepairIgnored, m_context.site) != nullptr) {
        // The whole write is dropped, including bytes outside the ID, yet the bus reports success,
        // so only a read back reveals it.
        note += " fault=repair_ignored";
        return kStatusSuccess;
    }
    std::copy(data.begin(), data.end(), m_state.settings.begin() + offset);
    note += " settings+" + std::to_string(offset);
    Save();
    return kStatusSuccess;
}

// Runs after settings writes and from the loader's callback. A failure is logged and printed but
// does not alter the bus status: the change stays in memory, and the next Save passes the full
// state again.
void TargetDevice::Save()
{
    std::string error;
    if (!m_store.Save(m_eui64, m_state, error)) {
        m_context.Event("state file not written: " + error);
        std::fprintf(stderr, "ieee1394-bus-sim: state file not written: %s\n", error.c_str());
    }
}

// Register and settings accesses take effect at once; the loader alone has work that waits for
// time to pass.
void TargetDevice::Advance(TimePoint now) { m_loader->Advance(now); }

std::optional<TimePoint> TargetDevice::NextDeadline() const { return m_loader->NextDeadline(); }

}  // namespace sim
