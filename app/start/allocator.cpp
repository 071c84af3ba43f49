#include "start/allocator.hpp"

#include <malloc.h>

namespace orvan::start {

// A sync's threads (connections, readers, the store writer) each allocate
// and free message bodies of up to megabytes. By default the allocator gives
// each busy thread an arena of its own, up to eight per core, and an arena
// keeps the pages its freed blocks leave behind: a first sync of 20,000
// messages peaked at 162-176 MB resident with a heap of under 90 MB. Two
// shared arenas brought it to 122-142 MB at no CPU cost that stood out from
// the machine's load. A fixed threshold above which blocks get pages of
// their own lowered the peak as much but nearly doubled the sync's CPU time
// (every large body mapped, faulted in and unmapped again), so it is not
// set. The sanitizer builds' allocator ignores this.
void tune_allocator() {
    (void)mallopt(M_ARENA_MAX, 2);
}

// Without it the allocator gives back only what lies at the end of a heap;
// what lies between blocks still in use (a page cache released piece by
// piece, the bodies of a sync) stays counted to the process.
void release_free_memory() {
    (void)malloc_trim(0);
}

} // namespace orvan::start
