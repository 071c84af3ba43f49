/*
 * Hands out the shared connection to one holder at a time and refuses it once poisoned.
 */
#include "sync/db_handle.hpp"

namespace orvan::sync {

SyncResult<DbLock> lock_db(SharedDatabase& shared) {
    std::unique_lock lock(shared.mutex_);
    // Read under the mutex, which DbLock's destructor still holds when it marks the connection.
    if (shared.poisoned_.load()) {
        lock.unlock();
        return std::unexpected(SyncError::poisoned(kPoisonedLockText));
    }
    return DbLock(shared, std::move(lock));
}

bool SharedDatabase::release_memory_if_free() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_.load())
        return false;
    db_->release_memory();
    return true;
}

} // namespace orvan::sync
