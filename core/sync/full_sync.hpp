#pragma once

#include "sync/account_settings.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_error.hpp"
#include "sync/sync_event.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

// The synchronisation of one account, as a pipeline of stages, one a file:
//
//   full_sync         logs in (and starts the helper connection), runs the
//                     engine, drops the connections
//   engine            walks the folders in their planned order, fetches each
//                     one's new mail a slice at a time, passes the slices
//                     down the pipeline, reports progress, ends with the
//                     replay of queued operations (replay)
//   folder_plan       which folders, in which order, under which names, and
//                     what the store held of them at the start
//   slice_plan        the UID range of a folder, cut into slices, and a
//                     slice of large messages into batches of bodies
//   ahead_fetcher     the helper connection, fetching the next folder or
//                     slice while the engine's own connection fetches one
//   slice_fetch       a slice's answer sorted for reading; the bodies of a
//                     slice of large messages, a batch at a time
//   record_reader     fetched messages into records (read thread)
//   slice_store       one slice written into an open transaction
//   store_writer      slices stored in turn, several to a transaction, with
//                     the log copied beside it (store thread)
//   slice_pipeline    the read and store threads in order, and how many
//                     slices may be on their way at once
//   slice_job         what a slice carries along the way

namespace orvan::sync {

// How much a run fetches at a time; the defaults are the program's.
struct SyncSlicing {
    // UIDs fetched and stored at a time within a folder's range.
    std::uint32_t fetch_slice = 500;
    // The bytes of bodies a run holds on their way to the store: the slices
    // not yet stored take a second one only within it, and bodies cut at the
    // text cap are fetched in parts of half of it. Beside the store's cache
    // they are most of a sync's memory. At 16 MiB a first sync of 20,000
    // messages of some 26 KB peaked at 92-106 MB resident; at 10 MiB at
    // 90-97 MB, for the same processor time and a few tenths of a second
    // more on the clock.
    std::uint64_t body_batch_bytes = 10 * 1024 * 1024;
    // Messages stored in one transaction at most, when slices wait for the
    // store.
    std::uint32_t commit_messages = 2000;
    // Bytes of the starts of bodies asked for with a slice's headers, shared
    // over its messages (see text_cap): apart from `body_batch_bytes`, so
    // that holding fewer bodies in flight does not cut more of them short,
    // each of which costs a request of its own.
    std::uint64_t header_text_bytes = 32 * 1024 * 1024;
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

// The engine on a logged-in session, without a helper connection.
asio::awaitable<SyncResult<SyncReport>> run_sync_engine(const SyncContext& ctx);

} // namespace orvan::sync
