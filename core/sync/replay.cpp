#include "sync/replay.hpp"

#include "common/text.hpp"
#include "common/time.hpp"
#include "protocol/flags.hpp"
#include "protocol/imap_commands.hpp"
#include "protocol/imap_parser.hpp"
#include "store/eml_import.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/sync_op_payload.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <utility>
#include <variant>

namespace orvan::sync {

using protocol::ProtocolError;
using store::SyncOp;
using store::SyncOpState;
using store::SyncOpType;

namespace {

// The flags this program reads and writes; others (keywords, \Recent) belong
// to the server and other clients and are never touched by a replay.
constexpr std::int64_t kManagedFlags = store::kFlagSeen | store::kFlagAnswered |
                                       store::kFlagFlagged | store::kFlagDeleted |
                                       store::kFlagDraft | store::kFlagForwarded;

} // namespace

bool match_remote_folder(const std::vector<std::string>& blocked, std::string_view name,
                         char separator) {
    for (const std::string& entry : blocked) {
        if (name == entry)
            return true;
        if (name.size() > entry.size() && name.starts_with(entry) &&
            name[entry.size()] == separator)
            return true;
    }
    return false;
}

namespace {

enum class Flow { Next, Stop };

class Replayer {
public:
    explicit Replayer(const SyncContext& ctx) : ctx_(ctx), session_(*ctx.session) {}

    asio::awaitable<SyncResult<ReplayCounts>> run() {
        std::set<std::int64_t> visited;
        bool separator_known = false;
        for (;;) {
            auto listed = list_batch();
            if (!listed)
                co_return std::unexpected(std::move(listed).error());
            std::vector<SyncOp> batch;
            for (SyncOp& op : *listed)
                if (!visited.contains(op.id))
                    batch.push_back(std::move(op));
            if (batch.empty())
                co_return counts_;
            if (!separator_known) {
                co_await learn_separator();
                separator_known = true;
            }
            if (batch.size() >= 2)
                sort_sync_ops(batch, separator_);
            progressed_ = false;
            for (const SyncOp& op : batch) {
                if (ctx_.cancelled())
                    co_return counts_;
                visited.insert(op.id);
                auto flow = co_await dispatch(op);
                if (!flow)
                    co_return std::unexpected(std::move(flow).error());
                if (*flow == Flow::Stop)
                    co_return counts_;
            }
            if (!progressed_)
                co_return counts_;
        }
    }

private:
    SyncResult<std::vector<SyncOp>> list_batch() {
        auto db = lock_db(*ctx_.db);
        if (!db)
            return std::unexpected(std::move(db).error());
        auto rows = store::list_pending_sync_ops(**db, ctx_.account_id);
        if (!rows)
            return std::unexpected(SyncError(std::move(rows).error()));
        return std::move(*rows);
    }

    // The hierarchy separator the server announces for its root; "/" when it
    // does not say.
    asio::awaitable<void> learn_separator() {
        auto response = co_await session_.run_command("LIST \"\" \"\"");
        if (!response || !response->ok)
            co_return;
        for (const Bytes& line : response->lines) {
            protocol::ResponseLine sorted = protocol::parse_tagged_status(line);
            if (sorted.kind != protocol::ResponseLine::Kind::Untagged)
                continue;
            auto values = protocol::parse_imap_values(sorted.untagged);
            if (!values || values->size() < 3 || !(*values)[0].is_atom() ||
                ascii_lower((*values)[0].text) != "list")
                continue;
            auto text = (*values)[2].text_value();
            if (text && text->size() == 1)
                separator_ = (*text)[0];
            co_return;
        }
    }

    SyncResult<void> write(const SyncOp& op, SyncOpState state, std::int64_t attempts,
                           std::optional<std::int64_t> applied_at) {
        auto db = lock_db(*ctx_.db);
        if (!db)
            return std::unexpected(std::move(db).error());
        auto written = store::update_sync_op_state(**db, op.id, state, attempts, applied_at);
        if (!written)
            return std::unexpected(SyncError(std::move(written).error()));
        progressed_ = true;
        return {};
    }

    SyncResult<Flow> mark_done(const SyncOp& op) {
        if (auto w = write(op, SyncOpState::Done, op.attempts, now_unix_ms()); !w)
            return std::unexpected(std::move(w).error());
        ++counts_.succeeded;
        return Flow::Next;
    }

