#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orvan::protocol {

// What reading and parsing one answer may hold in memory. A server decides
// what it sends, and a few bytes of it can cost many more to hold once read
// (a one-byte flag becomes a string, a line of one byte a vector): so
// everything held for an answer is charged here before it is allocated and
// released when it is freed, and a charge past the limit fails. The limit
// grows with the bytes received, `per_byte` times them plus `allowance`, up
// to `ceiling`. Once a charge failed the budget stays exhausted, so that a
// reader that skips lines it cannot parse still tells that failure apart.
class MemoryBudget {
public:
    // No limit.
    MemoryBudget() = default;
    MemoryBudget(std::size_t ceiling, std::size_t per_byte, std::size_t allowance)
        : ceiling_(ceiling), per_byte_(per_byte), allowance_(allowance) {}

    void add_received(std::size_t bytes) { received_ += bytes; }

    [[nodiscard]] std::expected<void, ProtocolError> charge(std::size_t bytes);
    // Whether charging `bytes` now would succeed; charges nothing.
    bool has_room(std::size_t bytes) const;
    void release(std::size_t bytes) { held_ -= std::min(bytes, held_); }
    // Releases everything charged since `held()` was `mark`.
    void release_to(std::size_t mark) {
        if (held_ > mark)
            held_ = mark;
    }

    std::size_t held() const { return held_; }
    std::size_t limit() const;
    bool exhausted() const { return exhausted_; }

private:
    std::size_t ceiling_ = std::numeric_limits<std::size_t>::max();
    std::size_t per_byte_ = 0;
    std::size_t allowance_ = std::numeric_limits<std::size_t>::max();
    std::size_t received_ = 0;
    std::size_t held_ = 0;
    bool exhausted_ = false;
};

// The memory an allocation of `n` bytes takes, with the allocator's own
// header and rounding (none for nothing).
constexpr std::size_t heap_size(std::size_t n) {
    return n == 0 ? 0 : (n + 16 + 15) / 16 * 16;
}

// What a string or byte vector holds beside itself: a string keeps up to 15
// bytes within itself.
inline std::size_t heap_size_of(const std::string& s) {
    return s.capacity() > 15 ? heap_size(s.capacity() + 1) : 0;
}
inline std::size_t heap_size_of(const Bytes& b) {
    return heap_size(b.capacity());
}

// Appends to a vector, growing it by half again as it fills (not doubling, so
// that a full vector wastes less) and charging the larger block before it is
// taken; the smaller one is released once it is freed. What the value holds
// beside itself is the caller's to charge.
template <class T, class U>
std::expected<void, ProtocolError> push_back_charged(std::vector<T>& v, U&& value,
                                                     MemoryBudget& budget) {
    if (v.size() == v.capacity()) {
        const std::size_t old_capacity = v.capacity();
        const std::size_t capacity = std::max<std::size_t>(4, old_capacity + old_capacity / 2);
        auto charged = budget.charge(heap_size(capacity * sizeof(T)));
        if (!charged)
            return charged;
        v.reserve(capacity);
        budget.release(heap_size(old_capacity * sizeof(T)));
    }
    v.push_back(std::forward<U>(value));
    return {};
}

// What a vector's own block takes.
template <class T> std::size_t heap_size_of(const std::vector<T>& v) {
    return heap_size(v.capacity() * sizeof(T));
}

} // namespace orvan::protocol
