#pragma once

#include "common/channel.hpp"
#include "sync/db_handle.hpp"
#include "sync/slice_job.hpp"
#include "sync/slice_store.hpp"
#include "sync/sync_context.hpp"

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace orvan::sync {

// The store thread: stores read slices in the order they come, several to a
// transaction, and answers for each what storing it came to; has the
// write-ahead log copied into the database beside it; and holds the
// connection's page cache small while the run stores.
//
// Slices go into one transaction until it holds the context's count of
// messages or kCommitHeldBytes of their texts: every commit rewrites the
// index pages its rows touched, and rows keyed by message-id, subject or
// content hash touch pages all over their indexes, so fewer commits write
// far fewer pages (and encrypt them). The transaction is committed sooner
// when no slice comes within kCommitWhenIdle, when asked to (commit_soon),
// or when a slice ends the run. A slice stored into the open transaction
// first answers a notice (`parked`) that frees its place in flight, then its
// outcome once it is committed, so that only committed slices are announced.
//
// The rows the transaction inserts get their full-text entries together,
// just before it commits: the full-text index writes a new segment for each
// statement that adds entries (and for each megabyte of them), and merges
// its segments as they pile up, so entries added a slice at a time cost
// several segments and merges where one statement per transaction needs one.
class StoreWriter {
public:
    // The most text that slices waiting for their commit hold.
    static constexpr std::size_t kCommitHeldBytes = 16 * 1024 * 1024;
    // How long the store thread waits for the next slice before committing
    // what it stored: longer than slices take to come while the server
    // keeps up.
    static constexpr std::chrono::milliseconds kCommitWhenIdle{50};
    // The page cache of the store's connection, in KiB, while a run stores
    // slices (see hold_cache_small). The same for every size of store: a
    // cache of a quarter of the database, up to 32 MiB, raised the peak of
    // a sync of 20,000 new messages into a store of 20,000 by 12 to 29 MB
    // and saved no processor time a message measurable in one into a store
    // of 100,000; a page that falls out is only decrypted again from the
    // file system's cache.
    static constexpr std::int64_t kSyncCacheKiB = 16 * 1024;
    // Every this many commits that stored messages the log is copied into
    // the database. A copy writes each page the log holds once, however many
    // commits rewrote it since the last copy, and the index pages every
    // commit rewrites are most of a commit's pages: copied after each
    // commit, they were copied once per commit. The log then holds a few
    // commits (some 4 MiB each), well under the size at which a commit
    // copies it itself; what it holds at the end of a run is copied then.
    static constexpr unsigned kCommitsPerCopy = 3;

    // Answers on `outcomes`, one outcome (and before it, maybe, one notice)
    // per slice, in the order they were handed over.
    StoreWriter(const SyncContext& ctx, std::shared_ptr<Channel<JobOutcome>> outcomes);
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;
    ~StoreWriter() { finish(); }

    // Stores the slice on the store thread after those handed over before;
    // `thrown` is what reading it threw, if anything, which ends the run.
    void store(std::shared_ptr<SliceJob> job, std::exception_ptr thrown);
    // Commits the open transaction once the slices handed over before are
    // stored, instead of waiting for the next slice.
    void commit_soon();
    // The slices handed over from now on are answered as skipped, unstored.
    void halt() { halted_ = true; }
    // Commits the open transaction, keeping what was stored as when each
    // slice was committed by itself, on the store thread (the lock of the
    // connection it holds must be released by the thread that took it),
    // gives the connection its cache setting back there, and stops the
    // thread. A run that ended without waiting for its slices (a failure)
    // halts first, dropping those not stored yet.
    void finish();

private:
    // The store thread's transaction, holding the connection until its
    // commit, with the outcomes of the slices stored in it.
    struct OpenCommit {
        explicit OpenCommit(DbLock lock) : db(std::move(lock)) {}
        OpenCommit(const OpenCommit&) = delete;
        OpenCommit& operator=(const OpenCommit&) = delete;
        // Never left open; should it be, nothing of it is kept.
        ~OpenCommit() {
            if (db->in_transaction())
                (void)db->exec("ROLLBACK");
        }
        DbLock db;
        // The slices stored in it, kept until the commit in case a later one
        // fails and they are stored again, with their folders' marks before
        // each, and their outcomes.
        std::vector<std::shared_ptr<SliceJob>> jobs;
        std::vector<std::uint32_t> last_uid_before;
        std::vector<JobOutcome> waiting;
        std::size_t messages = 0;
        std::size_t held_bytes = 0;
        // The rows inserted in it that have no full-text entry yet, with
        // their messages, held by `jobs`.
        std::vector<store::UnindexedMessage> unindexed;
        // The insert triggers taken out for it, made again before it
        // commits.
        store::InsertTriggers triggers_out;
        // Which slice joined it last.
        std::uint64_t turn = 0;
    };

    // Everything below runs on the store thread.
    void store_in_turn(const std::shared_ptr<SliceJob>& job, std::exception_ptr thrown);
    SyncResult<store::Database*> open_for_slice();
    JobOutcome store_job(const std::shared_ptr<SliceJob>& job);
    void commit_open();
    static void drop_open(OpenCommit& open);
    void hold_cache_small(store::Database& db);
    void restore_cache();
    // Has the log copied into the database beside the store's next commits,
    // unless a copy is under way or waiting already.
    void request_checkpoint();

    const SyncContext& ctx_;
    SliceStore slices_;
    std::shared_ptr<Channel<JobOutcome>> outcomes_;
    // Set once a slice ended the run (or by halt): the slices after it are
    // not stored.
    std::atomic<bool> halted_{false};
    bool finished_ = false;
    // A copy of the log is under way or waiting on `checkpoint_thread_`.
    std::atomic<bool> checkpointing_{false};
    // Commits that stored messages since the log was last handed for a copy.
    unsigned commits_uncopied_ = 0;
    std::optional<OpenCommit> open_commit_;
    std::uint64_t commit_turns_ = 0;
    // The connection's cache setting held small for the run.
    bool cache_checked_ = false;
    std::optional<std::int64_t> cache_before_;
    // The store thread hands copies of the log to the checkpoint thread, so
    // it is joined first.
    asio::thread_pool checkpoint_thread_{1};
    asio::thread_pool store_thread_{1};
    // Commits the open transaction when no slice came for a while.
    asio::steady_timer idle_commit_{store_thread_.get_executor()};
};

} // namespace orvan::sync