    SyncResult<Flow> mark_failed(const SyncOp& op) {
        if (auto w = write(op, SyncOpState::Failed, op.attempts, now_unix_ms()); !w)
            return std::unexpected(std::move(w).error());
        ++counts_.failed;
        return Flow::Next;
    }

    SyncResult<Flow> back_off(const SyncOp& op) {
        std::int64_t attempts = op.attempts + 1;
        if (attempts < SYNC_OP_MAX_ATTEMPTS) {
            if (auto w = write(op, SyncOpState::Pending, attempts, std::nullopt); !w)
                return std::unexpected(std::move(w).error());
            ++counts_.backed_off;
        } else {
            if (auto w = write(op, SyncOpState::Failed, attempts, now_unix_ms()); !w)
                return std::unexpected(std::move(w).error());
            ++counts_.failed;
        }
        return Flow::Next;
    }

    void blocked_event(std::string detail) {
        ctx_.emit(SyncEventKind::OpsReplayed, std::nullopt, std::move(detail));
    }

    asio::awaitable<SyncResult<Flow>> dispatch(const SyncOp& op) {
        const store::SyncOpPayload payload = store::read_sync_op_payload(op);
        if (const auto* flags = std::get_if<store::FlagsPayload>(&payload))
            co_return co_await flag_change(op, *flags);
        if (const auto* transferred = std::get_if<store::TransferPayload>(&payload))
            co_return co_await transfer(op, *transferred);
        if (const auto* folder = std::get_if<store::CreateFolderPayload>(&payload))
            co_return co_await create_folder(op, *folder);
        // No replay exists for this row and none ever will: leaving it pending
        // would let it hold a place in every later batch and, in numbers,
        // keep the rows behind it from ever being listed.
        co_return mark_failed(op);
    }

    SyncResult<void> mark_folder_synced(std::optional<std::int64_t> folder_id,
                                        const std::string& remote_name) {
        if (!folder_id)
            return {};
        auto db = lock_db(*ctx_.db);
        if (!db)
            return std::unexpected(std::move(db).error());
        auto folder = store::get_folder(**db, *folder_id);
        if (!folder)
            return std::unexpected(SyncError(std::move(folder).error()));
        if (*folder && (*folder)->remote_name == remote_name)
            (void)store::set_folder_synced(**db, *folder_id);
        return {};
    }

    asio::awaitable<SyncResult<Flow>> create_folder(const SyncOp& op,
                                                    const store::CreateFolderPayload& payload) {
        if (op.attempts > 4)
            co_return mark_failed(op);
        const auto& remote = payload.remote_name;
        if (!remote || remote->empty())
            co_return mark_failed(op);
        if (match_remote_folder(blocked_, *remote, separator_))
            co_return Flow::Next;
        auto created = co_await session_.create_mailbox(*remote);
        if (created || says_already_exists(created.error().text())) {
            auto done = mark_done(op);
            if (!done)
                co_return done;
            if (auto synced = mark_folder_synced(payload.folder_id, *remote); !synced)
                co_return std::unexpected(std::move(synced).error());
            co_return Flow::Next;
        }
        auto backed = back_off(op);
        if (!backed)
            co_return backed;
        blocked_.push_back(*remote);
        blocked_event("sync_op 回放受阻：CREATE " + *remote + " 失败：" + created.error().text() +
                      "（已退避重试，不阻塞同轮其它操作）");
        co_return Flow::Next;
    }

    asio::awaitable<void> learn_capabilities() {
        if (capabilities_known_)
            co_return;
        // The list before login rarely names MOVE or UIDPLUS.
        (void)co_await session_.refresh_capabilities();
        capabilities_known_ = true;
    }

