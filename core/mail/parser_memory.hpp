#pragma once

// The HTML parser run with all its memory counted and held in one place.
// Some markup makes the parser build far more than it reads: formatting
// elements left open inside a paragraph are re-created, attributes and all,
// in every paragraph that follows, so a crafted 90 KB body grows into
// millions of elements and gigabytes. The parser has no way to stop part-way,
// so the allocation that would pass the limit jumps back out of it, and what
// it held is freed here.

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <string_view>

namespace orvan::mail::detail {

// What the parser may hold while it reads one text: a fixed allowance and a
// multiple of the text's length. Real mail needs about ten bytes per byte
// read, and even markup made of nothing but empty tags stays below sixty.
constexpr std::size_t kParserMemoryBase = 64 * 1024 * 1024;
constexpr std::size_t kParserMemoryPerByte = 128;

class ParserMemory {
public:
    explicit ParserMemory(std::size_t limit) : limit_(limit) {}
    ParserMemory(const ParserMemory&) = delete;
    ParserMemory& operator=(const ParserMemory&) = delete;
    ~ParserMemory();

    // Counts memory the parser would have held for text it no longer sees.
    void charge(std::size_t bytes) { live_ += std::min(bytes, limit_); }

    // Parses `html` as the content of a div. The tree lives in this memory
    // and goes with it. Null when the parser needed more than the limit.
    GumboOutput* parse_fragment(std::string_view html);

private:
    // Called by the parser only; they leave it by longjmp, so nothing in
    // them may need a destructor.
    static void* allocate(void* self, std::size_t size);
    static void deallocate(void* self, void* pointer);

    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
        std::size_t size;
    };

    std::jmp_buf over_limit_;
    std::size_t limit_;
    std::size_t live_ = 0;
    Block* blocks_ = nullptr;
};

} // namespace orvan::mail::detail
