#include "store/engine_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using namespace orvan::store;

namespace {

const sqlite3_mem_methods& m() {
    return engine_memory_methods();
}

// Fills a block with a pattern that depends on its size.
void fill(void* p, int n) {
    std::memset(p, n & 0xff, static_cast<std::size_t>(n));
}

bool holds(const void* p, int n, int pattern) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (int i = 0; i < n; ++i)
        if (bytes[i] != (pattern & 0xff))
            return false;
    return true;
}

} // namespace

// Sizes at and around the bounds of the kept sizes, and above the largest.
TEST(EngineMemory, BlocksHoldWhatWasAskedAndSayTheirSize) {
    for (int n :
         {1, 15, 16, 17, 255, 256, 257, 320, 321, 1000, 4096, 4097, 65535, 65536, 65537, 200000}) {
        SCOPED_TRACE(n);
        void* p = m().xMalloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_GE(m().xSize(p), n);
        EXPECT_EQ(m().xRoundup(n), m().xSize(p));
        // The whole usable size may be written.
        fill(p, m().xSize(p));
        m().xFree(p);
    }
    m().xFree(nullptr);
}

TEST(EngineMemory, ReallocKeepsTheContentAcrossSizes) {
    const int steps[] = {10, 16, 40, 300, 5000, 70000, 300000, 100000, 2000, 24, 8};
    void* p = m().xMalloc(8);
    fill(p, 8);
    int held = 8;
    for (int n : steps) {
        SCOPED_TRACE(n);
        void* q = m().xRealloc(p, n);
        ASSERT_NE(q, nullptr);
        EXPECT_GE(m().xSize(q), n);
        const int kept = std::min(held, n);
        EXPECT_TRUE(holds(q, kept, held));
        fill(q, n);
        p = q;
        held = n;
    }
    m().xFree(p);
}

// A block freed by another thread than the one that made it, and a thread
// that ends holding freed blocks: nothing is lost or handed out twice.
TEST(EngineMemory, BlocksMoveBetweenThreads) {
    std::vector<void*> made;
    for (int i = 0; i < 500; ++i) {
        void* p = m().xMalloc(24 + i * 7);
        fill(p, 24 + i * 7);
        made.push_back(p);
    }
    std::thread([&] {
        for (void* p : made)
            m().xFree(p);
        // Taken back from this thread's kept blocks, each once.
        std::vector<void*> again;
        for (int i = 0; i < 500; ++i)
            again.push_back(m().xMalloc(24 + i * 7));
        for (std::size_t i = 0; i < again.size(); ++i)
            for (std::size_t j = i + 1; j < again.size(); ++j)
                ASSERT_NE(again[i], again[j]);
        for (void* p : again)
            m().xFree(p);
    }).join();
}
