// The loader client: one command at a time, parameter block first, then the opcode with the
// execute bit, polls of the command register until the device clears it, and the status.
#include "device/fw_loader.h"

#include <cstring>

#include "bus/bus_requests.h"
#include "bus/node_record.h"
#include "platform/win32/kernel.h"

namespace {

// Byte k of a string goes into bits 8*(k mod 4) .. 8*(k mod 4)+7 of quadlet k div 4: the
// device receives every group of four string bytes in reverse order. The quadlets must be
// zero beforehand, so that bytes past the end of the string stay zero.
void PackStringBytes(const BYTE* bytes, std::size_t count, DWORD* quadlets)
{
    for (std::size_t k = 0; k < count; ++k) {
        quadlets[k / 4] |= static_cast<DWORD>(bytes[k]) << (8 * (k % 4));
    }
}

// The length of an image name, or LOADER_NAME_MAX_LENGTH + 1 for any name that is too long;
// a missing name counts as too long. Never looks further than one byte past the limit.
std::size_t BoundedNameLength(const char* name)
{
    if (name == nullptr) {
        return LOADER_NAME_MAX_LENGTH + 1;
    }
    return strnlen(name, LOADER_NAME_MAX_LENGTH + 1);
}

// Packs the name and its NUL into quadlets that the caller zeroed.
void PackName(const char* name, std::size_t length, DWORD* quadlets)
{
    PackStringBytes(reinterpret_cast<const BYTE*>(name), length, quadlets);
}

DWORD PollPauseFor(DWORD opcode)
{
    return opcode == LOADER_OP_DELETE_IMAGE || opcode == LOADER_OP_CREATE_IMAGE
               ? LOADER_POLL_PAUSE_FLASH_MS
               : LOADER_POLL_PAUSE_MS;
}

// A backstop for a clock that stands still: each poll is followed by a pause of pauseMs, so
// with a running clock the time-out ends the loop after at most timeoutMs / pauseMs + 1 polls.
DWORD MaxPollsFor(DWORD timeoutMs, DWORD pauseMs) { return timeoutMs / pauseMs + 2; }

// Commands that do no harm when the device runs them twice: they read, or write the same bytes
// to the same place again. Deleting and creating an image are not among them.
bool CommandMayRunTwice(DWORD opcode)
{
    return opcode != LOADER_OP_DELETE_IMAGE && opcode != LOADER_OP_CREATE_IMAGE;
}

bool StopRequested(LoaderStopCell stop)
{
    return stop != nullptr && stop->load() == LOADER_STOP_REQUESTED;
}

char AsciiLower(BYTE c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

}  // namespace

bool DescriptorNamesFlashImage(const ImageDescriptor& descriptor)
{
    constexpr std::size_t length = sizeof(LOADER_IMAGE_NAME) - 1;
    for (std::size_t k = 0; k < length; ++k) {
        if (AsciiLower(descriptor.NameByte(k)) != LOADER_IMAGE_NAME[k]) {
            return false;
        }
    }
    return descriptor.NameByte(length) == 0;
}

DWORD CFwLoader::SetHandle(HANDLE adapter)
{
    m_hAdapter = adapter;
    return 0;
}

bool CFwLoader::WriteParams(DWORD count, const DWORD* quadlets)
{
    return WriteQuadlets(m_hAdapter, count, quadlets, LOADER_ADR_HI, LOADER_REG_PARAMS);
}

bool CFwLoader::ReadParams(DWORD count, DWORD* quadlets)
{
    return ReadQuadlets(m_hAdapter, count, quadlets, LOADER_ADR_HI, LOADER_REG_PARAMS);
}

int CFwLoader::ExecuteLoaderCommand(DWORD& status, DWORD opcode, DWORD timeoutMs,
                                    LoaderStopCell stop)
{
    if (!ReadQuadlets(m_hAdapter, 1, &m_dwCommand, LOADER_ADR_HI, LOADER_REG_COMMAND)) {
        return LOADER_IO_ERROR;
    }
    if ((m_dwCommand & LOADER_EXECUTE) != 0) {
        return LOADER_BUSY;
    }
    if (const int started = StartCommand(opcode); started != LOADER_OK) {
        return started;
    }

    const DWORD pauseMs = PollPauseFor(opcode);
    const DWORD maxPolls = MaxPollsFor(timeoutMs, pauseMs);
    const DWORD start = timeGetTime();
    bool finished = false;
    // Bounded by the time-out (elapsed time modulo 2^32) and by maxPolls.
    for (DWORD polls = 0; polls < maxPolls && timeGetTime() - start < timeoutMs; ++polls) {
        if (StopRequested(stop)) {
            return LOADER_OK;  // the command may still run; the status is not read
        }
        if (!ReadQuadlets(m_hAdapter, 1, &m_dwCommand, LOADER_ADR_HI, LOADER_REG_COMMAND)) {
            return LOADER_IO_ERROR;
        }
        if ((m_dwCommand & LOADER_EXECUTE) == 0) {
            finished = true;
            break;
        }
        Sleep(pauseMs);
    }
    if (!finished) {
        return LOADER_TIMEOUT;  // nothing is sent to cancel the command
    }

    if (!ReadQuadlets(m_hAdapter, 1, &m_dwStatus, LOADER_ADR_HI, LOADER_REG_STATUS)) {
        return LOADER_IO_ERROR;
    }
    status = m_dwStatus;
    return m_dwStatus == 0 ? LOADER_OK : LOADER_DEVICE_ERROR;
}

// The write of the command is not sent again blindly, as the transport would send it: after an
// attempt that may have reached the device, the command register tells whether the device took
// the command. Attempts and pauses are the transport's.
int CFwLoader::StartCommand(DWORD opcode)
{
    const DWORD idle = m_dwCommand;  // as the busy check read it
    for (DWORD attempt = 1; attempt <= WRITE_MAX_ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            Sleep(WRITE_RETRY_DELAY_MS);
        }
        m_dwCommand = opcode | LOADER_EXECUTE;
        const DWORD status =
            WriteQuadletsOnce(m_hAdapter, 1, &m_dwCommand, LOADER_ADR_HI, LOADER_REG_COMMAND);
        if (status == ERROR_SUCCESS) {
            return LOADER_OK;
        }
        if (!IsRetriedWriteStatus(status)) {
            return LOADER_IO_ERROR;
        }
        if (status == ERROR_RETRY) {
            continue;  // refused before the device saw it
        }
        if (!ReadQuadlets(m_hAdapter, 1, &m_dwCommand, LOADER_ADR_HI, LOADER_REG_COMMAND)) {
            return LOADER_IO_ERROR;
        }
        switch (WhatTheDeviceDid(opcode, idle)) {
        case CommandSeen::Taken: return LOADER_OK;
        case CommandSeen::OtherRunning: return LOADER_BUSY;
        case CommandSeen::NotTaken: break;
        }
    }
    return LOADER_IO_ERROR;
}

