// A worker's decoder memory: what an entry gives back stays resident up to
// the kept limit for the next entry, and only that; the system's own page
// table (mincore) is the judge.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

// Bytes of [start, start + bytes) that the system holds in large pages, from
// the mappings' own account in /proc/self/smaps (whole mappings that overlap
// the range count: the decoder memory is mapped block by block).
long large_resident(void* start, size_t bytes) {
    const auto first = reinterpret_cast<uintptr_t>(start);
    const uintptr_t end = first + bytes;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    long total = 0;
    while (std::getline(smaps, line)) {
        uintptr_t low = 0, high = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> low >> dash >> high && dash == '-') {
            inside = low < end && high > first;
        } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
            total += std::stol(line.substr(14)) * 1024;
        }
    }
    return total;
}

// Whether this system hands out large pages to a block that asks for them.
bool large_pages_offered() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(in, modes);
    return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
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

// A history the entry fills far enough is read in large pages, and only where
// the entry fills it: a large page past that would hold memory that no
// decoder touches, outside the budget.
TEST(DecoderMemory, LargePagesCoverOnlyWhatALargeEntryFills) {
    if (!large_pages_offered()) GTEST_SKIP() << "the system offers no large pages";
    struct Case {
        const char* name;
        size_t size;
        size_t touched;
        bool large;
    };
    const Case cases[] = {
        {"an LZMA history filled to 21 MiB", 32 * MiB + 4096, 21 * MiB + 12345, true},
        {"a whole 12 MiB history", 12 * MiB, 12 * MiB, true},
        {"a small entry's few MiB of a large history", 32 * MiB, 5 * MiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderMemory memory;
        void* history = entry(memory, c.size, c.touched);
        ASSERT_NE(history, nullptr);
        const long huge = large_resident(history, c.size);
        if (c.large) {
            EXPECT_GT(huge, 0);
        } else {
            EXPECT_EQ(huge, 0);
        }
        // The block's header comes first: a page more at most.
        EXPECT_LE(resident(history, c.size), static_cast<long>((c.touched + PAGE - 1) / PAGE * PAGE + PAGE));
        memory.release(history);
    }
}

// A large entry's history kept for the next entries: a smaller entry that
// gets it must fault its own pages one by one again.
TEST(DecoderMemory, AHistoryKeptAfterALargeEntryIsSmallPagesForTheNext) {
    if (!large_pages_offered()) GTEST_SKIP() << "the system offers no large pages";
    DecoderMemory memory;
    void* history = entry(memory, 32 * MiB, 24 * MiB);
    ASSERT_NE(history, nullptr);
    ASSERT_GT(large_resident(history, 32 * MiB), 0);
    memory.release(history);
    const long kept = resident(history, 32 * MiB);

    // An entry that fills 7 MiB, too little for large pages, touches a byte
    // in each of two large pages' worth past the kept part.
    memory.begin_entry(7 * MiB);
    auto* again = static_cast<uint8_t*>(memory.allocate(32 * MiB));
    ASSERT_EQ(again, history);
    again[4 * MiB + 8192] = 1;
    again[6 * MiB + 8192] = 1;
    EXPECT_EQ(resident(history, 32 * MiB), kept + 2 * static_cast<long>(PAGE));
    memory.release(again);
}

}  // namespace
}  // namespace launcher::zip
