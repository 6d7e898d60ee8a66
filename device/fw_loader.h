// The PC side of the device's firmware loader: its registers, the five loader commands with
// their parameter blocks, and the look-up of the flash image "dice".
#pragma once

#include <atomic>
#include <cstddef>

#include "device/image_descriptor.h"
#include "platform/win32/win_types.h"

// Results of every loader command.
enum LoaderResult : int {
    LOADER_OK = 0,             // status 0, or stopped through the stop cell while polling
    LOADER_TIMEOUT = 1,        // the execute bit was still set when the time-out ran out
    LOADER_IO_ERROR = 2,       // a bus read or write failed
    LOADER_BUSY = 3,           // the execute bit was already set; no opcode was written
    LOADER_DEVICE_ERROR = 4,   // the command finished with a nonzero status
    LOADER_NAME_TOO_LONG = 5,  // an image name over 15 characters; nothing was written
};

// Loader locations: AdrHi 0xFFFF and these AdrLo values.
constexpr WORD LOADER_ADR_HI = 0xFFFF;
constexpr DWORD LOADER_REG_COMMAND = 0xE0100004;  // bit 31 execute, bits 30..0 the opcode
constexpr DWORD LOADER_REG_STATUS = 0xE0100008;   // status of the last finished command, 0 = ok
constexpr DWORD LOADER_REG_PARAMS = 0xE010002C;   // parameter blocks in, results out
constexpr DWORD LOADER_EXECUTE = 0x80000000;

enum LoaderOpcode : DWORD {
    LOADER_OP_READ_DESCRIPTOR = 0,
    LOADER_OP_DELETE_IMAGE = 1,
    LOADER_OP_CREATE_IMAGE = 2,
    LOADER_OP_UPLOAD_BLOCK = 3,
    LOADER_OP_UPLOAD_SUM = 4,
};

// Time-outs of the commands, and the pauses between polls of the command register.
constexpr DWORD LOADER_TIMEOUT_READ_DESCRIPTOR_MS = 400;
constexpr DWORD LOADER_TIMEOUT_DELETE_IMAGE_MS = 60000;
constexpr DWORD LOADER_TIMEOUT_CREATE_IMAGE_MS = 60000;
constexpr DWORD LOADER_TIMEOUT_UPLOAD_BLOCK_MS = 200;
constexpr DWORD LOADER_TIMEOUT_UPLOAD_SUM_MS = 4000;
constexpr DWORD LOADER_POLL_PAUSE_FLASH_MS = 1000;  // delete and create: flash erase and write
constexpr DWORD LOADER_POLL_PAUSE_MS = 10;          // every other command

// The value of a stop cell that asks a running command to stop waiting.
constexpr LONG LOADER_STOP_REQUESTED = 255;

// Image names: at most 15 characters, so that name and NUL fit a 16-byte field.
constexpr std::size_t LOADER_NAME_MAX_LENGTH = 15;

// Parameter blocks, as quadlet indexes from LOADER_REG_PARAMS. Strings inside them are packed
// four bytes to a quadlet, the first byte in the least significant 8 bits.
struct ReadDescriptorBlock {
    static constexpr std::size_t INDEX = 0;
    static constexpr DWORD QUADLETS = 1;
    // Result: the descriptor, from quadlet 0.
};
struct DeleteImageBlock {
    static constexpr std::size_t NAME = 0;    // name, NUL and zero fill: (n + 4) div 4 quadlets
    static constexpr DWORD MAX_QUADLETS = 4;  // a 15-character name and its NUL
};
struct CreateImageBlock {
    static constexpr std::size_t LENGTH = 0;  // bytes uploaded
    static constexpr std::size_t FIRST_VALUE = 1;
    static constexpr std::size_t SECOND_VALUE = 2;
    static constexpr std::size_t NAME = 3;  // 16-byte field: name, NUL, zero fill
    static constexpr DWORD NAME_QUADLETS = 4;
    static constexpr DWORD QUADLETS = 7;
};
struct UploadBlockLayout {
    static constexpr std::size_t OFFSET = 0;  // image offset of the block's first byte
    static constexpr std::size_t LENGTH = 1;  // data bytes in the block
    static constexpr std::size_t DATA = 2;    // the data, packed, zero fill in the last quadlet
    static constexpr DWORD HEADER_QUADLETS = 2;
};
struct UploadSumBlock {
    static constexpr std::size_t LENGTH = 0;  // bytes to sum
    static constexpr DWORD QUADLETS = 1;
    // Result: the device's 32-bit sum, in quadlet 0.
    static constexpr DWORD RESULT_QUADLETS = 1;
};

