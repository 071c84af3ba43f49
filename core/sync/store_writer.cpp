#include "sync/store_writer.hpp"

#include "store/threading.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <string>

namespace orvan::sync {

namespace {

// The bytes of text a slice's prepared messages hold.
std::size_t held_bytes(const SliceJob& job) {
    std::size_t bytes = 0;
    for (const Prepared& p : job.prepared)
        bytes += p.record.body_text.size() +
                 (p.record.fts_tokens ? p.record.fts_tokens->size() : 0) +
                 p.record.snippet_text.size();
    return bytes;
}

} // namespace

StoreWriter::StoreWriter(const SyncContext& ctx, std::shared_ptr<Channel<JobOutcome>> outcomes)
    : ctx_(ctx), slices_(ctx.account_id, ctx.cancel), outcomes_(std::move(outcomes)) {}

void StoreWriter::store(std::shared_ptr<SliceJob> job, std::exception_ptr thrown) {
    asio::post(store_thread_, [this, job = std::move(job), thrown] { store_in_turn(job, thrown); });
}

void StoreWriter::commit_soon() {
    asio::post(store_thread_, [this] {
        if (open_commit_)
            commit_open();
    });
}

void StoreWriter::finish() {
    if (finished_)
        return;
    finished_ = true;
    asio::post(store_thread_, [this] {
        idle_commit_.cancel();
        if (open_commit_)
            commit_open();
        // What the last commits left in the log is copied now.
        if (commits_uncopied_ > 0) {
            commits_uncopied_ = 0;
            request_checkpoint();
        }
        restore_cache();
    });
    store_thread_.join();
    // The copy handed over last is waited for: the pool, when destroyed,
    // stops and drops a copy that has not started.
    checkpoint_thread_.join();
}

void StoreWriter::store_in_turn(const std::shared_ptr<SliceJob>& job, std::exception_ptr thrown) {
    JobOutcome outcome;
    if (halted_) {
        outcome.skipped = true;
        outcomes_->send(std::move(outcome));
        return;
    }
    if (thrown) {
        outcome.thrown = thrown;
    } else {
        try {
            outcome = store_job(job);
        } catch (...) {
            outcome = JobOutcome{};
            outcome.thrown = std::current_exception();
            // Nothing of the slices in the transaction is kept: this one may
            // be half written.
            if (open_commit_)
                drop_open(*open_commit_);
        }
    }
    if (outcome.ends_run())
        halted_ = true;
    if (!open_commit_) {
        outcomes_->send(std::move(outcome));
        return;
    }
    open_commit_->waiting.push_back(std::move(outcome));
    if (halted_) {
        commit_open();
        return;
    }
    // The slice's place in flight is freed before a commit too, so that the
    // next slice is read while this thread commits.
    JobOutcome notice;
    notice.parked = true;
    outcomes_->send(std::move(notice));
    if (open_commit_->messages >= ctx_.commit_messages ||
        open_commit_->held_bytes >= kCommitHeldBytes) {
        commit_open();
        return;
    }
    // A wait still pending is cancelled.
    idle_commit_.expires_after(kCommitWhenIdle);
    idle_commit_.async_wait([this, turn = open_commit_->turn](const asio::error_code& error) {
        if (!error && open_commit_ && open_commit_->turn == turn)
            commit_open();
    });
}

// The open transaction, begun for this slice unless one is open.
SyncResult<store::Database*> StoreWriter::open_for_slice() {
    if (!open_commit_) {
        auto db = lock_db(*ctx_.db);
        if (!db)
            return std::unexpected(std::move(db).error());
        hold_cache_small(**db);
        if (auto begun = (*db)->exec("BEGIN IMMEDIATE"); !begun)
            return std::unexpected(SyncError(store::StoreError(std::move(begun).error())));
        open_commit_.emplace(std::move(*db));
        open_commit_->triggers_out = store::take_out_insert_triggers(*open_commit_->db);
    }
    open_commit_->turn = ++commit_turns_;
    return &*open_commit_->db;
}

// The slice's messages, once their blobs are on disk, then, after the
// folder's last slice, the folder's state up to the top of its range, in the
// open transaction. When a message fails, the transaction is rolled back and
// its slices are stored again message by message with this one, so that
// every message before the failing one is kept.
JobOutcome StoreWriter::store_job(const std::shared_ptr<SliceJob>& job) {
    JobOutcome out;
    out.cut_short = job->cut_short;
    job->start_flush(ctx_.flush_blobs);
    // Cut short before its first message: nothing to write.
    if (job->prepared.empty() && job->done_to == 0)
        return out;
    auto opened = open_for_slice();
    if (!opened) {
        out.result = std::unexpected(std::move(opened).error());
        return out;
    }
    OpenCommit& open = *open_commit_;
    open.jobs.push_back(job);
    open.last_uid_before.push_back(job->folder->marks.last_uid);
    open.messages += job->prepared.size();
    open.held_bytes += held_bytes(*job);
    bool written;
    {
        store::DeferredFullText deferred(**opened);
        written = slices_.write_at_once(**opened, *job, out, open.unindexed);
    }
    if (written)
        return out;
    drop_open(open);
    if (auto begun = open.db->exec("BEGIN IMMEDIATE"); !begun) {
        out = JobOutcome{};
        out.result = std::unexpected(SyncError(store::StoreError(std::move(begun).error())));
        return out;
    }
    for (std::size_t k = 0; k + 1 < open.jobs.size(); ++k) {
        JobOutcome& earlier = open.waiting[k];
        earlier = JobOutcome{};
        earlier.cut_short = open.jobs[k]->cut_short;
        slices_.write_one_by_one(*open.db, *open.jobs[k], earlier);
        if (!earlier.result || earlier.cancelled) {
            // The run ends there; the rest is fetched again next time.
            halted_ = true;
            out = JobOutcome{};
            return out;
        }
    }
    out = JobOutcome{};
    out.cut_short = job->cut_short;
    slices_.write_one_by_one(*open.db, *job, out);
    return out;
}

// A run writes mostly pages it does not read again: new rows, their overflow
// pages, new full-text segments. In a large page cache each of them stays,
// so the process grows by about the size of what it stored and pays a page
// fault for each new cache page (90 MB and some 10 % of the store thread for
// 20,000 new messages); held small, the cache recycles them and keeps the
// index pages the inserts touch. The connection's own setting is restored
// when the writer finishes, so that searches get their large cache back.
void StoreWriter::hold_cache_small(store::Database& db) {
    if (cache_checked_)
        return;
    cache_checked_ = true;
    auto setting = db.query_int("PRAGMA cache_size");
    if (!setting)
        return;
    // A positive setting counts pages, of 4 KiB in every store.
    const std::int64_t own = *setting < 0 ? -*setting : *setting * 4;
    if (kSyncCacheKiB >= own)
        return;
    if (db.exec("PRAGMA cache_size = -" + std::to_string(kSyncCacheKiB)))
        cache_before_ = *setting;
}

void StoreWriter::restore_cache() {
    if (!cache_before_)
        return;
    // A connection that cannot be had now keeps the small cache, which costs
    // searches speed only.
    if (auto db = lock_db(*ctx_.db))
        (void)(*db)->exec("PRAGMA cache_size = " + std::to_string(*cache_before_));
    cache_before_.reset();
}

// Rolls the open transaction back: none of its slices is stored, and their
// folders' marks are where they were before it.
void StoreWriter::drop_open(OpenCommit& open) {
    (void)open.db->exec("ROLLBACK");
    open.unindexed.clear();
    // The rollback brought them back.
    open.triggers_out = {};
    for (std::size_t k = open.jobs.size(); k-- > 0;)
        open.jobs[k]->folder->marks.last_uid = open.last_uid_before[k];
    for (JobOutcome& outcome : open.waiting) {
        outcome.stored_ids.clear();
        outcome.flags_updated = 0;
    }
}

// Commits the open transaction and passes on the outcomes of its slices. A
// failed commit stored none of them; after a rollback there is nothing to
// commit.
void StoreWriter::commit_open() {
    store::Database& db = *open_commit_->db;
    store::StoreResult<void> committed;
    if (db.in_transaction()) {
        committed = store::index_messages(db, open_commit_->unindexed);
        if (committed)
            committed = store::put_back_insert_triggers(db, open_commit_->triggers_out);
        if (committed)
            if (auto done = db.exec("COMMIT"); !done)
                committed = std::unexpected(store::StoreError(std::move(done).error()));
    }
    if (!committed) {
        drop_open(*open_commit_);
        halted_ = true;
    }
    std::vector<JobOutcome> waiting = std::move(open_commit_->waiting);
    open_commit_.reset(); // the connection is free again
    bool stored = false;
    for (JobOutcome& outcome : waiting) {
        if (!committed && outcome.result)
            outcome.result = std::unexpected(SyncError(committed.error()));
        stored = stored || !outcome.stored_ids.empty();
        outcomes_->send(std::move(outcome));
    }
    if (stored && ++commits_uncopied_ >= kCommitsPerCopy) {
        commits_uncopied_ = 0;
        request_checkpoint();
    }
}

void StoreWriter::request_checkpoint() {
    if (!ctx_.checkpoint_wal || checkpointing_.exchange(true))
        return;
    asio::post(checkpoint_thread_, [this] {
        try {
            ctx_.checkpoint_wal();
        } catch (...) {
            // A failed copy leaves it to the commits, as without one.
        }
        checkpointing_ = false;
    });
}

} // namespace orvan::sync
