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

size_t page_size();

}  // namespace launcher::os
