#include "sync/db_handle.hpp"

namespace orvan::sync {

SyncResult<DbLock> lock_db(SharedDatabase& shared) {
    std::unique_lock lock(shared.mutex_);
    if (shared.poisoned_.load()) {
        lock.unlock();
        return std::unexpected(SyncError::poisoned(kPoisonedLockText));
    }
    return DbLock(shared, std::move(lock));
}

} // namespace orvan::sync
