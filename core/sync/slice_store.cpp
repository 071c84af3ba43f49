#include "sync/slice_store.hpp"

#include "common/time.hpp"
#include "store/accounts.hpp"
#include "store/attachments.hpp"
#include "store/folder_sync.hpp"
#include "store/messages.hpp"
#include "store/threading.hpp"

#include <algorithm>

namespace orvan::sync {

bool SliceStore::write_at_once(store::Database& db, SliceJob& job, JobOutcome& out,
                               std::vector<store::UnindexedMessage>& unindexed) const {
    if (!store_at_once(db, job, out, unindexed))
        return false;
    finish_folder(db, job, out);
    return true;
}

void SliceStore::write_one_by_one(store::Database& db, SliceJob& job, JobOutcome& out) const {
    out.result = store_one_by_one(db, job, out);
    finish_folder(db, job, out);
}

void SliceStore::finish_folder(store::Database& db, const SliceJob& job, JobOutcome& out) const {
    if (!out.result || out.cancelled || job.cut_short || !job.finishes_folder)
        return;
    const FolderRun& folder = *job.folder;
    const FolderMarks& marks = folder.marks;
    auto state = store::store_folder_sync_state(db, marks.folder_id, marks.uidvalidity, folder.top,
                                                marks.modseq);
    if (!state) {
        out.result = std::unexpected(SyncError(std::move(state).error()));
        return;
    }
    auto at = store::set_account_last_sync_at(db, account_id_, now_unix_ms());
    if (!at)
        out.result = std::unexpected(SyncError(std::move(at).error()));
}

// The slice with how far the folder got: a run killed or failing after the
// commit resumes after the slice instead of fetching the folder again.
// `job.done_to` is the slice's last UID when every message of the slice was
// prepared, else 0.
bool SliceStore::store_at_once(store::Database& db, SliceJob& job, JobOutcome& out,
                               std::vector<store::UnindexedMessage>& unindexed) const {
    std::vector<Prepared>& prepared = job.prepared;
    FolderMarks& marks = job.folder->marks;
    std::vector<std::int64_t> ids;
    std::vector<store::UnindexedMessage> inserted;
    std::uint64_t updated = 0;
    bool stopped = false;
    std::uint32_t reached = marks.last_uid;
    // Only the slice's own rows are added meanwhile, each with its UID.
    auto unplaced = store::folder_has_unplaced_messages(db, marks.folder_id);
    if (!unplaced)
        return false;
    store::UpsertBatch upserts;
    upserts.folder_has_unplaced = *unplaced;
    // Which of the slice's messages have a row already, asked once.
    std::vector<std::int64_t> stored;
    if (!prepared.empty()) {
        auto found =
            store::stored_uids_between(db, marks.folder_id, marks.uidvalidity,
                                       prepared.front().record.uid, prepared.back().record.uid);
        if (!found)
            return false;
        stored = std::move(*found);
    }
    for (Prepared& p : prepared) {
        if (is_cancelled(cancel_)) {
            stopped = true;
            break;
        }
        const bool may_be_stored = std::binary_search(stored.begin(), stored.end(), p.record.uid);
        auto upserted = store::upsert_message_in_batch(db, p.record, upserts, may_be_stored);
        if (!upserted)
            return false;
        if (!upserted->is_inserted()) {
            ++updated;
        } else {
            if (!store::add_attachments(db, upserted->id, p.attachments))
                return false;
            ids.push_back(upserted->id);
            inserted.push_back({upserted->id, &p.record});
        }
        reached = static_cast<std::uint32_t>(p.record.uid);
    }
    if (!stopped && job.done_to != 0)
        reached = std::max(reached, job.done_to);
    if (reached != marks.last_uid &&
        !store::store_folder_sync_state(db, marks.folder_id, marks.uidvalidity, reached,
                                        marks.modseq))
        return false;
    // No row may name a blob a power cut could still take away.
    if (!job.gate.durable())
        return false;
    marks.last_uid = reached;
    out.flags_updated += updated;
    out.stored_ids = std::move(ids);
    unindexed.insert(unindexed.end(), inserted.begin(), inserted.end());
    out.cancelled = stopped;
    return true;
}

SyncResult<void> SliceStore::store_one_by_one(store::Database& db, SliceJob& job,
                                              JobOutcome& out) const {
    std::vector<Prepared>& prepared = job.prepared;
    FolderMarks& marks = job.folder->marks;
    // Where the blobs could not be made durable, the messages go without
    // them, as after a failed write.
    if (!job.gate.durable())
        for (Prepared& p : prepared) {
            p.record.body_html_ref.reset();
            p.record.raw_ref.reset();
        }
    std::optional<SyncError> failure;
    std::uint32_t reached = marks.last_uid;
    std::size_t handled = 0;
    for (Prepared& p : prepared) {
        if (is_cancelled(cancel_)) {
            out.cancelled = true;
            break;
        }
        auto upserted = store::upsert_message(db, p.record);
        if (!upserted) {
            failure = SyncError(std::move(upserted).error());
            break;
        }
        if (!upserted->is_inserted()) {
            ++out.flags_updated;
            reached = static_cast<std::uint32_t>(p.record.uid);
            ++handled;
            continue;
        }
        // The inserted row already holds the body text with its snippet and
        // index text; the attachment list completes it.
        if (!p.attachments.empty()) {
            auto attached = store::add_attachments(db, upserted->id, p.attachments);
            if (!attached) {
                out.stored_ids.push_back(upserted->id);
                failure = SyncError(std::move(attached).error());
                break;
            }
        }
        out.stored_ids.push_back(upserted->id);
        reached = static_cast<std::uint32_t>(p.record.uid);
        ++handled;
    }
    if (!failure && !out.cancelled && handled == prepared.size() && job.done_to != 0)
        reached = std::max(reached, job.done_to);
    if (reached != marks.last_uid) {
        auto state = store::store_folder_sync_state(db, marks.folder_id, marks.uidvalidity, reached,
                                                    marks.modseq);
        if (!state && !failure)
            failure = SyncError(std::move(state).error());
        else if (state)
            marks.last_uid = reached;
    }
    if (failure)
        return std::unexpected(std::move(*failure));
    return {};
}

} // namespace orvan::sync
