// Where the target device keeps what discovery and the vendor settings block read: its
// configuration ROM and the accepted identifiers, the nickname section, the vendor block
// table and the vendor settings area. The loader's registers are in fw_loader.h.
#pragma once

#include <cstddef>

#include "platform/win32/bus_driver.h"
#include "platform/win32/win_types.h"

// Every address below has AdrHi 0xFFFF, except those inside the vendor settings area.
constexpr WORD DEVICE_ADR_HI = 0xFFFF;

// --- Configuration ROM (IEEE 1212) -------------------------------------------------------------
// The ROM spans 1 KiB, 256 quadlets, from 0xFFFF_F000_0400. Every pointer and length that the
// ROM holds is bounded so that reads stay inside it.
constexpr DWORD CONFIG_ROM_START = CONFIG_ROM_ADR_LO;  // first quadlet: bits 31..24 the info length
constexpr DWORD CONFIG_ROM_SIZE = 0x400;
// The root directory header follows the bus information block: ROOT_BASE + 4 * info length.
constexpr DWORD CONFIG_ROM_ROOT_BASE = CONFIG_ROM_START + QUADLET_SIZE;

// A directory entry or a directory/leaf header, as a quadlet.
constexpr DWORD RomKey(DWORD quadlet) { return quadlet >> 24; }            // bits 31..24
constexpr DWORD RomValue(DWORD quadlet) { return quadlet & 0x00FFFFFFu; }  // bits 23..0
constexpr DWORD RomLength(DWORD header) { return header >> 16; }           // bits 31..16
constexpr DWORD RomInfoLength(DWORD first) { return first >> 24; }         // bits 31..24

constexpr DWORD ROM_KEY_VENDOR_ID = 0x03;     // immediate: 24-bit vendor ID
constexpr DWORD ROM_KEY_MODEL_ID = 0x17;      // immediate: 24-bit model ID
constexpr DWORD ROM_KEY_DIRECTORY = 0xC7;     // offset to the directory with the model name
constexpr DWORD ROM_KEY_TEXTUAL_LEAF = 0x81;  // offset to a textual descriptor leaf

// The maker's company ID, and the faulty ID that some devices store: its low byte zero.
constexpr DWORD MAKER_VENDOR_ID = 0x00B7C4;
constexpr DWORD FAULTY_VENDOR_ID = 0x00B700;
constexpr DWORD MODEL_ID_A = 0x130009;
constexpr DWORD MODEL_ID_B = 0x140022;
// The one combination that is passed over.
constexpr DWORD EXCLUDED_VENDOR_ID = FAULTY_VENDOR_ID;
constexpr DWORD EXCLUDED_MODEL_ID = MODEL_ID_B;

// --- Register space ------------------------------------------------------------------------------
// Pointers in the register space are byte offsets from REGISTER_BASE.
constexpr DWORD REGISTER_BASE = 0xE0000000;
constexpr DWORD NICKNAME_SECTION_POINTER = 0xE0000010;  // offset of the section S
constexpr DWORD VENDOR_TABLE_POINTER = 0xE0000018;      // offset of the vendor block table T

// Nickname: the quadlet at S + NICKNAME_RECORD_POINTER holds in bits 30..0 the offset of the
// counted string from S + 4. The string's first quadlet carries its length in bits 31..24
// and its first three characters below.
constexpr DWORD NICKNAME_RECORD_POINTER = 0x14;
constexpr DWORD NICKNAME_RECORD_BASE = 4;
constexpr DWORD NICKNAME_OFFSET_MASK = 0x7FFFFFFFu;
constexpr DWORD COUNTED_STRING_LENGTH_SHIFT = 24;  // 8 bits: 0 to 255 characters

// --- Vendor block table, byte offsets -------------------------------------------------------
struct VendorTable {
    static constexpr DWORD COUNT = 0;    // signed number of entries; 0 or less: none
    static constexpr DWORD ENTRIES = 4;  // entry i at ENTRIES + ENTRY_SIZE * i
    static constexpr DWORD ENTRY_SIZE = 20;
    static constexpr DWORD ENTRY_VENDOR_ID = 0;     // the maker's entry: MAKER_VENDOR_ID
    static constexpr DWORD ENTRY_TAG = 4;           // the maker's entry: MAKER_ENTRY_TAG
    static constexpr DWORD ENTRY_BLOCK_OFFSET = 8;  // the vendor block B, from the table
};
constexpr DWORD MAKER_ENTRY_TAG = 0x100;

struct VendorBlock {
    static constexpr DWORD LOCK = 0;             // VENDOR_LOCK_FREE or VENDOR_LOCK_TAKEN
    static constexpr DWORD SETTINGS_ADR_HI = 4;  // bits 15..0, minus 1 modulo 2^16
    static constexpr DWORD SETTINGS_OFFSET = 8;  // the settings area's AdrLo, from B
};
constexpr DWORD VENDOR_LOCK_FREE = 0x00000000;
constexpr DWORD VENDOR_LOCK_TAKEN = 0x00000001;

struct VendorSettings {
    static constexpr DWORD UPDATE_FLAGS = 18;  // 2 bytes: FF FF before an update
    static constexpr DWORD VENDOR_ID = 96;     // 3 bytes, least significant byte first
};
// The stored vendor ID read as a quadlet, bits 7..0 (the byte after the ID) cleared.
constexpr DWORD STORED_ID_MASK = 0xFFFFFF00u;
constexpr DWORD STORED_FAULTY_VENDOR_ID = 0x00B70000;  // 00 B7 00
constexpr DWORD STORED_MAKER_VENDOR_ID = 0xC4B70000;   // C4 B7 00