// One block of image data for UploadBlock. A length above UPLOAD_BLOCK_MAX_DATA is refused.
constexpr DWORD UPLOAD_BLOCK_MAX_DATA = 512;
struct UploadBlockRecord {
    DWORD offset;
    DWORD length;
    BYTE data[UPLOAD_BLOCK_MAX_DATA];
};
// The largest parameter block: an upload block of 512 data bytes, 130 quadlets.
constexpr DWORD LOADER_PARAMS_MAX_QUADLETS =
    UploadBlockLayout::HEADER_QUADLETS + UPLOAD_BLOCK_MAX_DATA / 4;

// A cell that another thread sets to LOADER_STOP_REQUESTED; null when the command has none.
using LoaderStopCell = const std::atomic<LONG>*;

// The device's flash image that FindImage looks for, and the descriptor indexes it reads.
constexpr char LOADER_IMAGE_NAME[] = "dice";
constexpr DWORD LOADER_MAX_DESCRIPTORS = 32;

// True when the descriptor names the image "dice", ASCII case ignored, with its NUL at byte 4.
bool DescriptorNamesFlashImage(const ImageDescriptor& descriptor);

// The loader keeps its own copy of the target's adapter handle, m_hAdapter, for its commands:
// the update worker drives it while the window's thread owns g_CurrentNode, which only
// discovery writes. Both name the same adapter after a discovery (the window hands the handle
// over with SetHandle); FindImage, which runs on the window's thread during discovery, takes
// it from g_CurrentNode itself. The window closes the handle on Refresh, never the loader.
class CFwLoader {
public:
    // Stores the adapter handle through which the target is reached; returns 0. The handle is
    // not owned.
    DWORD SetHandle(HANDLE adapter);

    // Starts the command whose parameter block is already in place and waits for its end.
    // status receives the status register when it is read and is left untouched otherwise.
    int ExecuteLoaderCommand(DWORD& status, DWORD opcode, DWORD timeoutMs, LoaderStopCell stop);

    int ReadImageDescriptor(DWORD& status, DWORD index, ImageDescriptor* descriptor);
    int DeleteImage(DWORD& status, const char* name, LoaderStopCell stop);
    int CreateImage(DWORD& status, DWORD length, DWORD firstValue, DWORD secondValue,
                    const char* name, LoaderStopCell stop);
    int UploadBlock(DWORD& status, const UploadBlockRecord& block);
    int ReadUploadSum(DWORD& status, DWORD length, DWORD* sum);

    // The descriptor of the image "dice" (ASCII case ignored) among indexes 0 to 31 of the
    // target in g_CurrentNode; false, with the descriptor untouched, when none is found or a
    // read fails.
    bool FindImage(ImageDescriptor* descriptor);

    // What a look at the device's descriptors tells of the image "dice".
    enum class ImageLook {
        Found,
        Absent,     // the device refused the next index (its list ends) or 32 held none
        Uncertain,  // a read failed otherwise (bus error, time-out, busy loader)
    };
    // Looks for "dice" as FindImage does, through the loader's own handle, telling the end of
    // the list from a look cut short; the descriptor, when given, receives the one found.
    ImageLook LookForImage(ImageDescriptor* descriptor = nullptr);

protected:
    HANDLE m_hAdapter = nullptr;
    DWORD m_dwCommand = 0;
    DWORD m_dwStatus = 0;

private:
    // Every command's sequence: its parameter block written, the command run, and, when it
    // ended with LOADER_OK, resultCount result quadlets read back from the parameter area.
    int RunLoaderCommand(DWORD& status, DWORD opcode, DWORD timeoutMs, LoaderStopCell stop,
                         DWORD paramCount, const DWORD* params, DWORD resultCount = 0,
                         DWORD* results = nullptr);
    // What the command register shows after a write of the command that may have been lost.
    enum class CommandSeen { Taken, NotTaken, OtherRunning };
    // Writes the opcode with the execute bit: LOADER_OK once the device has taken it, else
    // LOADER_IO_ERROR, or LOADER_BUSY when another command turns out to run.
    int StartCommand(DWORD opcode);
    CommandSeen WhatTheDeviceDid(DWORD opcode, DWORD idle) const;
    bool WriteParams(DWORD count, const DWORD* quadlets);
    bool ReadParams(DWORD count, DWORD* quadlets);
};