    asio::awaitable<SyncResult<Flow>> transfer(const SyncOp& op,
                                               const store::TransferPayload& payload) {
        if (op.attempts > 4)
            co_return mark_failed(op);
        const bool is_move = payload.is_move;
        const auto& message_id = payload.message_id;
        const auto& source = payload.source_remote;
        const auto& target = payload.target_remote;
        const auto& uid64 = payload.uid;
        if (!message_id || !source || source->empty() || !target || target->empty() || !uid64 ||
            *uid64 <= 0 || *uid64 > std::numeric_limits<std::uint32_t>::max())
            co_return mark_failed(op);
        auto uid = static_cast<std::uint32_t>(*uid64);
        if (match_remote_folder(blocked_, *target, separator_))
            co_return Flow::Next;

        co_await learn_capabilities();
        auto sent = co_await transfer_creating_target(session_, remembered_, *source, *target, uid,
                                                      is_move, "move_op 回放");
        if (!sent) {
            const TransferFailure& failure = sent.error();
            // Gone from the source: nothing is left to carry over.
            if (failure.stage == TransferFailure::Stage::Transfer &&
                says_message_missing(failure.error))
                co_return mark_done(op);
            // A lost connection ends the replay; the row keeps its place.
            if (!session_.connected())
                co_return std::unexpected(SyncError(failure.error));
            auto backed = back_off(op);
            if (!backed)
                co_return backed;
            blocked_.push_back(*target);
            switch (failure.stage) {
            case TransferFailure::Stage::Transfer:
                blocked_event("sync_op 回放受阻：COPY " + *source + "→" + *target + " 失败：" +
                              failure.error.text() + "（已退避重试，不阻塞同轮其它操作）");
                break;
            case TransferFailure::Stage::Create:
                blocked_event("sync_op 回放受阻：COPY 目标夹 CREATE " + *target + " 失败：" +
                              failure.error.text() + "（已退避重试，不阻塞同轮其它操作）");
                break;
            case TransferFailure::Stage::Retry:
                blocked_event("sync_op 回放受阻：COPY " + *source + "→" + *target +
                              " 重试失败（已退避重试，不阻塞同轮其它操作）");
                break;
            }
            co_return Flow::Next;
        }
        if (sent->created_target)
            if (auto synced = mark_folder_synced(payload.target_folder_id, *target); !synced)
                co_return std::unexpected(std::move(synced).error());
        CopyUid copied = sent->copied;
        if (is_move && !(copied && copied->second != 0)) {
            if (auto placed =
                    co_await place_without_copyuid(payload, *message_id, *source, *target);
                !placed)
                co_return std::unexpected(std::move(placed).error());
            co_return mark_done(op);
        }
        // Only a move takes the row's message to the target: the row of a
        // copy is the original, which keeps its place in the source. The
        // UIDVALIDITY goes with the UID so that the target's next sync finds
        // the row instead of storing the message a second time.
        if (is_move) {
            auto db = lock_db(*ctx_.db);
            if (!db)
                co_return std::unexpected(std::move(db).error());
            store::StoreResult<void> placed{};
            if (const auto& target_folder = payload.target_folder_id)
                placed = store::place_message(**db, *message_id, *target_folder, copied->first,
                                              copied->second);
            else
                placed = store::set_message_uid_and_validity(**db, *message_id, copied->first,
                                                             copied->second);
            if (!placed)
                std::fprintf(stderr, "Orvan: move_op 回放本地落位失败（同步收敛）: %s\n",
                             placed.error().text().c_str());
        }
        if (!is_move)
            if (auto placed = co_await place_copy(payload, *message_id, *target, copied); !placed)
                co_return std::unexpected(std::move(placed).error());
        co_return mark_done(op);
    }

