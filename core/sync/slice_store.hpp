#pragma once

#include "store/database.hpp"
#include "store/threading.hpp"
#include "sync/cancel_registry.hpp"
#include "sync/slice_job.hpp"

#include <cstdint>
#include <vector>

namespace orvan::sync {

// Writes one read slice into a transaction the caller holds open: its
// messages with their attachments, the folder's mark after them, and, after
// the folder's last slice, the folder's state up to the top of its range and
// the account's last-sync time. A cancel seen before a message stops the
// slice there.
class SliceStore {
public:
    SliceStore(std::int64_t account_id, CancelFlag cancel)
        : account_id_(account_id), cancel_(std::move(cancel)) {}

    // All at once, without a savepoint per message, which is what makes
    // storing many messages fast. The rows inserted (`out.stored_ids`) get
    // no full-text entry: the caller defers them on the connection
    // (store::DeferredFullText) and gives them with store::index_messages
    // before it commits, from the messages `unindexed` is given (which
    // point into `job`). Answers false when a message failed: the
    // transaction must then be rolled back, and `out`, `unindexed` and the
    // folder's marks are as they were.
    bool write_at_once(store::Database& db, SliceJob& job, JobOutcome& out,
                       std::vector<store::UnindexedMessage>& unindexed) const;

    // Message by message, each in a savepoint of its own: what was stored
    // before a failure stays with its mark, so even a run that keeps failing
    // moves on. Each row gets its full-text entry as it is inserted. The
    // failure is in `out.result`.
    void write_one_by_one(store::Database& db, SliceJob& job, JobOutcome& out) const;

private:
    bool store_at_once(store::Database& db, SliceJob& job, JobOutcome& out,
                       std::vector<store::UnindexedMessage>& unindexed) const;
    SyncResult<void> store_one_by_one(store::Database& db, SliceJob& job, JobOutcome& out) const;
    // The folder's state after its last slice.
    void finish_folder(store::Database& db, const SliceJob& job, JobOutcome& out) const;

    std::int64_t account_id_;
    CancelFlag cancel_;
};

} // namespace orvan::sync
