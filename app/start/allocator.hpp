#pragma once

// Settings of the C library's allocator for the whole process, made once at
// its start before any other thread runs.

namespace orvan::start {

void tune_allocator();

// Returns the free memory the allocator holds to the system: the pages
// inside freed blocks as well as those at the end of its heaps.
void release_free_memory();

} // namespace orvan::start