    // A copy queued while its target was not synchronised stood in the
    // target at once, under a UID made up locally. Left so, the target's
    // next sync would store the server's copy a second time, or take the row
    // for whichever message the server keeps under the made-up UID. So the
    // row takes the UID the server gave the copy, or the one its Message-ID
    // finds in the target, and when neither is known it leaves the live
    // messages and its UID: the target's next sync then stores the server's
    // copy once.
    asio::awaitable<SyncResult<void>> place_copy(const store::TransferPayload& payload,
                                                 std::int64_t source_id, const std::string& target,
                                                 CopyUid copied) {
        const auto& target_id = payload.target_folder_id;
        if (!target_id)
            co_return SyncResult<void>{};
        std::optional<store::FolderRow> folder;
        std::optional<store::MessageRecord> copy;
        {
            auto db = lock_db(*ctx_.db);
            if (!db)
                co_return std::unexpected(std::move(db).error());
            auto read = store::get_folder(**db, *target_id);
            if (!read)
                co_return std::unexpected(SyncError(std::move(read).error()));
            if (!*read || (*read)->account_id != ctx_.account_id || (*read)->remote_name != target)
                co_return SyncResult<void>{};
            folder = std::move(*read);
            auto copies = store::list_copies_of_message(**db, *target_id, source_id);
            if (!copies)
                co_return std::unexpected(SyncError(std::move(copies).error()));
            for (store::MessageRecord& row : *copies) {
                // Rows a sync of the target stored stand for messages the
                // server keeps there, and imports for none.
                const bool synced = folder->uidvalidity != 0 &&
                                    row.uidvalidity == folder->uidvalidity &&
                                    row.uid <= folder->last_uid;
                if (store::is_unplaced_message(row.uid, row.uidvalidity) ||
                    (!synced && !store::is_local_message(row.uid, row.uidvalidity))) {
                    copy = std::move(row);
                    break;
                }
            }
        }
        if (!copy)
            co_return SyncResult<void>{};

        // transfer_message keeps COPYUID only from a server offering UIDPLUS.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
        if (copied && copied->first != 0 && copied->second != 0)
            found = *copied;
        else if (!copy->message_id.empty())
            found = co_await find_in_target(*copy, *folder, target);

        auto db = lock_db(*ctx_.db);
        if (!db)
            co_return std::unexpected(std::move(db).error());
        if (found) {
            auto taken =
                store::folder_uid_taken(**db, *target_id, found->first, found->second, copy->id);
            if (!taken)
                co_return std::unexpected(SyncError(std::move(taken).error()));
            if (*taken)
                found.reset();
        }
        // Without a UID the row waits in the target for the target's next
        // sync, which finds the server's copy by its Message-ID. A message
        // without one can never be found: its row leaves the live messages,
        // and that sync stores the server's copy once.
        store::StoreResult<void> written =
            found ? store::place_message(**db, copy->id, *target_id, found->first, found->second)
            : copy->message_id.empty() ? store::retire_message(**db, copy->id)
                                       : store::unplace_message(**db, copy->id, *target_id);
        if (!written)
            std::fprintf(stderr, "Orvan: move_op 回放本地落位失败（同步收敛）: %s\n",
                         written.error().text().c_str());
        co_return SyncResult<void>{};
    }

    // A move the server gave no UID for. Left as it is, the row would stand
    // in the target under its UID of the source: the target's next sync would
    // store the message a second time, or take the row for whichever message
    // holds that UID there. So the row takes the message's UID in the target
    // when its Message-ID finds it there, and otherwise stays in the target
    // without a UID, which the target's next sync gives it (the server's copy
    // found by its Message-ID).
    asio::awaitable<SyncResult<void>> place_without_copyuid(const store::TransferPayload& payload,
                                                            std::int64_t message_id,
                                                            const std::string& source,
                                                            const std::string& target) {
        std::optional<store::MessageRecord> row;
        std::optional<store::FolderRow> target_folder;
        std::optional<std::int64_t> source_folder;
        {
            auto db = lock_db(*ctx_.db);
            if (!db)
                co_return std::unexpected(std::move(db).error());
            auto read = store::get_message_record(**db, message_id);
            if (!read)
                co_return std::unexpected(SyncError(std::move(read).error()));
            row = std::move(*read);
            auto folders = store::list_folders_for_account(**db, ctx_.account_id);
            if (!folders)
                co_return std::unexpected(SyncError(std::move(folders).error()));
            const auto& named = payload.target_folder_id;
            for (store::FolderRow& folder : *folders) {
                if (folder.remote_name == source)
                    source_folder = folder.id;
                if (named ? folder.id == *named : folder.remote_name == target)
                    target_folder = std::move(folder);
            }
        }
        // An import lives only here: nothing on the server stands for it.
        if (!row || row->orphaned || row->uidvalidity <= 0 || !target_folder)
            co_return SyncResult<void>{};

        std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
        if (!row->message_id.empty())
            found = co_await find_in_target(*row, *target_folder, target);

        auto db = lock_db(*ctx_.db);
        if (!db)
            co_return std::unexpected(std::move(db).error());
        store::StoreResult<void> written{};
        if (found) {
            written = store::place_message(**db, message_id, target_folder->id, found->first,
                                           found->second);
        } else if (!row->message_id.empty()) {
            written = store::unplace_message(**db, message_id, target_folder->id);
        } else {
            // Nothing will ever find a message without a Message-ID: the row
            // leaves the live messages, back in the source where its UID is
            // never handed out again, and the target's next sync stores the
            // server's copy once.
            written = source_folder ? store::orphan_message(**db, message_id, *source_folder)
                                    : store::retire_message(**db, message_id);
            // The source holds that UID again (or is gone): the row gives up
            // its UID where it is.
            if (!written)
                written = store::retire_message(**db, message_id);
        }
        if (!written)
            std::fprintf(stderr, "Orvan: move_op 回放本地落位失败（同步收敛）: %s\n",
                         written.error().text().c_str());
        co_return SyncResult<void>{};
    }

