/*
 * Runs Gumbo with callbacks that link each block into a list and count its bytes against a limit.
 * parse_fragment sets the jump target before parsing starts; an allocation that would pass the
 * limit, or that malloc refuses, jumps back there and the result is null. The destructor frees
 * what is still listed, so a returned tree must not outlive its ParserMemory.
 */
#include "mail/parser_memory.hpp"

#include <cstdlib>

namespace orvan::mail::detail {

ParserMemory::~ParserMemory() {
    while (blocks_) {
        Block* next = blocks_->next;
        std::free(blocks_);
        blocks_ = next;
    }
}

void* ParserMemory::allocate(void* self, std::size_t size) {
    auto* memory = static_cast<ParserMemory*>(self);
    // Subtracting avoids the overflow that live_ + size could hit, and relies on live_ staying
    // within limit_.
    if (size > memory->limit_ - memory->live_)
        std::longjmp(memory->over_limit_, 1);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!block)
        std::longjmp(memory->over_limit_, 1);
    block->prev = nullptr;
    block->next = memory->blocks_;
    block->size = size;
    if (memory->blocks_)
        memory->blocks_->prev = block;
    memory->blocks_ = block;
    memory->live_ += size;
    // The parser gets the address just past the header; deallocate steps back one Block to reach
    // it.
    return block + 1;
}

void ParserMemory::deallocate(void* self, void* pointer) {
    if (!pointer)
        return;
    auto* memory = static_cast<ParserMemory*>(self);
    Block* block = static_cast<Block*>(pointer) - 1;
    if (block->prev)
        block->prev->next = block->next;
    else
        memory->blocks_ = block->next;
    if (block->next)
        block->next->prev = block->prev;
    memory->live_ -= block->size;
    std::free(block);
}

GumboOutput* ParserMemory::parse_fragment(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &ParserMemory::allocate;
    options.deallocator = &ParserMemory::deallocate;
    options.userdata = this;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0; // we never read the parse errors
    if (setjmp(over_limit_) != 0)
        return nullptr;
    return gumbo_parse_with_options(&options, html.data(), html.size());
}

} // namespace orvan::mail::detail
