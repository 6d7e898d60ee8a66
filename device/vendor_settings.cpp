// The device's vendor settings block: finding the maker's block through the vendor block
// table, its lock word, the check and repair of the stored vendor ID, and the step before an
// update. Every request goes to g_CurrentNode through its adapter handle.
#include <algorithm>

#include "bus/bus_requests.h"
#include "device/device_layout.h"
#include "device/fw_device.h"

namespace {

// A device lists a handful of vendors; the walk of the table stops after this many entries
// whatever count the device gives, so it makes at most 3 reads per entry for 256 entries.
constexpr LONG MAX_VENDOR_ENTRIES = 256;

// The repair writes the maker's ID, least significant byte first: C4 B7 00. The byte after
// it (settings + 99) is never written.
constexpr BYTE MAKER_ID_STORED_BYTES[] = {static_cast<BYTE>(MAKER_VENDOR_ID),
                                          static_cast<BYTE>(MAKER_VENDOR_ID >> 8),
                                          static_cast<BYTE>(MAKER_VENDOR_ID >> 16)};
constexpr BYTE UPDATE_FLAG_BYTES[] = {0xFF, 0xFF};

bool ReadOne(DWORD adrLo, DWORD& value, WORD adrHi = DEVICE_ADR_HI)
{
    return ReadQuadlets(g_CurrentNode.Handle, 1, &value, adrHi, adrLo);
}

bool WriteOne(DWORD adrLo, DWORD value)
{
    return WriteQuadlets(g_CurrentNode.Handle, 1, &value, DEVICE_ADR_HI, adrLo);
}

// Bits 15..0 minus 1, modulo 2^16: a stored 0 gives 0xFFFF.
WORD SettingsAdrHiFrom(DWORD stored) { return static_cast<WORD>((stored & 0xFFFFu) - 1u); }

}  // namespace

bool CFwDevice::FindVendorEntry(LONG count, DWORD table, DWORD& block)
{
    const LONG entries = std::min(count, MAX_VENDOR_ENTRIES);  // 0 or less: no entry
    for (LONG i = 0; i < entries; ++i) {
        const DWORD entry =
            table + VendorTable::ENTRIES + VendorTable::ENTRY_SIZE * static_cast<DWORD>(i);
        DWORD vendorId = 0;
        if (!ReadOne(entry + VendorTable::ENTRY_VENDOR_ID, vendorId)) {
            return false;
        }
        if (vendorId != MAKER_VENDOR_ID) {
            continue;
        }
        // Issued without testing their result: a failed read leaves the zero it started with.
        DWORD tag = 0;
        ReadOne(entry + VendorTable::ENTRY_TAG, tag);
        if (tag != MAKER_ENTRY_TAG) {
            continue;
        }
        DWORD offset = 0;
        ReadOne(entry + VendorTable::ENTRY_BLOCK_OFFSET, offset);
        block = table + offset;
        return true;
    }
    return false;
}

bool CFwDevice::LocateVendorBlock(WORD& settingsAdrHi, DWORD& settingsAdrLo)
{
    DWORD tableOffset = 0;
    if (!ReadOne(VENDOR_TABLE_POINTER, tableOffset)) {
        return false;
    }
    const DWORD table = REGISTER_BASE + tableOffset;
    DWORD count = 0;
    if (!ReadOne(table + VendorTable::COUNT, count)) {
        return false;
    }
    DWORD block = 0;
    if (!FindVendorEntry(static_cast<LONG>(count), table, block)) {
        return false;
    }
    m_dwVendorBlock = block;
    DWORD adrHi = 0;
    DWORD offset = 0;
    if (!ReadOne(block + VendorBlock::SETTINGS_ADR_HI, adrHi) ||
        !ReadOne(block + VendorBlock::SETTINGS_OFFSET, offset)) {
        return false;
    }
    settingsAdrHi = SettingsAdrHiFrom(adrHi);
    settingsAdrLo = block + offset;
    return true;
}

