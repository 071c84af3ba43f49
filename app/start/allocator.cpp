#include "start/allocator.hpp"

#include <malloc.h>

namespace orvan::start {

// A sync's threads (connections, readers, the store writer) each allocate
// and free message bodies of up to megabytes. By default the allocator gives
// each busy thread an arena of its own, up to eight per core, and an arena
// keeps the pages its freed blocks leave behind: a first sync of 20,000
// messages peaked at 162-176 MB resident with a heap of under 90 MB. Two
// shared arenas brought it to 122-142 MB at no CPU cost that stood out from
// the machine's load.
//
// A block larger than the largest freed so far gets pages of its own, and
// free memory at the end of a heap above twice that size goes back to the
// system; the next bodies then fault their pages in anew, a fault per 4 KiB
// (12 us each on a virtual machine). Blocks of up to 32 MiB are therefore
// always taken from the heaps, and only what lies free above 32 MiB at a
// heap's end is given back at once: an incremental sync of 20,000 messages
// took 18,000-19,000 page faults instead of 28,000-39,000, its peak resident
// size unchanged. What a sync leaves free is given back when the program is
// idle (release_free_memory). A low fixed threshold, every large body in
// pages of its own, nearly doubled a sync's CPU time. The sanitizer builds'
// allocator ignores all of this.
void tune_allocator() {
    (void)mallopt(M_ARENA_MAX, 2);
    constexpr int kHeapBlocksUpTo = 32 * 1024 * 1024;
    (void)mallopt(M_MMAP_THRESHOLD, kHeapBlocksUpTo);
    (void)mallopt(M_TRIM_THRESHOLD, kHeapBlocksUpTo);
}

// Without it the allocator gives back only what lies at the end of a heap;
// what lies between blocks still in use (a page cache released piece by
// piece, the bodies of a sync) stays counted to the process.
void release_free_memory() {
    (void)malloc_trim(0);
}

} // namespace orvan::start
