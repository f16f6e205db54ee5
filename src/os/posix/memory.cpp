/*
 * Reserves anonymous private read-write memory, releases and discards it, and advises the kernel
 * whether to back ranges with transparent huge pages. Huge-page advice is trimmed to the whole
 * huge pages inside a range, using a huge-page size read once from sysfs and then cached.
 */
#include "os/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace launcher::os {

namespace {

size_t large_page_size() {
    static const size_t size = [] {
        size_t bytes = 0;
        std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
        // Unreadable, zero or non-power-of-two sizes fall back to 2 MiB, because the rounding in
        // advise_large_pages needs a power of two.
        if (!(in >> bytes) || bytes == 0 || (bytes & (bytes - 1)) != 0) bytes = size_t{2} << 20;
        return bytes;
    }();
    return size;
}

// Large pages only ever cover aligned whole large pages of the range.
void advise_large_pages(void* start, size_t bytes, int advice) {
    const uintptr_t large = large_page_size();
    // Start rounds up and end rounds down: with 2 MiB pages, start 0x1F0000 and 0x400000 bytes
    // advise only 0x200000 to 0x400000, and a range holding no whole page advises nothing.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + large - 1) / large * large;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) / large * large;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, advice);
}

}  // namespace

void* map_memory(size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmap_memory(void* block, size_t bytes) {
    if (block) ::munmap(block, bytes);
}

void discard_memory(void* start, size_t bytes) { ::madvise(start, bytes, MADV_DONTNEED); }

void prefer_large_pages(void* start, size_t bytes) { advise_large_pages(start, bytes, MADV_HUGEPAGE); }
void prefer_small_pages(void* start, size_t bytes) { advise_large_pages(start, bytes, MADV_NOHUGEPAGE); }

size_t page_size() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace launcher::os
