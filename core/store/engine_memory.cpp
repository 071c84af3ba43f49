#include "store/engine_memory.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvan::store {

namespace {

// The engine allocates and frees some hundred blocks for each message a
// sync inserts (records, cursors, index terms, page buffers), all through
// the process allocator. That allocator shares its arenas between a sync's
// threads, and the store thread's blocks fought the network and reader
// threads for the arena's lock: a fifth of a small-mail sync's CPU went to
// allocating and freeing for the engine, half of it waiting for the lock or
// waking its waiters. Freed blocks of up to 64 KiB are kept here, by size,
// for the thread that freed them, and handed out again without any lock.
//
// Each block starts with a header that holds its usable size, which the
// engine asks for; the header's 16 bytes keep the block aligned as the
// process allocator aligns it.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kLargestKept = 64 * 1024;
// Sizes of up to 256 bytes in steps of 16; above, four sizes to each
// doubling, so that a block is at most a quarter larger than asked.
constexpr std::size_t kClasses = 16 + 4 * 8;
// What one thread keeps at most: all of a class's blocks in 2 MiB (but never
// fewer than two of them), and 8 MiB in all. A commit frees the full-text
// index's pending terms and the engine's buffers by the thousand, and the
// next slice asks for as many again: kept within 1 MiB, most of them went
// back to the process allocator and were carved anew from its heap, which
// cost as much as the lock had.
constexpr std::size_t kClassBytes = 2 * 1024 * 1024;
constexpr std::size_t kThreadBytes = 8 * 1024 * 1024;

std::size_t class_of(std::size_t n) {
    if (n <= 256)
        return n == 0 ? 0 : (n - 1) / 16;
    const unsigned octave = static_cast<unsigned>(std::bit_width(n - 1) - 1); // 8 .. 15
    const std::size_t quarter = ((n - 1) >> (octave - 2)) & 3;
    return 16 + (octave - 8) * 4 + quarter;
}

std::size_t class_size(std::size_t c) {
    if (c < 16)
        return (c + 1) * 16;
    const unsigned octave = static_cast<unsigned>(8 + (c - 16) / 4);
    return ((c - 16) % 4 + 5) << (octave - 2);
}

std::size_t class_limit(std::size_t c) {
    return std::clamp<std::size_t>(kClassBytes / class_size(c), 2, 16384);
}

std::size_t& size_field(void* p) {
    return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kHeader);
}

void* base_of(void* p) {
    return static_cast<char*>(p) - kHeader;
}

// Trivially destructible, so that it stays usable until the thread is gone:
// the engine may free blocks from destructors that run after `Flusher`'s.
struct ThreadCache {
    void* heads[kClasses];
    std::uint32_t counts[kClasses];
    std::size_t bytes;
    bool registered;
    bool closed;
};

thread_local ThreadCache t_cache{};

void release_all(ThreadCache& cache) {
    for (std::size_t c = 0; c < kClasses; ++c) {
        while (void* p = cache.heads[c]) {
            cache.heads[c] = *static_cast<void**>(p);
            std::free(base_of(p));
        }
        cache.counts[c] = 0;
    }
    cache.bytes = 0;
}

// Gives the thread's kept blocks back as the thread ends; blocks freed after
// that go straight back to the process allocator.
struct Flusher {
    bool armed = false;
    ~Flusher() {
        release_all(t_cache);
        t_cache.closed = true;
    }
};

thread_local Flusher t_flusher;

void* fresh_block(std::size_t usable) {
    void* base = std::malloc(kHeader + usable);
    if (!base)
        return nullptr;
    void* p = static_cast<char*>(base) + kHeader;
    size_field(p) = usable;
    return p;
}

void* engine_malloc(int asked) {
    const std::size_t n = asked > 0 ? static_cast<std::size_t>(asked) : 1;
    if (n > kLargestKept)
        return fresh_block((n + 7) & ~std::size_t{7});
    const std::size_t c = class_of(n);
    ThreadCache& cache = t_cache;
    if (void* p = cache.heads[c]) {
        cache.heads[c] = *static_cast<void**>(p);
        --cache.counts[c];
        cache.bytes -= class_size(c);
        return p;
    }
    return fresh_block(class_size(c));
}

void engine_free(void* p) {
    if (!p)
        return;
    const std::size_t usable = size_field(p);
    ThreadCache& cache = t_cache;
    if (usable > kLargestKept || cache.closed) {
        std::free(base_of(p));
        return;
    }
    const std::size_t c = class_of(usable);
    if (cache.counts[c] >= class_limit(c) || cache.bytes + usable > kThreadBytes) {
        std::free(base_of(p));
        return;
    }
    if (!cache.registered) {
        cache.registered = true;
        // The first use of the thread_local registers its destructor.
        t_flusher.armed = true;
    }
    *static_cast<void**>(p) = cache.heads[c];
    cache.heads[c] = p;
    ++cache.counts[c];
    cache.bytes += usable;
}

int engine_size(void* p) {
    return p ? static_cast<int>(size_field(p)) : 0;
}

int engine_roundup(int asked) {
    const std::size_t n = asked > 0 ? static_cast<std::size_t>(asked) : 1;
    if (n > kLargestKept)
        return static_cast<int>(std::min<std::size_t>((n + 7) & ~std::size_t{7}, 0x7fffffff));
    return static_cast<int>(class_size(class_of(n)));
}

void* engine_realloc(void* p, int asked) {
    if (!p)
        return engine_malloc(asked);
    const std::size_t n = asked > 0 ? static_cast<std::size_t>(asked) : 1;
    const std::size_t usable = size_field(p);
    if (usable > kLargestKept && n > kLargestKept) {
        const std::size_t rounded = (n + 7) & ~std::size_t{7};
        void* base = std::realloc(base_of(p), kHeader + rounded);
        if (!base)
            return nullptr;
        void* q = static_cast<char*>(base) + kHeader;
        size_field(q) = rounded;
        return q;
    }
    if (n <= usable && static_cast<std::size_t>(engine_roundup(asked)) == usable)
        return p;
    void* q = engine_malloc(asked);
    if (!q)
        return nullptr;
    std::memcpy(q, p, std::min(usable, n));
    engine_free(p);
    return q;
}

int engine_init(void*) {
    return SQLITE_OK;
}

void engine_shutdown(void*) {}

const sqlite3_mem_methods kMethods = {engine_malloc,  engine_free, engine_realloc,  engine_size,
                                      engine_roundup, engine_init, engine_shutdown, nullptr};

} // namespace

const sqlite3_mem_methods& engine_memory_methods() {
    return kMethods;
}

void use_engine_memory() {
#ifndef __SANITIZE_ADDRESS__
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods);
#endif
}

} // namespace orvan::store
