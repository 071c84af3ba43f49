#pragma once

#include "common/bytes.hpp"
#include "mail/attachments.hpp"
#include "protocol/imap_parser.hpp"
#include "store/threading.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvan::sync {

// What a slice travels the pipeline with: fetched (the fetcher), read into
// records (the record reader, on the read thread), stored (the store writer,
// on the store thread), and what storing it came to, back to the engine.

// One fetched message made ready for the store outside the database lock.
struct Prepared {
    store::NewMessage record;
    std::vector<mail::AttachmentInfo> attachments;
    bool has_body = false;
    // The HTML body still to be written as a blob.
    std::optional<std::string> html;
    // The raw source of an encrypted message, still to be written as a blob:
    // only it holds what opens the message.
    std::optional<std::string> raw;
};

// What the engine records of a folder while it fetches it: `last_uid` is
// the mark saved so far in this run.
struct FolderMarks {
    std::int64_t folder_id = 0;
    std::uint32_t uidvalidity = 0;
    std::int64_t modseq = 0;
    std::uint32_t last_uid = 0;
};

// A folder whose slices are being fetched and stored. The store thread
// moves `marks.last_uid` while one of its slices is stored; the engine reads
// it only once that slice is settled.
struct FolderRun {
    std::string name;
    std::size_t index = 0;
    std::size_t total = 0;
    FolderMarks marks;
    std::uint32_t top = 0; // the last UID of the folder's range
    std::uint64_t count = 0;
};

// The flush of a slice's blobs, started once they are written and run beside
// the work on the slices before it and the inserts of the slice's rows; the
// rows are committed only once it is done.
class BlobGate {
public:
    void start(BlobFlusher flush) {
        pending_ = std::async(std::launch::async,
                              [flush = std::move(flush)] { return flush().has_value(); });
    }
    bool started() const { return pending_.valid() || done_.has_value(); }
    // True once the blobs are on disk, or when none waited for a flush.
    bool durable() {
        if (!done_)
            done_ = pending_.valid() ? pending_.get() : true;
        return *done_;
    }

private:
    std::future<bool> pending_;
    std::optional<bool> done_;
};

// A fetched slice on its way into the store.
struct SliceJob {
    std::shared_ptr<FolderRun> folder;
    std::uint32_t last = 0;
    // Fetched but not read yet (`unread`): the items with their texts.
    bool unread = false;
    std::vector<protocol::FetchItem> items;
    std::vector<std::optional<Bytes>> texts;
    std::vector<Prepared> prepared;
    // The slice's last UID when every message of it was prepared, else 0
    // (a cancel cut it short).
    std::uint32_t done_to = 0;
    // The folder's last slice: its state is then saved up to the range's top.
    bool finishes_folder = false;
    // A cancel stopped the preparing before the slice's end.
    bool cut_short = false;
    // Blobs were written for it already and still need a flush.
    bool blobs_written = false;
    BlobGate gate;

    // Holds no message: a folder with nothing new, or the end of a range.
    bool empty() const { return items.empty() && prepared.empty(); }
    // After its messages were prepared (all `fetched` of them, unless a
    // cancel stopped it).
    void finish_preparing(std::size_t fetched);
    // No row may name a blob that a power cut could still take away: the
    // slice's blobs reach the disk before the rows that name them are
    // committed. The flush starts as soon as they are written.
    void start_flush(const BlobFlusher& flush);
};

// What storing a slice came to. A slice stored in a transaction that is
// still open first sends a notice (`parked`), which frees its place in
// flight, and its outcome once the transaction is committed.
struct JobOutcome {
    SyncResult<void> result;
    std::vector<std::int64_t> stored_ids;
    std::uint64_t flags_updated = 0;
    bool cancelled = false;
    bool cut_short = false;
    // Not stored at all: a slice before it ended the run.
    bool skipped = false;
    std::exception_ptr thrown;
    // Only the notice that the slice waits for its commit.
    bool parked = false;

    // This slice ends the run: the slices after it are not stored.
    bool ends_run() const { return thrown || !result || cancelled || cut_short; }
};

} // namespace orvan::sync
