#include "sync/full_sync.hpp"

#include "common/channel.hpp"
#include "sync/ahead_fetcher.hpp"
#include "sync/engine.hpp"
#include "sync/server_move.hpp"

#include <asio/this_coro.hpp>

#include <memory>
#include <utility>

namespace orvan::sync {

asio::awaitable<SyncResult<SyncReport>> run_sync_engine(const SyncContext& ctx) {
    co_return co_await run_engine(ctx, nullptr);
}

asio::awaitable<SyncResult<SyncReport>>
full_sync(ImapAccountConfig settings, DatabaseHandle db, SyncEventSender events,
          BlobWriter write_blob, CancelFlag cancel, std::int64_t account_id,
          BlobFlusher flush_blobs, WalCheckpointer checkpoint_wal, SyncSlicing slicing) {
    // A second connection fetches beside the first. It connects while the
    // first one logs in and logs in once that one has; the engine uses it
    // once it is ready and goes on alone without it.
    auto go = std::make_shared<Channel<bool>>();
    auto helper = start_fetch_helper(settings, co_await asio::this_coro::executor, go);

    protocol::ImapSession session(imap_config_of(settings));
    auto logged_in = co_await connect_and_log_in(session, settings);
    go->send(logged_in.has_value());
    if (!logged_in)
        co_return std::unexpected(SyncError(std::move(logged_in).error()));

    SyncContext ctx;
    ctx.account_id = account_id;
    ctx.user = settings.user;
    ctx.secret = std::move(settings.secret);
    ctx.oauth = settings.oauth;
    ctx.session = &session;
    ctx.db = std::move(db);
    ctx.events = std::move(events);
    ctx.write_blob = std::move(write_blob);
    ctx.flush_blobs = std::move(flush_blobs);
    ctx.checkpoint_wal = std::move(checkpoint_wal);
    ctx.cancel = std::move(cancel);
    ctx.first_sync_cap = kFirstSyncCap;
    ctx.fetch_slice = slicing.fetch_slice;
    ctx.body_batch_bytes = slicing.body_batch_bytes;
    ctx.commit_messages = slicing.commit_messages;
    ctx.header_text_bytes = slicing.header_text_bytes;
    auto report = co_await run_engine(ctx, std::move(helper));
    // Dropped without LOGOUT, whatever the outcome.
    session.disconnect();
    co_return report;
}

} // namespace orvan::sync
