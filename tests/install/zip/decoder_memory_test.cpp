// A worker's decoder memory: what an entry gives back stays resident up to
// the kept limit for the next entry, and only that; the system's own page
// table (mincore) is the judge.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "install/zip/decoders.hpp"

namespace launcher::zip {
namespace {

const size_t PAGE = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
constexpr size_t MiB = size_t{1} << 20;

uint8_t* page_of(void* p) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) / PAGE * PAGE);
}

// Resident bytes of [start, start + bytes); -1 when not mapped at all.
long resident(void* start, size_t bytes) {
    uint8_t* first = page_of(start);
    const size_t pages = (static_cast<uint8_t*>(start) + bytes - first + PAGE - 1) / PAGE;
    std::vector<unsigned char> map(pages);
    if (::mincore(first, pages * PAGE, map.data()) != 0) return errno == ENOMEM ? -1 : -2;
    long count = 0;
    for (unsigned char m : map) count += m & 1;
    return count * static_cast<long>(PAGE);
}

// An entry that asks for `size` and touches its first `touched` bytes.
void* entry(DecoderMemory& memory, size_t size, size_t touched) {
    memory.begin_entry(touched);
    void* p = memory.allocate(size);
    if (p) std::memset(p, 0x5a, touched);
    return p;
}

TEST(DecoderMemory, KeepsWhatTheEntryTouchedForTheNextEntryUpToTheLimit) {
    DecoderMemory memory;
    // bzip2's tables: 3.6 MB, all touched by a large entry.
    void* tables = entry(memory, 3600000, 3600000);
    ASSERT_NE(tables, nullptr);
    memory.release(tables);
    EXPECT_GE(resident(tables, 3600000), 3600000 - static_cast<long>(PAGE));
    EXPECT_LE(memory.kept_resident(), DecoderMemory::KEPT_RESIDENT_BYTES);
    EXPECT_GE(memory.kept_resident(), 3600000u);
    // The next entry of the same shape gets the same block, still resident.
    memory.begin_entry(4000);
    void* again = memory.allocate(3600000);
    EXPECT_EQ(again, tables);
    EXPECT_EQ(memory.kept_resident(), 0u);
    memory.release(again);

    // A 32 MiB history of which an entry touched 12 MiB: 4 MiB stay.
    DecoderMemory big;
    void* history = entry(big, 32 * MiB, 12 * MiB);
    ASSERT_NE(history, nullptr);
    big.release(history);
    EXPECT_EQ(big.kept_resident(), DecoderMemory::KEPT_RESIDENT_BYTES);
    EXPECT_LE(resident(history, 32 * MiB), static_cast<long>(DecoderMemory::KEPT_RESIDENT_BYTES + PAGE));
    EXPECT_GE(resident(history, 3 * MiB), static_cast<long>(3 * MiB));

    // Given back on request, still mapped for reuse.
    big.trim();
    EXPECT_EQ(big.kept_resident(), 0u);
    EXPECT_EQ(resident(history, 32 * MiB), 0);
}

TEST(DecoderMemory, ABlockOutgrownByTheNextEntryIsUnmapped) {
    DecoderMemory memory;
    void* small = entry(memory, 1 * MiB, 1 * MiB);
    ASSERT_NE(small, nullptr);
    memory.release(small);
    EXPECT_GT(resident(small, MiB), 0);
    void* larger = entry(memory, 3 * MiB, 3 * MiB);
    ASSERT_NE(larger, nullptr);
    memory.release(larger);
    EXPECT_GE(memory.kept_resident(), 3 * MiB);
    EXPECT_LE(memory.kept_resident(), 3 * MiB + PAGE) << "the outgrown block is still kept";
    // A small entry now gets the larger block: the outgrown one is gone.
    memory.begin_entry(MiB);
    EXPECT_EQ(memory.allocate(MiB), larger);
    memory.release(larger);
}

}  // namespace
}  // namespace launcher::zip
