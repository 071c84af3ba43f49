/*
 * Keeps one shared atomic flag per account under a mutex, so that a cancel request can reach the
 * run holding the same flag.
 */
#include "sync/cancel_registry.hpp"

namespace orvan::sync {

CancelFlag new_cancel_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

void CancelRegistry::put(std::int64_t account_id, CancelFlag flag) {
    std::lock_guard lock(mutex_);
    flags_[account_id] = std::move(flag);
}

void CancelRegistry::remove(std::int64_t account_id, const CancelFlag& flag) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(account_id);
    // Compares the pointers, not the values: the flags of two runs differ even when both hold
    // false.
    if (it != flags_.end() && it->second == flag)
        flags_.erase(it);
}

bool CancelRegistry::contains(std::int64_t account_id) {
    std::lock_guard lock(mutex_);
    return flags_.contains(account_id);
}

bool CancelRegistry::request_cancel(std::int64_t account_id) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(account_id);
    if (it == flags_.end() || !it->second)
        return false;
    // Relaxed order is enough, as the flag publishes no other data.
    it->second->store(true, std::memory_order_relaxed);
    return true;
}

} // namespace orvan::sync
