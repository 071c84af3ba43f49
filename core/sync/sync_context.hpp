#pragma once

#include "common/bytes.hpp"
#include "common/secret.hpp"
#include "protocol/imap_session.hpp"
#include "store/error.hpp"
#include "sync/cancel_registry.hpp"
#include "sync/db_handle.hpp"
#include "sync/sync_event.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::sync {

// Stores content in the core's blob store for an account and answers its
// reference.
using BlobWriter = std::function<store::StoreResult<std::string>(std::int64_t, ByteView)>;

// Makes the blobs written so far durable; given when the writer leaves
// that to one flush per slice instead of flushing each file.
using BlobFlusher = std::function<store::StoreResult<void>()>;

// Copies the write-ahead log into the database from a connection of its
// own, beside the engine's writes, so that the commits of the store need not
// do it. Called on a thread of its own after slices were stored, never twice
// at once.
using WalCheckpointer = std::function<void()>;

// A WalCheckpointer for the database file at `path`, copying its log from a
// second connection keyed with `key_hex` (kept until the last copy of it is
// gone, then wiped), opened on first use. A connection that cannot be opened
// leaves the copying to the store's commits, as without one.
WalCheckpointer second_connection_checkpointer(std::string path, std::string key_hex);

inline constexpr std::uint32_t kFirstSyncCap = 500;

// The engine's context for one run. The engine reads it; only the session
// it points to changes.
struct SyncContext {
    std::int64_t account_id = 0;
    std::string user;
    SecretBytes secret;
    bool oauth = false;
    protocol::ImapSession* session = nullptr;
    DatabaseHandle db;
    SyncEventSender events;
    // Empty when the run has no blob store: HTML bodies are then not kept.
    BlobWriter write_blob;
    BlobFlusher flush_blobs;
    // Empty: the store's commits copy the log themselves when it grows.
    WalCheckpointer checkpoint_wal;
    CancelFlag cancel;
    std::uint32_t first_sync_cap = kFirstSyncCap;
    // UIDs fetched and stored at a time within a folder's range.
    std::uint32_t fetch_slice = 500;
    // The bytes of bodies held on their way to the store (see SyncSlicing).
    std::uint64_t body_batch_bytes = 10 * 1024 * 1024;
    // Bytes of the starts of bodies asked for with a slice's headers.
    std::uint64_t header_text_bytes = 32 * 1024 * 1024;
    // Slices that wait for the store while it stores one go into one
    // transaction with it, until it holds this many messages.
    std::uint32_t commit_messages = 2000;

    bool cancelled() const { return is_cancelled(cancel); }
    // Sends an event without a new message id; dropped when nobody listens.
    void emit(SyncEventKind kind, std::optional<std::string> folder, std::string detail) const;
    void emit_text(SyncEventKind kind, const std::optional<std::string>& folder,
                   std::string_view detail) const;
    void send(SyncEvent event) const;
    // The events of a batch, such as a slice's new messages, with one wake
    // of the listener.
    void send_all(std::vector<SyncEvent> events) const;
};

} // namespace orvan::sync
