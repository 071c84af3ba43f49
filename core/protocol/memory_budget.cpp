#include "protocol/memory_budget.hpp"

#include <string>

namespace orvan::protocol {

std::size_t MemoryBudget::limit() const {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (allowance_ == kMax)
        return ceiling_;
    const bool overflows = per_byte_ != 0 && received_ > (kMax - allowance_) / per_byte_;
    return std::min(overflows ? kMax : received_ * per_byte_ + allowance_, ceiling_);
}

bool MemoryBudget::has_room(std::size_t bytes) const {
    const std::size_t cap = limit();
    return !exhausted_ && bytes <= cap && held_ <= cap - bytes;
}

std::expected<void, ProtocolError> MemoryBudget::charge(std::size_t bytes) {
    const std::size_t cap = limit();
    if (!has_room(bytes)) {
        exhausted_ = true;
        return std::unexpected(ProtocolError::protocol("响应过大（解析所需内存将超过 " +
                                                       std::to_string(cap) + " 字节）"));
    }
    held_ += bytes;
    return {};
}

} // namespace orvan::protocol
