// Memory pages on anonymous mappings. The sizes of live blocks are kept here, as releasing a
// block names only its address.
#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>

#include "platform/win32/kernel.h"

namespace {

// Blocks of pages are handed out as private anonymous mappings and recorded by address in one
// process-wide table. Allocation maps first and then records; release looks the address up,
// removes its entry and unmaps the recorded length. One mutex guards the table, and the mapping
// calls run outside it.
struct Blocks {
    std::mutex mutex;
    std::map<void*, std::size_t> sizes;
};

Blocks& LiveBlocks()
{
    static Blocks* blocks = new Blocks;  // outlives static objects that free blocks late
    return *blocks;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, std::size_t size, DWORD allocationType, DWORD protect)
{
    // Only a new read-write block, reserved and committed in one step at an address the kernel
    // picks, is served.
    if (address != nullptr || size == 0 || allocationType != (MEM_COMMIT | MEM_RESERVE) ||
        protect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Blocks& blocks = LiveBlocks();
    try {
        std::lock_guard lock(blocks.mutex);
        blocks.sizes.emplace(block, size);
    } catch (const std::bad_alloc&) {
        ::munmap(block, size);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return block;
}

BOOL VirtualFree(LPVOID address, std::size_t size, DWORD freeType)
{
    if (address == nullptr || size != 0 || freeType != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Blocks& blocks = LiveBlocks();
    std::size_t length = 0;
    {
        std::lock_guard lock(blocks.mutex);
        auto it = blocks.sizes.find(address);
        if (it == blocks.sizes.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        length = it->second;
        // The entry goes before the pages do: once unmapped, the address may go to another
        // thread's allocation, whose emplace would find the old entry and insert nothing.
        blocks.sizes.erase(it);
    }
    ::munmap(address, length);
    return TRUE;
}