// Reads m_dwCommand, read back after a write of the command that may have been lost, against the
// value the busy check read before it (idle).
CFwLoader::CommandSeen CFwLoader::WhatTheDeviceDid(DWORD opcode, DWORD idle) const
{
    const bool executing = (m_dwCommand & LOADER_EXECUTE) != 0;
    if ((m_dwCommand & ~LOADER_EXECUTE) != opcode) {
        return executing ? CommandSeen::OtherRunning : CommandSeen::NotTaken;
    }
    if (executing || m_dwCommand != idle) {
        return CommandSeen::Taken;  // running, or run and finished
    }
    // The register reads as it did before the write, which was this same command: it either
    // never arrived, or ran and finished already. A command that may run twice is sent again;
    // any other counts as taken, and the status register, read as after any command, tells its
    // outcome (or the outcome of the same command before it, which the caller already retries).
    return CommandMayRunTwice(opcode) ? CommandSeen::NotTaken : CommandSeen::Taken;
}

int CFwLoader::RunLoaderCommand(DWORD& status, DWORD opcode, DWORD timeoutMs, LoaderStopCell stop,
                                DWORD paramCount, const DWORD* params, DWORD resultCount,
                                DWORD* results)
{
    if (!WriteParams(paramCount, params)) {
        return LOADER_IO_ERROR;
    }
    const int result = ExecuteLoaderCommand(status, opcode, timeoutMs, stop);
    if (result != LOADER_OK || resultCount == 0) {
        return result;
    }
    // A failed read leaves the results as they were.
    return ReadParams(resultCount, results) ? LOADER_OK : LOADER_IO_ERROR;
}

int CFwLoader::ReadImageDescriptor(DWORD& status, DWORD index, ImageDescriptor* descriptor)
{
    if (descriptor == nullptr) {
        return LOADER_IO_ERROR;  // nowhere to put the result: nothing is sent
    }
    DWORD block[ReadDescriptorBlock::QUADLETS] = {};
    block[ReadDescriptorBlock::INDEX] = index;
    return RunLoaderCommand(status, LOADER_OP_READ_DESCRIPTOR, LOADER_TIMEOUT_READ_DESCRIPTOR_MS,
                            nullptr, ReadDescriptorBlock::QUADLETS, block,
                            IMAGE_DESCRIPTOR_QUADLETS, descriptor->quadlets);
}

