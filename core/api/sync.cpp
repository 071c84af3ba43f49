#include "api/sync.hpp"

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/rule_engine.hpp"
#include "common/channel.hpp"
#include "store/open.hpp"
#include "sync/full_sync.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace orvan::api {

namespace {

using sync::SyncReport;

// Blobs of a slice are written without a flush of their own and made
// durable together, once, before the slice's rows that name them are
// committed.
sync::BlobWriter blob_writer(std::shared_ptr<store::BlobStore> blobs) {
    if (!blobs)
        return {};
    return [blobs = std::move(blobs)](std::int64_t account_id, ByteView content) {
        return blobs->write_blob(account_id, content, store::BlobStore::Flush::Later);
    };
}

sync::BlobFlusher blob_flusher(std::shared_ptr<store::BlobStore> blobs) {
    if (!blobs)
        return {};
    return [blobs = std::move(blobs)] { return blobs->flush(); };
}

ApiError join_error(std::exception_ptr failure) {
    return ApiError::config("join: " + detail::exception_text(failure));
}

ApiResult<SyncReport> engine_outcome(std::optional<sync::SyncResult<SyncReport>>& result,
                                     std::exception_ptr failure) {
    if (failure || !result)
        return std::unexpected(join_error(failure));
    if (!*result)
        return std::unexpected(map_sync_error(result->error()));
    return **result;
}

// Copies the whole write-ahead log into the database file after a run that
// may have written a great deal; its failure changes nothing for the run.
asio::awaitable<void> checkpoint_after_sync(AppCore& core) {
    auto task = [db = core.db()]() -> std::expected<void, std::string> {
        auto lock = sync::lock_db(*db);
        if (!lock)
            return std::unexpected("db poisoned: " + lock.error().detail());
        auto done = store::checkpoint_wal(**lock);
        if (!done)
            return std::unexpected(done.error().text());
        return {};
    };
    try {
        (void)co_await run_blocking(core.runtime().blocking_pool(), std::move(task));
    } catch (...) {
        // A task that did not complete is dropped like a failed checkpoint.
    }
}

// The incoming mail rules on the messages a run stored, in the order they
// were stored; their outcome is dropped.
asio::awaitable<void> run_rules_on_new_mail(std::shared_ptr<AppCore> core,
                                            std::vector<std::int64_t> ids,
                                            std::int64_t account_id) {
    auto applied = co_await apply_incoming_rules(*core, std::move(ids), account_id);
    (void)applied;
}

// Everything one run does, from the settings to the rules.
asio::awaitable<ApiResult<SyncReport>> drive_account_sync(std::shared_ptr<AppCore> core,
                                                          std::int64_t account_id, SyncSink sink) {
    auto settings = co_await imap_settings_for_account(*core, account_id);
    if (!settings)
        co_return std::unexpected(settings.error());

    auto channel = std::make_shared<sync::SyncEventChannel>();
    auto flag = CancelRegistry::insert(*core, account_id);
    if (!flag)
        co_return std::unexpected(flag.error());

    auto& io = core->runtime().io();
    auto stored = std::make_shared<NewMessageList>();
    // The pump ends once the engine has ended and the channel is drained;
    // this channel tells when.
    auto pump_done = std::make_shared<Channel<bool>>();
    auto pump_finished = [pump_done](std::exception_ptr) {
        pump_done->send(true);
        pump_done->close();
    };
    asio::co_spawn(asio::make_strand(io), pump_sync_events(channel, stored, std::move(sink)),
                   std::move(pump_finished));

    std::optional<sync::SyncResult<SyncReport>> engine_result;
    std::exception_ptr engine_failure;
    try {
        auto engine =
            sync::full_sync(std::move(*settings), core->db(), channel, blob_writer(core->blobs()),
                            *flag, acco