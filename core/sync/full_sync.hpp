#pragma once

#include "sync/account_settings.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_error.hpp"
#include "sync/sync_event.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orvan::sync {

// The UID range to fetch from a folder: [start, top]; empty when start > top.
struct UidRange {
    std::uint32_t start = 1;
    std::uint32_t top = 0;
    bool empty() const { return start > top; }
};
UidRange sync_uid_range(std::uint32_t exists, std::uint32_t uidnext,
                        std::uint32_t stored_uidvalidity, std::uint32_t stored_last_uid,
                        std::uint32_t server_uidvalidity, std::uint32_t cap);

// How much a run fetches at a time; the defaults are the program's.
struct SyncSlicing {
    // UIDs fetched and stored at a time within a folder's range.
    std::uint32_t fetch_slice = 500;
    // Bytes of message bodies asked for in one request within a slice.
    std::uint64_t body_batch_bytes = 32 * 1024 * 1024;
    // Messages stored in one transaction at most, when slices wait for the
    // store.
    std::uint32_t commit_messages = 2000;
};

// Logs in with the account's settings, brings the folder list and every
// folder's new mail into the store, replays the queued server operations
// and reports progress on `events`. A second connection, when the server
// takes one, fetches the next folder or slice while the first fetches one.
// The connections are dropped at the end. `flush_blobs`, when given, makes
// the blobs of a slice durable before the slice is committed (the writer
// then need not flush each file).
asio::awaitable<SyncResult<SyncReport>> full_sync(ImapAccountConfig settings, DatabaseHandle db,
                                                  SyncEventSender events, BlobWriter write_blob,
                                                  CancelFlag cancel, std::int64_t account_id,
                                                  BlobFlusher flush_blobs = {},
                                                  WalCheckpointer checkpoint_wal = {},
                                                  SyncSlicing slicing = {});

// The engine on a logged-in session.
asio::awaitable<SyncResult<SyncReport>> run_sync_engine(const SyncContext& ctx);

} // namespace orvan::sync
