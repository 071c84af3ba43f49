#pragma once

#include "store/database.hpp"
#include "sync/sync_error.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

namespace orvan::sync {

// The core's one database connection behind its mutex, shared with the
// engine for a run.
class SharedDatabase {
public:
    explicit SharedDatabase(std::unique_ptr<store::Database> db) : db_(std::move(db)) {}

    // True once a holder left by an exception: the connection may be in the
    // middle of a statement group and is not handed out again.
    bool poisoned() const { return poisoned_.load(); }

    // How many times the connection was handed out and given back: the same
    // count twice means nobody used it in between.
    std::uint64_t uses() const { return uses_.load(std::memory_order_relaxed); }

    // Gives the connection's unused cache pages back to the allocator when
    // nobody holds it; never waits for a holder. False when it was held or
    // is poisoned.
    bool release_memory_if_free();

private:
    friend class DbLock;
    friend SyncResult<class DbLock> lock_db(SharedDatabase& shared);
    std::mutex mutex_;
    std::unique_ptr<store::Database> db_;
    std::atomic<bool> poisoned_{false};
    std::atomic<std::uint64_t> uses_{0};
};

using DatabaseHandle = std::shared_ptr<SharedDatabase>;

// The locked connection. Hold it for one statement or one small group and
// never across a network wait.
class [[nodiscard]] DbLock {
public:
    DbLock(DbLock&&) noexcept = default;
    DbLock& operator=(DbLock&&) = delete;
    ~DbLock() {
        if (!lock_.owns_lock())
            return;
        if (std::uncaught_exceptions() > exceptions_at_entry_)
            owner_->poisoned_.store(true);
        owner_->uses_.fetch_add(1, std::memory_order_relaxed);
    }

    store::Database& operator*() const { return *owner_->db_; }
    store::Database* operator->() const { return owner_->db_.get(); }

private:
    friend SyncResult<DbLock> lock_db(SharedDatabase& shared);
    DbLock(SharedDatabase& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {
    }
    SharedDatabase* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// Waits on the calling thread until the connection is free; a poisoned
// connection is released at once and refused.
SyncResult<DbLock> lock_db(SharedDatabase& shared);

inline DatabaseHandle make_database_handle(std::unique_ptr<store::Database> db) {
    return std::make_shared<SharedDatabase>(std::move(db));
}

} // namespace orvan::sync