// A plain read followed by a plain write, as the device's firmware expects; no bus lock
// transaction and no read-back.
bool CFwDevice::TakeVendorLock()
{
    DWORD lock = 0;
    if (!ReadOne(m_dwVendorBlock + VendorBlock::LOCK, lock) || lock != VENDOR_LOCK_FREE) {
        return false;
    }
    return WriteOne(m_dwVendorBlock + VendorBlock::LOCK, VENDOR_LOCK_TAKEN);
}

bool CFwDevice::ReleaseVendorLock()
{
    return WriteOne(m_dwVendorBlock + VendorBlock::LOCK, VENDOR_LOCK_FREE);
}

// Rewrites the faulty stored vendor ID and verifies the result; any other stored value,
// the correct ID included, is left untouched.
bool CFwDevice::RepairStoredVendorId(WORD settingsAdrHi, DWORD settingsAdrLo)
{
    const DWORD address = settingsAdrLo + VendorSettings::VENDOR_ID;
    DWORD stored = 0;
    if (!ReadOne(address, stored, settingsAdrHi)) {
        return false;
    }
    if ((stored & STORED_ID_MASK) != STORED_FAULTY_VENDOR_ID) {
        return true;
    }
    if (!WriteBytes(g_CurrentNode.Handle, sizeof MAKER_ID_STORED_BYTES, MAKER_ID_STORED_BYTES,
                    settingsAdrHi, address)) {
        return false;
    }
    if (!ReadOne(address, stored, settingsAdrHi)) {
        return false;
    }
    return (stored & STORED_ID_MASK) == STORED_MAKER_VENDOR_ID;
}

bool CFwDevice::WriteUpdateFlags(WORD settingsAdrHi, DWORD settingsAdrLo)
{
    return WriteBytes(g_CurrentNode.Handle, sizeof UPDATE_FLAG_BYTES, UPDATE_FLAG_BYTES,
                      settingsAdrHi, settingsAdrLo + VendorSettings::UPDATE_FLAGS);
}

// Locates the block and takes its lock, does the work on the settings area, and writes the
// release on every way out once the lock is taken; the result is true only when the work and
// the release both succeeded.
bool CFwDevice::WorkUnderVendorLock(SettingsWork work)
{
    WORD adrHi = 0;
    DWORD adrLo = 0;
    if (!LocateVendorBlock(adrHi, adrLo)) {
        m_vendorFailure = VENDOR_STEP_LOCATE;
        return false;
    }
    if (!TakeVendorLock()) {
        m_vendorFailure = VENDOR_STEP_LOCK;
        return false;
    }
    const bool worked = (this->*work)(adrHi, adrLo);
    const bool released = ReleaseVendorLock();
    m_vendorFailure = !worked     ? VENDOR_STEP_WORK
                      : !released ? VENDOR_STEP_RELEASE
                                  : VENDOR_STEP_NONE;
    return worked && released;
}

bool CFwDevice::CheckVendorSettings()
{
    return WorkUnderVendorLock(&CFwDevice::RepairStoredVendorId);
}

// What CheckVendorSettings would meet, by reads alone: the block located, its lock word free,
// the stored vendor ID readable; a faulty one is noted, not repaired.
bool CFwDevice::CheckVendorSettingsReadOnly()
{
    WORD adrHi = 0;
    DWORD adrLo = 0;
    m_repairNeeded = false;
    if (!LocateVendorBlock(adrHi, adrLo)) {
        m_vendorFailure = VENDOR_STEP_LOCATE;
        return false;
    }
    DWORD lock = 0;
    if (!ReadOne(m_dwVendorBlock + VendorBlock::LOCK, lock) || lock != VENDOR_LOCK_FREE) {
        m_vendorFailure = VENDOR_STEP_LOCK;
        return false;
    }
    DWORD stored = 0;
    if (!ReadOne(adrLo + VendorSettings::VENDOR_ID, stored, adrHi)) {
        m_vendorFailure = VENDOR_STEP_WORK;
        return false;
    }
    m_repairNeeded = (stored & STORED_ID_MASK) == STORED_FAULTY_VENDOR_ID;
    m_vendorFailure = VENDOR_STEP_NONE;
    return true;
}

bool CFwDevice::PrepareForUpdate() { return WorkUnderVendorLock(&CFwDevice::WriteUpdateFlags); }
