// Memory taken straight from the system rather than from malloc, for large
// blocks whose pages must go back to the system as soon as they are freed.
#pragma once

#include <cstddef>

namespace launcher::os {

// `bytes` of zeroed memory mapped for this process alone; nullptr when the
// system refuses.
void* map_memory(size_t bytes);

// Gives back a block from map_memory with the size it was mapped with.
void unmap_memory(void* block, size_t bytes);

// Gives the pages of a part of a mapped block back to the system while the
// part stays mapped; it reads as zeros afterwards. `start` is page aligned.
void discard_memory(void* start, size_t bytes);

// Asks the system to back the whole large pages that lie inside
// [start, start + bytes) of a mapped block with large pages, which a decoder
// reading all over a large history misses far less often in the address
// translation caches. Touching one byte of such a page makes all of it
// resident, but nothing outside the range is ever made resident by it. A
// system without large pages ignores it.
void prefer_large_pages(void* start, size_t bytes);
// Undoes prefer_large_pages over the same range: pages touched there from now
// on are small again (large ones already resident stay).
void prefer_small_pages(void* start, size_t bytes);

size_t page_size();

}  // namespace launcher::os
