#pragma once

// The global allocation functions of a test program, replaced by ones that go
// through two functions the program defines (once, in one file): a test can
// then fail allocations or count what is held.

#include <cstddef>
#include <new>

// Returns the block or throws std::bad_alloc.
void* test_allocate(std::size_t n);
void test_release(void* p) noexcept;

void* operator new(std::size_t n) {
    return test_allocate(n);
}
void* operator new[](std::size_t n) {
    return test_allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return test_allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    return operator new(n, tag);
}
void operator delete(void* p) noexcept {
    test_release(p);
}
void operator delete[](void* p) noexcept {
    test_release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    test_release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    test_release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    test_release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    test_release(p);
}
