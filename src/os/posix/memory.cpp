#include "os/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace launcher::os {

void* map_memory(size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmap_memory(void* block, size_t bytes) {
    if (block) ::munmap(block, bytes);
}

void discard_memory(void* start, size_t bytes) { ::madvise(start, bytes, MADV_DONTNEED); }

size_t page_size() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace launcher::os
