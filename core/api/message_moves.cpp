#include "api/message_moves.hpp"

#include "api/accounts.hpp"
#include "api/message_steps.hpp"
#include "common/try.hpp"
#include "store/eml_import.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/sync_op_payload.hpp"
#include "store/threading.hpp"
#include "sync/server_move.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvan::api {

namespace {

using store::Database;
using store::FolderRow;
using store::MessageRecord;
using store::StoreError;
using store::StoreResult;

void log_line(const std::string& text) {
    std::fprintf(stderr, "Orvan: %s\n", text.c_str());
}

// Why a step refuses before it writes anything; kept apart from the store's
// own failures so that the command answers the right kind.
struct Refusal {
    ApiError error;
};

struct Placement {
    MessageRecord message;
    FolderRow source;
    FolderRow target;
};

// The message, its folder and the target, with every refusal that needs no
// server: an unknown or hidden message, an unknown folder, a folder of
// another account, the message's own folder for a move, and a row the server
// has not placed yet.
asio::awaitable<ApiResult<Placement>> look_up(AppCore& core, std::int64_t message_id,
                                              std::int64_t target_folder_id, bool is_move) {
    // Every callable is named before it is awaited: g++ 12 destroys a
    // temporary with non-trivial captures twice inside a co_await.
    auto work = [message_id,
                 target_folder_id](Database& db) -> StoreResult<std::variant<Placement, ApiError>> {
        auto message = TRY(store::get_message_record(db, message_id));
        // Orphaned rows stand for no message: the pages never show them.
        if (!message || message->orphaned)
            return ApiError::not_found("message " + std::to_string(message_id));
        auto source = TRY(store::get_folder(db, message->folder_id));
        if (!source)
            return ApiError::not_found("folder " + std::to_string(message->folder_id));
        auto target = TRY(store::get_folder(db, target_folder_id));
        if (!target)
            return ApiError::not_found("folder " + std::to_string(target_folder_id));
        return Placement{std::move(*message), std::move(*source), std::move(*target)};
    };
    auto read = co_await run_db_step(core, std::move(work));
    if (!read)
        co_return std::unexpected(std::move(read).error());
    if (auto* refused = std::get_if<ApiError>(&*read))
        co_return std::unexpected(std::move(*refused));
    Placement found = std::move(std::get<Placement>(*read));
    if (found.target.account_id != found.message.account_id)
        co_return std::unexpected(ApiError::config(kCrossAccountText));
    if (is_move && found.target.id == found.message.folder_id)
        co_return std::unexpected(ApiError::config(kSameFolderText));
    if (store::is_unplaced_message(found.message.uid, found.message.uidvalidity))
        co_return std::unexpected(ApiError::config(kUnplacedText));
    co_return found;
}

// The queued form of a move or a copy.
store::TransferPayload transfer_payload(bool is_move, const Placement& p) {
    return {is_move,     p.message.id,         p.source.remote_name,
            p.target.id, p.target.remote_name, p.message.uid};
}

// Stores the copy: at the server's UID when it is known; for an import, as
// another import (a new local UID); otherwise without a UID, waiting for the
// target's next sync. One transaction, so that no row is ever left at the
// placeholder UID 0.
StoreResult<std::int64_t> insert_copy(Database& db, const MessageRecord& source,
                                      std::int64_t target_folder_id,
                                      std::optional<std::pair<std::int64_t, std::int64_t>> place) {
    store::NewMessage copy = TRY(copy_of_record(source, target_folder_id, 0));
    const bool local = copy.uidvalidity <= 0;
    auto tx = store::Transaction::begin(db);
    if (!tx)
        return std::unexpected(StoreError(std::move(tx).error()));
    if (place) {
        copy.uidvalidity = place->first;
        copy.uid = place->second;
    } else if (local) {
        copy.uidvalidity = store::kLocalUidValidity;
        copy.uid = TRY(store::next_local_uid(db, copy.account_id));
    } else {
        copy.uid = 0;
    }
    auto stored = TRY(store::upsert_message(db, copy));
    if (!place && !local)
        TRY(store::unplace_message(db, stored.id, copy.folder_id));
    auto committed = tx->commit();
    if (!committed)
        return std::unexpected(StoreError(std::move(committed).error()));
    return stored.id;
}

// Runs a server task on the core's own runtime and waits for it; a task
// that does not complete is "join: ".
template <class T>
asio::awaitable<ApiResult<T>>
on_core_runtime(AppCore& core, asio::awaitable<std::expected<T, protocol::ProtocolError>> task) {
    std::exception_ptr failure;
    std::optional<std::expected<T, protocol::ProtocolError>> done;
    try {
        done.emplace(co_await asio::co_spawn(asio::make_strand(core.runtime().io()),
                                             std::move(task), asio::use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return std::unexpected(ApiError::store("join: " + detail::exception_text(failure)));
    if (!*done)
        co_return std::unexpected(map_protocol_error(done->error()));
    co_return std::move(**done);
}

sync::TargetKnowledge target_knowledge(AppCore& core, const FolderRow& target,
                                       std::int64_t except_id) {
    sync::TargetKnowledge known;
    if (target.uidvalidity > 0 && target.uidvalidity <= std::numeric_limits<std::uint32_t>::max())
        known.uidvalidity = static_cast<std::uint32_t>(target.uidvalidity);
    if (target.last_uid > 0 && target.last_uid <= std::numeric_limits<std::uint32_t>::max())
        known.last_uid = static_cast<std::uint32_t>(target.last_uid);
    known.taken = [db = core.db(), folder = target.id, except_id](std::uint32_t validity,
                                                                  std::uint32_t uid) {
        auto lock = sync::lock_db(*db);
        if (!lock)
            return true;
        auto held = store::folder_uid_taken(**lock, folder, validity, uid, except_id);
        return !held || *held;
    };
    return known;
}

// The server part of a move or copy, refused for OAuth accounts.
asio::awaitable<ApiResult<sync::RemoteTransferOutcome>>
run_server_transfer(AppCore& core, const Placement& p, bool is_move) {
    auto settings = co_await imap_settings_for_account(core, p.message.account_id);
    if (!settings)
        co_return std::unexpected(std::move(settings).error());
    if (settings->oauth)
        co_return std::unexpected(ApiError::config(kOAuthRemoteText));
    auto known = target_knowledge(core, p.target, p.message.id);
    const auto uid = static_cast<std::uint32_t>(p.message.uid);
    if (is_move) {
        auto task = sync::remote_move_message(std::move(*settings), p.source.remote_name,
                                              p.target.remote_name, uid, p.message.message_id,
                                              std::move(known));
        co_return co_await on_core_runtime(core, std::move(task));
    }
    auto task =
        sync::remote_copy_message(std::move(*settings), p.source.remote_name, p.target.remote_name,
                                  uid, p.message.message_id, std::move(known));
    co_return co_await on_core_runtime(core, std::move(task));
}

// The row of a moved message after the server moved it.
StoreResult<void> settle_moved_row(Database& db, std::int64_t id, std::int64_t target_folder,
                                   const sync::RemoteTransferOutcome& outcome) {
    if (outcome.new_uid != 0 && outcome.uidvalidity != 0) {
        auto taken = TRY(
            store::folder_uid_taken(db, target_folder, outcome.uidvalidity, outcome.new_uid, id));
        // A sync got there first and stored the message anew: that row
        // stands for it, and this one leaves the live messages.
        if (taken)
            return store::retire_message(db, id);
        return store::place_message(db, id, target_folder, outcome.uidvalidity, outcome.new_uid);
    }
    return store::unplace_message(db, id, target_folder);
}

} // namespace

asio::awaitable<ApiResult<void>> set_message_flags(std::shared_ptr<AppCore> core,
                                                   std::int64_t message_id, std::int64_t flags) {
    if (flags < 0 || (flags & ~kKnownMessageFlags) != 0)
        co_return std::unexpected(
            ApiError::config("未知的邮件标志位: " + std::to_string(flags) + "（仅支持 0–63）"));
    auto done = co_await step_set_message_flags(*core, message_id, flags);
    co_return done;
}

asio::awaitable<ApiResult<void>> move_message(std::shared_ptr<AppCore> core,
                                              std::int64_t message_id,
                                              std::int64_t target_folder_id) {
    auto found = co_await look_up(*core, message_id, target_folder_id, true);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    const Placement p = std::move(*found);

    // An import lives only here: the row just changes folder.
    if (p.message.uidvalidity <= 0) {
        auto work = [id = p.message.id, to = p.target.id](Database& db) {
            return store::update_message_folder(db, id, to);
        };
        co_return co_await run_db_step(*core, std::move(work));
    }

    if (!p.target.is_synced) {
        auto work = [p, payload = transfer_payload(true, p)](Database& db) -> StoreResult<void> {
            // Queued first: a row that moved without its queued move would
            // never reach the target on the server.
            TRY(store::queue_sync_op(db, p.message.account_id, p.target.id, p.message.id, payload));
            // Its UID belongs to the source: in the target it has none
            // until the replay or the target's sync says which.
            return store::unplace_message(db, p.message.id, p.target.id);
        };
        co_return co_await run_db_step(*core, std::move(work));
    }

    auto outcome = co_await run_server_transfer(*core, p, true);
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    // The server has moved the message: a local failure now is only logged,
    // and the next sync brings the store in line.
    auto settle = [id = p.message.id, to = p.target.id, done = *outcome](Database& db) {
        return settle_moved_row(db, id, to, done);
    };
    auto settled = co_await run_db_step(*core, std::move(settle));
    if (!settled)
        log_line("MOVE 远端已成功、本地迁移失败（同步收敛）: " + settled.error().text());
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> copy_message(std::shared_ptr<AppCore> core,
                                              std::int64_t message_id,
                                              std::int64_t target_folder_id) {
    auto found = co_await look_up(*core, message_id, target_folder_id, false);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    const Placement p = std::move(*found);

    if (p.message.uidvalidity <= 0) {
        auto work = [p](Database& db) {
            return insert_copy(db, p.message, p.target.id, std::nullopt);
        };
        auto stored = co_await run_db_step(*core, std::move(work));
        if (!stored)
            co_return std::unexpected(std::move(stored).error());
        co_return ApiResult<void>{};
    }

    if (!p.target.is_synced) {
        auto work = [p, payload = transfer_payload(false, p)](Database& db) -> StoreResult<void> {
            TRY(insert_copy(db, p.message, p.target.id, std::nullopt));
            TRY(store::queue_sync_op(db, p.message.account_id, p.target.id, p.message.id, payload));
            return {};
        };
        co_return co_await run_db_step(*core, std::move(work));
    }

    auto outcome = co_await run_server_transfer(*core, p, false);
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    std::optional<std::pair<std::int64_t, std::int64_t>> place;
    if (outcome->new_uid != 0 && outcome->uidvalidity != 0)
        place = std::pair<std::int64_t, std::int64_t>{outcome->uidvalidity, outcome->new_uid};
    auto store_copy = [p, place](Database& db) {
        return insert_copy(db, p.message, p.target.id, place);
    };
    auto stored = co_await run_db_step(*core, std::move(store_copy));
    if (!stored)
        co_return std::unexpected(std::move(stored).error());
    co_return ApiResult<void>{};
}

} // namespace orvan::api