    // (UIDVALIDITY, UID) of the row's message in the target: the newest
    // message there whose Message-ID is the row's, above what the folder's
    // last sync saw (the copy is newer than that) and not held by another
    // row. None when the server cannot say for sure.
    asio::awaitable<std::optional<std::pair<std::uint32_t, std::uint32_t>>>
    find_in_target(const store::MessageRecord& row, const store::FolderRow& folder,
                   const std::string& target) {
        std::uint32_t floor = 0;
        if (folder.last_uid > 0 && folder.last_uid < std::numeric_limits<std::uint32_t>::max())
            floor = static_cast<std::uint32_t>(folder.last_uid);
        const std::int64_t folder_id = folder.id;
        const std::int64_t row_id = row.id;
        const DatabaseHandle& handle = ctx_.db;
        UidTaken taken = [&handle, folder_id, row_id](std::uint32_t validity, std::uint32_t uid) {
            auto db = lock_db(*handle);
            if (!db)
                return true;
            auto held = store::folder_uid_taken(**db, folder_id, validity, uid, row_id);
            return !held || *held;
        };
        co_return co_await find_by_message_id(session_, remembered_, target, row.message_id,
                                              static_cast<std::uint32_t>(folder.uidvalidity), floor,
                                              taken);
    }

    struct FlagPlace {
        bool waits = false;
        bool lost = false;
        // The row has no UID in the folder yet: the folder's next sync gives
        // it one.
        bool unplaced = false;
        std::optional<std::int64_t> uid;
        std::optional<std::int64_t> uidvalidity;
    };

    // A flag change names its message by the folder, UID and UIDVALIDITY the
    // row had when the change was made. A change made after a queued move of
    // the message names the target with the row's UID of the source, and one
    // made on the row a queued copy stood in the target with names a UID made
    // up there: until the move or copy reaches the server such a UID names
    // another message of the target, or none. So a change after a queued
    // move waits while the move is pending and is given up with it when it
    // fails; once the replay has given the row its UID in that folder, the
    // change goes to that UID, and when the replay took the row out of the
    // live messages, the change is given up.
    SyncResult<FlagPlace> place_flag_change(const SyncOp& op, std::int64_t folder_id,
                                            std::int64_t uid, std::int64_t uidvalidity) {
        FlagPlace place;
        if (!op.message_id) {
            place.lost = uid <= 0;
            return place;
        }
        auto db = lock_db(*ctx_.db);
        if (!db)
            return std::unexpected(std::move(db).error());
        auto earlier =
            store::list_earlier_sync_ops_of_message(**db, ctx_.account_id, *op.message_id, op.id);
        if (!earlier)
            return std::unexpected(SyncError(std::move(earlier).error()));
        const SyncOp* move = nullptr;
        for (const SyncOp& other : *earlier) {
            const store::SyncOpPayload read = store::read_sync_op_payload(other);
            const auto* moved = std::get_if<store::TransferPayload>(&read);
            if (moved && moved->is_move && moved->target_folder_id == folder_id)
                move = &other;
        }
        if (move) {
            switch (move->state) {
            case SyncOpState::Pending:
            case SyncOpState::InFlight:
                place.waits = true;
                return place;
            case SyncOpState::Failed:
            case SyncOpState::Conflict:
                place.lost = true;
                return place;
            case SyncOpState::Done:
                break;
            }
        }
        auto row = store::get_message_record(**db, *op.message_id);
        if (!row)
            return std::unexpected(SyncError(std::move(row).error()));
        const bool here = *row && (*row)->folder_id == folder_id;
        if (here && !(*row)->orphaned &&
            store::is_unplaced_message((*row)->uid, (*row)->uidvalidity)) {
            place.unplaced = true;
            return place;
        }
        if (!move && (!here || ((*row)->uid == uid && (*row)->uidvalidity == uidvalidity))) {
            // A change made while the row had no UID names no message.
            place.lost = uid <= 0;
            return place;
        }
        // A row the replay could not place in the folder stands for no
        // message there.
        if (!here || (*row)->orphaned ||
            store::is_local_message((*row)->uid, (*row)->uidvalidity)) {
            place.lost = true;
            return place;
        }
        place.uid = (*row)->uid;
        place.uidvalidity = (*row)->uidvalidity;
        return place;
    }

