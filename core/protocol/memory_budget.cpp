#include "protocol/memory_budget.hpp"

#include <string>

namespace orvan::protocol {

std::size_t MemoryBudget::limit() const {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (allowance_ == kMax)
        return ceiling_;
    // Without a division: a line's every value is charged, some twenty a
    // message of a sync.
    std::size_t product = 0;
    std::size_t sum = 0;
    const bool overflows = __builtin_mul_overflow(received_, per_byte_, &product) ||
                           __builtin_add_overflow(product, allowance_, &sum);
    return std::min(overflows ? kMax : sum, ceiling_);
}

bool MemoryBudget::has_room(std::size_t bytes) const {
    const std::size_t cap = limit();
    return !exhausted_ && bytes <= cap && held_ <= cap - bytes;
}

std::expected<void, ProtocolError> MemoryBudget::charge(std::size_t bytes) {
    // The limit once, not again for the room.
    const std::size_t cap = limit();
    if (exhausted_ || bytes > cap || held_ > cap - bytes) {
        exhausted_ = true;
        return std::unexpected(ProtocolError::protocol("响应过大（解析所需内存将超过 " +
                                                       std::to_string(cap) + " 字节）"));
    }
    held_ += bytes;
    return {};
}

} // namespace orvan::protocol
