#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace orvan::sync {

// The cancel flag of one run: set by a cancel request, only read by the
// engine, before each folder, each stored message and each replayed
// operation.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

CancelFlag new_cancel_flag();
inline bool is_cancelled(const CancelFlag& flag) {
    return flag && flag->load(std::memory_order_relaxed);
}

// The running syncs' cancel flags by account id.
class CancelRegistry {
public:
    // Registers the flag of a new run, replacing any entry of the account.
    void put(std::int64_t account_id, CancelFlag flag);
    // Drops the account's entry when the run of `flag` has ended; an entry
    // a newer run of the account has put meanwhile stays.
    void remove(std::int64_t account_id, const CancelFlag& flag);
    // Sets the account's flag; false when no sync of it is registered.
    bool request_cancel(std::int64_t account_id);
    // Whether a sync of the account is registered (still running).
    bool contains(std::int64_t account_id);

private:
    std::mutex mutex_;
    std::map<std::int64_t, CancelFlag> flags_;
};

} // namespace orvan::sync