    asio::awaitable<SyncResult<Flow>> flag_change(const SyncOp& op,
                                                  const store::FlagsPayload& payload) {
        if (op.attempts > 4)
            co_return mark_failed(op);
        const auto folder_id = payload.folder_id;
        auto uid = payload.uid;
        auto uidvalidity = payload.uidvalidity;
        if (!folder_id || !uid || !uidvalidity)
            co_return mark_failed(op);
        std::int64_t flags = payload.flags.value_or(0);

        auto placed = place_flag_change(op, *folder_id, *uid, *uidvalidity);
        if (!placed)
            co_return std::unexpected(std::move(placed).error());
        if (placed->waits)
            co_return Flow::Next;
        // Waits for the sync that places the row, a bounded number of times.
        if (placed->unplaced)
            co_return back_off(op);
        if (placed->lost)
            co_return mark_failed(op);
        const bool moved = placed->uid.has_value();
        if (moved) {
            uid = placed->uid;
            uidvalidity = placed->uidvalidity;
        }

        std::optional<store::FolderRow> folder;
        {
            auto db = lock_db(*ctx_.db);
            if (!db)
                co_return std::unexpected(std::move(db).error());
            auto read = store::get_folder(**db, *folder_id);
            if (!read)
                co_return std::unexpected(SyncError(std::move(read).error()));
            folder = std::move(*read);
        }
        if (!folder)
            co_return mark_failed(op);
        // A folder the replay created has not been synchronised yet and
        // keeps no UIDVALIDITY: the server's answer to SELECT stands for it.
        const bool ask_server = moved && folder->uidvalidity == 0;
        if (!ask_server && folder->uidvalidity != *uidvalidity)
            co_return mark_failed(op);
        const std::string& remote = folder->remote_name;
        if (match_remote_folder(blocked_, remote, separator_))
            co_return Flow::Next;

        if (remembered_ != remote || ask_server) {
            auto selected = co_await session_.select_mailbox(remote);
            if (!selected) {
                // The refusal left no mailbox selected.
                remembered_.reset();
                // A lost connection ends the replay with its error and the
                // row untouched; a folder the server refuses to open only
                // costs this row a try, so it cannot stop every later sync.
                if (!session_.connected())
                    co_return std::unexpected(SyncError(std::move(selected).error()));
                auto backed = back_off(op);
                if (!backed)
                    co_return backed;
                blocked_.push_back(remote);
                co_return Flow::Next;
            }
            remembered_ = remote;
            if (ask_server && selected->uidvalidity != *uidvalidity)
                co_return mark_failed(op);
        }
        // Add what is set and remove what is not, among the flags this
        // program manages only: the server's other flags stay as they are.
        std::string uid_text = std::to_string(*uid);
        std::string set = protocol::flags_to_imap(flags & kManagedFlags);
        std::string unset = protocol::flags_to_imap(~flags & kManagedFlags);
        std::expected<void, ProtocolError> stored{};
        if (!set.empty())
            stored = co_await session_.store_flags(remote, uid_text, "+FLAGS.SILENT (" + set + ")");
        if (stored && !unset.empty())
            stored =
                co_await session_.store_flags(remote, uid_text, "-FLAGS.SILENT (" + unset + ")");
        if (stored)
            co_return mark_done(op);
        auto backed = back_off(op);
        if (!backed)
            co_return backed;
        co_return Flow::Stop;
    }

    const SyncContext& ctx_;
    protocol::ImapSession& session_;
    ReplayCounts counts_;
    std::vector<std::string> blocked_;
    std::optional<std::string> remembered_;
    char separator_ = '/';
    bool progressed_ = false;
    bool capabilities_known_ = false;
};

} // namespace

asio::awaitable<SyncResult<ReplayCounts>> replay_sync_ops(const SyncContext& ctx) {
    Replayer replayer(ctx);
    co_return co_await replayer.run();
}

} // namespace orvan::sync
