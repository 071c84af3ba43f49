#include "api/sync.hpp"

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/outbox.hpp"
#include "api/rule_engine.hpp"
#include "common/channel.hpp"
#include "common/hex.hpp"
#include "common/secret.hpp"
#include "store/open.hpp"
#include "sync/full_sync.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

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

// Copies the log into the database while the engine stores, from a second
// connection closed with the run; nothing for the in-memory database.
sync::WalCheckpointer wal_checkpointer(const AppCore& core) {
    if (core.db_path().empty())
        return {};
    auto key = core.check_db_key_length();
    if (!key)
        return {};
    auto key_hex = hex_encode(ByteView(key->data(), key->size()));
    secure_zero(key->data(), key->size());
    return sync::second_connection_checkpointer(core.db_path().string(), std::move(key_hex));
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
        auto engine = sync::full_sync(std::move(*settings), core->db(), channel,
                                      blob_writer(core->blobs()), *flag, account_id,
                                      blob_flusher(core->blobs()), wal_checkpointer(*core));
        // On a thread of its own: the engine takes the database lock as it
        // goes and waits for it while a database step holds it, and its two
        // sessions' completions then stay on one thread.
        engine_result.emplace(co_await core->runtime().run_on_own_thread(std::move(engine)));
    } catch (...) {
        engine_failure = std::current_exception();
    }
    // The engine has let go of its context: no more events come.
    channel->close();
    CancelRegistry::remove(*core, account_id, *flag);
    auto outcome = engine_outcome(engine_result, engine_failure);

    // Waited for also after a failure: the messages a failed run did store
    // get their rules too, and only the pump knows them.
    (void)co_await pump_done->receive();
    if (outcome)
        co_await checkpoint_after_sync(*core);

    auto ids = stored->copy();
    if (!ids.empty() && (!outcome || outcome->pulled_new != 0))
        co_await run_rules_on_new_mail(core, std::move(ids), account_id);
    co_return outcome;
}

} // namespace

void NewMessageList::append(std::int64_t id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
}

std::vector<std::int64_t> NewMessageList::copy() const {
    std::lock_guard lock(mutex_);
    return ids_;
}

asio::awaitable<void> pump_sync_events(sync::SyncEventSender receiver,
                                       std::shared_ptr<NewMessageList> stored, SyncSink sink) {
    std::vector<sync::SyncEvent> waiting;
    std::vector<sync::SyncEventPayload> payloads;
    for (;;) {
        auto event = co_await receiver->receive();
        if (!event)
            break;
        // The engine sends a slice's messages together: they go on together,
        // one write of the command-line caller's output instead of one each.
        waiting.clear();
        waiting.push_back(std::move(*event));
        receiver->take_waiting(waiting);
        payloads.clear();
        for (auto& each : waiting) {
            if (each.new_message_id && stored)
                stored->append(*each.new_message_id);
            if (sink)
                payloads.push_back(sync::to_payload(std::move(each)));
        }
        if (!sink)
            continue;
        try {
            sink(std::move(payloads));
        } catch (...) {
            // A sink that fails loses those events only; the run goes on.
        }
    }
    receiver->close();
}

asio::awaitable<ApiResult<SyncReport>> run_account_sync(std::shared_ptr<AppCore> core,
                                                        std::int64_t account_id, SyncSink sink) {
    if (auto waiter = core->sync_runs().lead_or_join(account_id)) {
        auto outcome = co_await (*waiter)->receive();
        if (!outcome)
            co_return std::unexpected(ApiError::config("join: 同步未给出结果"));
        co_return std::move(*outcome);
    }
    std::optional<ApiResult<SyncReport>> outcome;
    std::exception_ptr failure;
    try {
        outcome.emplace(co_await drive_account_sync(core, account_id, std::move(sink)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        outcome.emplace(std::unexpected(join_error(failure)));
    core->sync_runs().finish(account_id, *outcome);
    co_return std::move(*outcome);
}

asio::awaitable<void> send_due_outbox_after_sync(std::shared_ptr<AppCore> core,
                                                 std::int64_t account_id) {
    // Each item records its own failure and retry time; a run that cannot
    // start (settings unreadable) leaves the items for the timer.
    auto sent = co_await process_outbox(*core, account_id, kOutboxBatch);
    (void)sent;
}

} // namespace orvan::api