int CFwLoader::DeleteImage(DWORD& status, const char* name, LoaderStopCell stop)
{
    const std::size_t length = BoundedNameLength(name);
    if (length > LOADER_NAME_MAX_LENGTH) {
        return LOADER_NAME_TOO_LONG;
    }
    // The name and its NUL: (n + 4) div 4 quadlets.
    DWORD block[DeleteImageBlock::MAX_QUADLETS] = {};
    const DWORD quadlets = static_cast<DWORD>((length + 4) / 4);
    PackName(name, length, block + DeleteImageBlock::NAME);
    return RunLoaderCommand(status, LOADER_OP_DELETE_IMAGE, LOADER_TIMEOUT_DELETE_IMAGE_MS, stop,
                            quadlets, block);
}

int CFwLoader::CreateImage(DWORD& status, DWORD length, DWORD firstValue, DWORD secondValue,
                           const char* name, LoaderStopCell stop)
{
    const std::size_t nameLength = BoundedNameLength(name);
    if (nameLength > LOADER_NAME_MAX_LENGTH) {
        return LOADER_NAME_TOO_LONG;
    }
    DWORD block[CreateImageBlock::QUADLETS] = {};
    block[CreateImageBlock::LENGTH] = length;
    block[CreateImageBlock::FIRST_VALUE] = firstValue;
    block[CreateImageBlock::SECOND_VALUE] = secondValue;
    PackName(name, nameLength, block + CreateImageBlock::NAME);
    return RunLoaderCommand(status, LOADER_OP_CREATE_IMAGE, LOADER_TIMEOUT_CREATE_IMAGE_MS, stop,
                            CreateImageBlock::QUADLETS, block);
}

int CFwLoader::UploadBlock(DWORD& status, const UploadBlockRecord& block)
{
    // The data array holds UPLOAD_BLOCK_MAX_DATA bytes; a longer length would pack bytes from
    // beyond it, so it is refused before anything is written.
    if (block.length > UPLOAD_BLOCK_MAX_DATA) {
        return LOADER_IO_ERROR;
    }
    DWORD params[LOADER_PARAMS_MAX_QUADLETS] = {};
    params[UploadBlockLayout::OFFSET] = block.offset;
    params[UploadBlockLayout::LENGTH] = block.length;
    PackStringBytes(block.data, block.length, params + UploadBlockLayout::DATA);
    const DWORD quadlets = (block.length + 11) / 4;  // header and data, to whole quadlets
    return RunLoaderCommand(status, LOADER_OP_UPLOAD_BLOCK, LOADER_TIMEOUT_UPLOAD_BLOCK_MS, nullptr,
                            quadlets, params);
}

int CFwLoader::ReadUploadSum(DWORD& status, DWORD length, DWORD* sum)
{
    if (sum == nullptr) {
        return LOADER_IO_ERROR;  // nowhere to put the result: nothing is sent
    }
    DWORD block[UploadSumBlock::QUADLETS] = {};
    block[UploadSumBlock::LENGTH] = length;
    return RunLoaderCommand(status, LOADER_OP_UPLOAD_SUM, LOADER_TIMEOUT_UPLOAD_SUM_MS, nullptr,
                            UploadSumBlock::QUADLETS, block, UploadSumBlock::RESULT_QUADLETS, sum);
}

bool CFwLoader::FindImage(ImageDescriptor* descriptor)
{
    if (descriptor == nullptr) {
        return false;
    }
    m_hAdapter = g_CurrentNode.Handle;
    return LookForImage(descriptor) == ImageLook::Found;
}

CFwLoader::ImageLook CFwLoader::LookForImage(ImageDescriptor* descriptor)
{
    for (DWORD index = 0; index < LOADER_MAX_DESCRIPTORS; ++index) {
        ImageDescriptor candidate;
        DWORD status = 0;  // not looked at: a device error is the end of the list
        const int result = ReadImageDescriptor(status, index, &candidate);
        if (result == LOADER_DEVICE_ERROR) {
            return ImageLook::Absent;
        }
        if (result != LOADER_OK) {
            return ImageLook::Uncertain;
        }
        if (DescriptorNamesFlashImage(candidate)) {
            if (descriptor != nullptr) {
                *descriptor = candidate;
            }
            return ImageLook::Found;
        }
    }
    return ImageLook::Absent;
}
