// Memory pages: fresh blocks read as zero, also in place of a block just written and freed, and
// the calls refuse what they do not do.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/kernel.h"

namespace {

constexpr std::size_t kBlockSize = 4u << 20;
constexpr std::size_t kPage = 4096;

// Samples the first and last byte of each page instead of reading the whole block: 4 MiB in pages
// of 4096 bytes are 1024 pages, so 2048 reads.
bool ReadsZeroOnEveryPage(const unsigned char* block)
{
    for (std::size_t at = 0; at < kBlockSize; at += kPage) {
        if (block[at] != 0 || block[at + kPage - 1] != 0) {
            return false;
        }
    }
    return true;
}

TEST(MemoryPages, FreshBlocksReadZeroAlsoAfterAWrittenBlockWasFreed)
{
    // Rounds 1 and 2 are the ones that matter: they allocate the same size just after a block full
    // of 0xA5 was freed, so memory reused without clearing would show.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto* block = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, kBlockSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(ReadsZeroOnEveryPage(block));
        std::memset(block, 0xA5, kBlockSize);
        EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
    }
}

TEST(MemoryPages, RefusesWhatItDoesNotDo)
{
    int local = 0;
    struct AllocCase {
        LPVOID address;
        std::size_t size;
        DWORD type;
        DWORD protect;
    };
    // Each row departs from an accepted call in one argument: a requested address, a size of zero,
    // a reservation without commit, and a protection other than PAGE_READWRITE.
    const AllocCase allocs[] = {
        {&local, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
        {nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
        {nullptr, kPage, MEM_RESERVE, PAGE_READWRITE},
        {nullptr, kPage, MEM_COMMIT | MEM_RESERVE, 0x02u},
    };
    for (const AllocCase& c : allocs) {
        // Cleared each time so that an error left by the row before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }

    LPVOID block = VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(block, nullptr);
    struct FreeCase {
        LPVOID address;
        std::size_t size;
        DWORD type;
    };
    // A release takes the block's start and a size of zero. The refused rows that name block must
    // leave it allocated, since the release after the loop has to succeed.
    const FreeCase frees[] = {
        {&local, 0, MEM_RELEASE},  // not from VirtualAlloc
        {block, kPage, MEM_RELEASE},
        {block, 0, 0x4000u},
        {nullptr, 0, MEM_RELEASE},
    };
    for (const FreeCase& c : frees) {
        SetLastError(0);
        EXPECT_FALSE(VirtualFree(c.address, c.size, c.type));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(block, 0, MEM_RELEASE)) << "a block is released once";
}

}  // namespace
