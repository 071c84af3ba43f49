#pragma once

#include "sync/slice_job.hpp"
#include "sync/sync_context.hpp"

#include <asio/thread_pool.hpp>

#include <cstddef>
#include <optional>

namespace orvan::sync {

// Turns fetched messages into records ready for the store, away from the
// store thread: the record itself (new_message_from_fetch), what the
// full-text index takes of it, its attachments, and its HTML body (and the
// raw source of an encrypted message) written as blobs.
class RecordReader {
public:
    // Slices of at least this many messages are read in two halves at once.
    static constexpr std::size_t kReadInHalvesFrom = 64;

    // Reads with the context's account, blob writer and flusher, and stops
    // at its cancel flag.
    explicit RecordReader(const SyncContext& ctx) : ctx_(ctx) {}
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // One fetched message made ready for the store, its blobs still to be
    // written. The message is read once, through the header section that
    // names its body's type, charset, transfer encoding and boundary.
    Prepared read(const FolderMarks& folder, const protocol::FetchItem& item,
                  const std::optional<Bytes>& text) const;
    // The same into `p`, a Prepared made by its default constructor.
    void read_into(Prepared& p, const FolderMarks& folder, const protocol::FetchItem& item,
                   const std::optional<Bytes>& text) const;

    // Writes the message's HTML body, and the raw source of an encrypted
    // message, as blobs; a failed write leaves the message without that one.
    // Answers whether a blob was written.
    bool write_blobs(Prepared& p) const;

    // Reads the messages of a slice fetched whole and writes their blobs (a slice that ends the run
    // leaves them unnamed, and the next run that fetches its messages again finds them under the
    // same names), checking for a cancel before each message; then starts the flush of its blobs. A
    // long slice is read in two halves at once, the second on a thread of its own, so that its
    // first messages reach the store sooner.
    void read_slice(SliceJob& job) const;

private:
    struct ReadCount {
        std::size_t done = 0; // the messages read, from the first on
        bool blobs = false;   // whether a blob was written
    };
    // Reads the job's messages [from, to) into the same places of its
    // `prepared`, checking for a cancel before each.
    ReadCount read_messages(SliceJob& job, std::size_t from, std::size_t to) const;

    const SyncContext& ctx_;
    // Reads the second half of a long slice; read_slice waits for it.
    mutable asio::thread_pool aid_thread_{1};
};

} // namespace orvan::sync
