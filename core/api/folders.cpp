/*
 * Carries out the folder commands by combining steps on the local database with IMAP tasks on the
 * core's runtime. Database work is passed as lambdas to `run_db_step` and server work goes through
 * `on_core_runtime`, so both kinds of failure reach the caller as an `ApiResult`. Creating,
 * renaming and deleting contact the server before they change folder rows. Creation falls back to
 * a queued operation when the server cannot do it now, while a rename on the server or a deletion
 * returns the error and leaves the rows alone. Creation and renaming share a remembered separator
 * for each account and correct it when the server reports another.
 */
#include "api/folders.hpp"

#include "api/accounts.hpp"
#include "api/folder_server.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "common/utf.hpp"
#include "store/folder_delete.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/meta.hpp"
#include "store/sync_op_payload.hpp"
#include "store/usage.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <utility>

namespace orvan::api {

namespace {

constexpr const char* kEmptyNameText = "文件夹名不能为空";
constexpr const char* kOauthText = "OAuth 账户文件夹远端操作暂未支持（本轮）";

ApiError folder_missing(std::int64_t id) {
    return ApiError::not_found("folder " + std::to_string(id));
}

// The account's hierarchy separator as a folder task last learned it.
std::string separator_key(std::int64_t account_id) {
    // One meta entry per account: account 7 uses the key "imap.separator.7".
    return "imap.separator." + std::to_string(account_id);
}

// The result is only a best guess: an absent entry, or one that is not exactly one byte long,
// gives the default '/'. The server tasks compare it with the real separator before they create or
// rename anything.
store::StoreResult<char> stored_separator(store::Database& db, std::int64_t account_id) {
    auto value = TRY(store::get_meta(db, separator_key(account_id)));
    if (value && value->size() == 1)
        return (*value)[0];
    return kDefaultFolderSeparator;
}

// Both callers ignore the result. They carry the new separator on in a local variable, so a failed
// write only means that a later command has to learn it again.
asio::awaitable<ApiResult<void>> remember_separator(AppCore& core, std::int64_t account_id,
                                                    char separator) {
    auto work = [account_id, separator](store::Database& db) {
        return store::set_meta(db, separator_key(account_id), std::string(1, separator));
    };
    co_return co_await run_db_step(core, std::move(work));
}

// Runs a server task on the core's own runtime and waits for it; a task
// that does not complete is a join error.
asio::awaitable<ApiResult<FolderTaskResult>>
on_core_runtime(AppCore& core, asio::awaitable<FolderTaskResult> task) {
    // Failure has two levels here: the outer result is an error when the task threw, and the inner
    // `FolderTaskResult` holds what the server work itself answered. Callers must test the outer
    // one before they dereference it.
    std::optional<FolderTaskResult> outcome;
    std::exception_ptr failure;
    try {
        // The strand keeps the task's own handlers from running at the same time as each other,
        // whatever number of threads drives the runtime. The caller is suspended until the task
        // ends.
        outcome.emplace(co_await asio::co_spawn(asio::make_strand(core.runtime().io()),
                                                std::move(task), asio::use_awaitable));
    } catch (...) {
        // The exception is only stored here and turned into an error after the handler, which
        // keeps the coroutine's exits outside the catch block.
        failure = std::current_exception();
    }
    if (failure)
        co_return std::unexpected(ApiError::store("join: " + detail::exception_text(failure)));
    co_return std::move(*outcome);
}

// Whether another folder of the account already has the server name.
asio::awaitable<ApiResult<bool>> remote_name_taken(AppCore& core, std::int64_t account_id,
                                                   std::string remote_name,
                                                   std::int64_t except_id) {
    // `except_id` lets a folder being renamed ignore its own row. Creation passes 0, as there is
    // no row of its own to leave out yet.
    auto work = [account_id, remote_name = std::move(remote_name),
                 except_id](store::Database& db) -> store::StoreResult<bool> {
        return store::folder_remote_name_taken(db, account_id, remote_name, except_id);
    };
    co_return co_await run_db_step(core, std::move(work));
}

ApiError name_taken(std::string_view display_name) {
    return ApiError::config("同名文件夹已存在: " + std::string(display_name));
}

// `row` is empty both when no folder was asked for and when the id matches nothing, so a caller
// that passed an id has to check it.
struct FolderWithSeparator {
    std::optional<store::FolderRow> row;
    char separator = kDefaultFolderSeparator;
};

// The folder row (absent when none) and the separator of `account_id`, or of
// the folder's own account when `account_id` is absent.
asio::awaitable<ApiResult<FolderWithSeparator>>
folder_and_separator(AppCore& core, std::optional<std::int64_t> folder_id,
                     std::optional<std::int64_t> account_id) {
    // Both values are read in one database step, which saves a second trip through `run_db_step`.
    auto work = [folder_id,
                 account_id](store::Database& db) -> store::StoreResult<FolderWithSeparator> {
        FolderWithSeparator out;
        if (folder_id)
            out.row = TRY(store::get_folder(db, *folder_id));
        // An explicit account wins over the row's own. With neither, account 0 is looked up merely
        // to complete the result; callers that give only a folder id answer "not found" for the
        // empty row.
        std::int64_t account = account_id.value_or(out.row ? out.row->account_id : 0);
        out.separator = TRY(stored_separator(db, account));
        return out;
    };
    co_return co_await run_db_step(core, std::move(work));
}

// Refuses a name holding the separator learned after the first checks.
ApiResult<void> check_separator(std::string_view name, char separator) {
    // A byte search is enough for an ASCII separator, because no byte of a multi-byte UTF-8
    // character falls in the ASCII range.
    if (name.find(separator) != std::string_view::npos)
        return std::unexpected(
            ApiError::config(std::string("文件夹名不能包含层级分隔符“") + separator + "”"));
    return {};
}

} // namespace

Json to_json(const FolderStatsDto& dto) {
    // Starting from an explicit array makes an account without folders serialise as [] and not as
    // null.
    Json folders = Json::array();
    for (const auto& line : dto.folders)
        folders.push_back(Json{{"folderId", line.folder_id},
                               {"name", line.name},
                               {"messages", line.messages},
                               {"bytes", line.bytes}});
    return Json{{"accountId", dto.account_id},
                {"totalMessages", dto.total_messages},
                {"totalBytes", dto.total_bytes},
                {"folders", std::move(folders)}};
}

ApiResult<std::string> check_folder_name(std::string_view typed, char separator) {
    // Trimming comes first, so a name of nothing but white space counts as empty and the length
    // limit applies to the trimmed text.
    std::string_view name = trim_white_space(typed);
    if (name.empty())
        return std::unexpected(ApiError::config(kEmptyNameText));
    // This must come before the loop below, which decodes the bytes as UTF-8.
    if (!is_valid_utf8(name))
        return std::unexpected(ApiError::config("文件夹名不是有效的 UTF-8 文本"));
    std::size_t chars = 0;
    // `next_utf8` moves `pos` past the character it reads; the loop header advances only the
    // count. The limit therefore counts code points and not bytes: 255 Chinese characters of three
    // bytes each, 765 bytes in all, are accepted.
    for (std::size_t pos = 0; pos < name.size(); ++chars) {
        char32_t cp = next_utf8(name, pos);
        if (cp < 0x20 || cp == 0x7F)
            return std::unexpected(ApiError::config("文件夹名不能包含换行、NUL 或其他控制字符"));
    }
    if (chars > kMaxFolderNameChars)
        return std::unexpected(ApiError::config("文件夹名过长（最多 " +
                                                std::to_string(kMaxFolderNameChars) + " 个字符）"));
    // "/" is refused even where the server uses another separator. With '.' as the separator, both
    // "a/b" and "a.b" are turned down.
    TRY_VOID(check_separator(name, '/'));
    TRY_VOID(check_separator(name, separator));
    return std::string(name);
}

// Only the copy for the page is decoded; the row keeps its stored text.
FolderDto folder_dto_for_page(const store::FolderRow& row) {
    FolderDto dto = folder_row_to_dto(row);
    dto.display_name = decode_folder_display_name(dto.display_name);
    return dto;
}

asio::awaitable<ApiResult<std::vector<FolderDto>>> list_folders(AppCore& core,
                                                                std::int64_t account_id) {
    auto work = [account_id](store::Database& db) {
        return store::list_folders_for_account(db, account_id);
    };
    auto rows = co_await run_db_step(core, std::move(work));
    if (!rows)
        co_return std::unexpected(std::move(rows).error());
    // The rows are converted after the database step has ended, so decoding names does not prolong
    // it.
    std::vector<FolderDto> out;
    out.reserve(rows->size());
    for (const auto& row : *rows)
        out.push_back(folder_dto_for_page(row));
    co_return out;
}

asio::awaitable<ApiResult<std::string>> folder_unread_counts(AppCore& core,
                                                             std::int64_t account_id) {
    // The JSON is written by hand, which needs no escaping because only integers go into it. A
    // text longer than the opening bracket means an entry is already there and a comma is due. Two
    // folders give [{"folderId":3,"unread":5},{"folderId":9,"unread":1}], and none gives [].
    auto work = [account_id](store::Database& db) -> store::StoreResult<std::string> {
        auto lines = TRY(store::count_unread_by_folder(db, account_id));
        std::string text = "[";
        for (const auto& line : lines) {
            if (text.size() > 1)
                text += ',';
            text += "{\"folderId\":" + std::to_string(line.folder_id) +
                    ",\"unread\":" + std::to_string(line.unread) + "}";
        }
        text += ']';
        return text;
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<FolderStatsDto>> folder_stats(AppCore& core, std::int64_t account_id) {
    auto work = [account_id](store::Database& db) {
        return store::get_storage_usage(db, account_id);
    };
    auto usage = co_await run_db_step(core, std::move(work));
    if (!usage)
        co_return std::unexpected(std::move(usage).error());
    // The totals are taken from the store as they are, not summed from the lines. The names are
    // moved out of `usage`, which is not read again afterwards.
    FolderStatsDto dto;
    dto.account_id = account_id;
    dto.total_messages = usage->total_messages;
    dto.total_bytes = usage->total_bytes;
    for (auto& line : usage->folders)
        dto.folders.push_back(
            {line.folder_id, std::move(line.display_name), line.messages, line.bytes});
    co_return dto;
}

asio::awaitable<ApiResult<void>> set_folder_mapping(AppCore& core, std::int64_t folder_id,
                                                    std::optional<std::string> special_use,
                                                    std::optional<std::string> display_name) {
    // An absent role and an unknown role text both end as no role, so a call cannot mean "leave
    // the role as it is". A caller that changes only the display name must send the current role
    // along.
    auto role = special_use ? store::special_use_from_text(*special_use) : std::nullopt;
    auto work = [folder_id, role, display_name = std::move(display_name)](
                    store::Database& db) -> store::StoreResult<void> {
        TRY(store::set_folder_special_use(db, folder_id, role, display_name));
        return {};
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<std::int64_t>> mark_folder(AppCore& core, std::int64_t folder_id,
                                                     bool read) {
    // The row is needed for its account id, which the queued changes carry, and to tell an unknown
    // folder from an empty one.
    auto found = co_await folder_and_separator(core, folder_id, std::nullopt);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    if (!found->row)
        co_return std::unexpected(folder_missing(folder_id));
    const std::int64_t account_id = found->row->account_id;

    // The local flags change in a step of their own before anything is queued, because the queued
    // changes copy the flags that the rows hold at that moment.
    auto mark = [folder_id, read](store::Database& db) {
        return read ? store::mark_folder_messages_read(db, folder_id)
                    : store::mark_folder_messages_unread(db, folder_id);
    };
    auto changed = co_await run_db_step(core, std::move(mark));
    if (!changed)
        co_return std::unexpected(std::move(changed).error());

    // One flags change per live message, each carrying the message's flags
    // as they are now; messages imported from files exist only here and get
    // none. The batches go by row id, so a batch that fails is
    // skipped without stopping the rest, and no batch holds more than its
    // own rows in memory or the lock for longer than its own inserts.
    std::int64_t after = 0;
    // `after` is an exclusive lower bound on the row id. A folder of 4500 messages takes batches
    // of 2000, 2000 and 500, and a fourth step that finds no further row ends the loop.
    for (;;) {
        auto batch = [account_id, folder_id, after](
                         store::Database& db) -> store::StoreResult<std::optional<std::int64_t>> {
            auto last =
                TRY(store::last_message_id_of_batch(db, folder_id, after, kMarkFolderBatch));
            if (!last)
                return std::nullopt;
            (void)store::queue_folder_flag_changes(db, account_id, folder_id, after, *last);
            // The batch's last id is returned even when queueing failed, so the cursor moves on
            // and the same batch is not tried for ever.
            return *last;
        };
        auto last = co_await run_db_step(core, std::move(batch));
        // A failed step ends the loop just as the end of the folder does. The call still succeeds,
        // since the local flags have already been changed.
        if (!last || !*last)
            break;
        after = **last;
    }
    // This is the count from the local update, not the number of changes queued.
    co_return *changed;
}

asio::awaitable<ApiResult<FolderDto>> create_folder(AppCore& core, std::int64_t account_id,
                                                    std::optional<std::int64_t> parent_id,
                                                    std::string display_name) {
    // The account's own separator has not been read yet, so this pass uses the default; the loop
    // below checks the name again with the real one.
    auto checked = check_folder_name(display_name, kDefaultFolderSeparator);
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    const std::string name = std::move(*checked);

    // Everything that can refuse the folder is checked before the server is
    // asked, so that a refused name never leaves a mailbox behind there.
    auto found = co_await folder_and_separator(core, parent_id, account_id);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    if (parent_id && !found->row)
        co_return std::unexpected(folder_missing(*parent_id));
    // The new mailbox name is built on the parent's server name, which means nothing in another
    // account's hierarchy.
    if (found->row && found->row->account_id != account_id)
        co_return std::unexpected(
            map_store_error(store::StoreError::config("parent 文件夹不存在或跨账号")));
    std::optional<std::string> parent_remote;
    if (found->row)
        parent_remote = found->row->remote_name;

    auto settings = co_await imap_settings_for_account(core, account_id);
    // Unreadable settings or an OAuth account skip the server altogether and leave the creation to
    // the queue. Renaming on the server and deleting return an error in the same cases.
    bool queue = !settings || settings->oauth;
    char separator = found->separator;
    // Declared outside the loop because the row and the queued operation both use the name from
    // the last attempt.
    std::string remote_name;
    // At most twice: once more when the server turns out to use another
    // separator than the one remembered.
    for (int attempt = 0;; ++attempt) {
        // Each round repeats the separator and duplicate checks, as both depend on the separator.
        // With parent "Work" and name "Plans", the first round tries "Work/Plans"; if the server
        // answers '.', the second checks and sends "Work.Plans". A name such as "v1.2" is refused
        // in that second round, before any mailbox exists.
        auto sep_ok = check_separator(name, separator);
        if (!sep_ok)
            co_return std::unexpected(std::move(sep_ok).error());
        remote_name = remote_folder_name(parent_remote, name, separator);
        auto taken = co_await remote_name_taken(core, account_id, remote_name, 0);
        if (!taken)
            co_return std::unexpected(std::move(taken).error());
        if (*taken)
            co_return std::unexpected(name_taken(name));
        if (queue)
            break;
        // The task takes its settings by value, so it gets a copy and the original remains for a
        // second round.
        auto task = remote_create_folder(settings->copy(), remote_name, separator);
        auto created = co_await on_core_runtime(core, std::move(task));
        // The task completed, the server work failed, and the failure names a separator: only then
        // is another round worthwhile. A second answer of this kind falls through and queues the
        // creation.
        if (created && !*created && (*created).error().separator && attempt == 0) {
            separator = *(*created).error().separator;
            (void)co_await remember_separator(core, account_id, separator);
            continue;
        }
        // The server's refusal or a failed connection only defers the
        // creation to the next synchronisation.
        queue = !created || !*created;
        break;
    }

    // The row is inserted whether or not the server has the mailbox yet, so the folder shows up
    // locally at once.
    auto insert = [account_id, remote_name, name, parent_id](store::Database& db) {
        return store::insert_folder(db, account_id, remote_name, name, parent_id);
    };
    auto id = co_await run_db_step(core, std::move(insert));
    if (!id)
        co_return std::unexpected(std::move(id).error());

    if (queue) {
        // The payload refers to the folder by its new row id, which is why the insert has to come
        // first.
        auto enqueue = [account_id, payload = store::CreateFolderPayload{*id, remote_name}](
                           store::Database& db) {
            return store::queue_sync_op(db, account_id, std::nullopt, std::nullopt, payload);
        };
        auto queued = co_await run_db_step(core, std::move(enqueue));
        if (!queued)
            co_return std::unexpected(std::move(queued).error());
    }

    // The answer is built from the stored row and not from the arguments, so it also shows
    // whatever the store filled in.
    auto read_back = co_await folder_and_separator(core, *id, account_id);
    if (!read_back)
        co_return std::unexpected(std::move(read_back).error());
    if (!read_back->row)
        co_return std::unexpected(folder_missing(*id));
    co_return folder_dto_for_page(*read_back->row);
}

// Works in two parts: first the server name, if it has to change, then the rows in a single
// database step. An error in the first part returns before any folder row is touched, so the local
// names do not run ahead of the server's.
asio::awaitable<ApiResult<void>> rename_folder(AppCore& core, std::int64_t folder_id,
                                               std::string display_name) {
    auto found = co_await folder_and_separator(core, folder_id, std::nullopt);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    auto checked = check_folder_name(display_name, found->separator);
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    const std::string name = std::move(*checked);
    if (!found->row)
        co_return std::unexpected(folder_missing(folder_id));
    const store::FolderRow folder = std::move(*found->row);

    // Stays empty when the server name is not to change, which tells the update step below to
    // write the display name alone.
    std::optional<std::string> new_remote;
    // A protected folder keeps its server name; only the name shown to the user changes.
    if (!folder.is_protected) {
        char separator = found->separator;
        std::string candidate = renamed_remote_name(folder.remote_name, name, separator);
        // The same server name: only the shown name changes.
        if (candidate != folder.remote_name) {
            // Settings are read only once a server rename is known to be needed, so an OAuth
            // account can still change a name that is shown only locally.
            auto settings = co_await imap_settings_for_account(core, folder.account_id);
            if (!settings)
                co_return std::unexpected(std::move(settings).error());
            if (settings->oauth)
                co_return std::unexpected(ApiError::config(kOauthText));
            for (int attempt = 0;; ++attempt) {
                // The folder's own id is excepted, so its own row cannot count as the clash.
                auto taken =
                    co_await remote_name_taken(core, folder.account_id, candidate, folder.id);
                if (!taken)
                    co_return std::unexpected(std::move(taken).error());
                if (*taken)
                    co_return std::unexpected(name_taken(name));
                auto task = remote_rename_folder(settings->copy(), folder.remote_name, candidate,
                                                 separator);
                auto renamed = co_await on_core_runtime(core, std::move(task));
                if (!renamed)
                    co_return std::unexpected(std::move(renamed).error());
                if (*renamed)
                    break;
                const FolderTaskFailure& failed = renamed->error();
                // Without a separator in the failure the server work itself went wrong, and trying
                // again with another name would not help. The attempt count stops a second
                // correction.
                if (!failed.separator || attempt > 0)
                    co_return std::unexpected(ApiError::protocol(failed.text));
                separator = *failed.separator;
                (void)co_await remember_separator(core, folder.account_id, separator);
                auto sep_ok = check_separator(name, separator);
                if (!sep_ok)
                    co_return std::unexpected(std::move(sep_ok).error());
                // The candidate is rebuilt from the old name, because the separator decides where
                // the last level starts. Renaming "Work.Old" to "Plans" gives "Plans" while '/' is
                // assumed, but "Work.Plans" once '.' is known.
                candidate = renamed_remote_name(folder.remote_name, name, separator);
            }
            new_remote = candidate;
            // The update step must split the sub-folder names with the separator that the server
            // accepted, not the one first read.
            found->separator = separator;
        }
    }

    // The separator is added to both prefixes so that only real sub-folders match. Renaming "Work"
    // to "Jobs" replaces "Work/" with "Jobs/": "Work/Plans" becomes "Jobs/Plans", while "Workshop"
    // is left alone.
    auto update = [folder, name, new_remote,
                   separator = found->separator](store::Database& db) -> store::StoreResult<void> {
        TRY(store::update_folder_names(db, folder.id, name, new_remote));
        if (!new_remote)
            return {};
        // The server renamed the sub-folders with it: their rows follow, so
        // that the next synchronisation finds them under their new names.
        return store::replace_remote_name_prefix(
            db, folder.account_id, folder.remote_name + separator, *new_remote + separator);
    };
    co_return co_await run_db_step(core, std::move(update));
}

// Runs in a fixed order: mailboxes on the server, then rows, then files. If the rows cannot be
// removed after the server has deleted its mailboxes, the command can be repeated, because a
// mailbox that is already gone counts as deleted.
asio::awaitable<ApiResult<std::vector<std::int64_t>>> delete_folder(AppCore& core,
                                                                    std::int64_t folder_id) {
    // The subtree is collected up front, since the account, the server names and the row ids are
    // all needed and the rows that link them are removed later.
    auto collect = [folder_id](store::Database& db) {
        return store::collect_folder_subtree(db, folder_id);
    };
    auto subtree = co_await run_db_step(core, std::move(collect));
    if (!subtree)
        co_return std::unexpected(map_folder_delete_error(std::move(subtree).error()));

    auto settings = co_await imap_settings_for_account(core, subtree->account_id);
    if (!settings)
        co_return std::unexpected(std::move(settings).error());
    if (settings->oauth)
        co_return std::unexpected(ApiError::config(kOauthText));
    // `subtree` is copied from and not moved, as its ids are still needed for the cascade and for
    // the answer.
    auto task = remote_delete_folders(settings->copy(), subtree->remote_names);
    auto deleted = co_await on_core_runtime(core, std::move(task));
    if (!deleted)
        co_return std::unexpected(std::move(deleted).error());
    // A refusal by the server ends the command here with all the rows still in place.
    if (!*deleted)
        co_return std::unexpected(ApiError::protocol(deleted->error().text));

    // The cascade hands back the content references of what it removed; after this step no row is
    // left to find them by.
    auto cascade = [ids = subtree->folder_ids](store::Database& db) {
        return store::delete_folders_cascade(db, ids);
    };
    auto refs = co_await run_db_step(core, std::move(cascade));
    if (!refs)
        co_return std::unexpected(map_folder_delete_error(std::move(refs).error()));

    // Files shared by content with rows that stay are kept; a file that
    // cannot be removed is left behind, never an error.
    auto remove_files = [refs = std::move(*refs),
                         blobs = core.blobs()](store::Database& db) -> store::StoreResult<void> {
        // This has to follow the cascade: while the deleted rows still existed, their own
        // references would make each file look used.
        for (const auto& ref : refs)
            (void)store::delete_blob_if_unused(db, *blobs, ref);
        return {};
    };
    (void)co_await run_db_step(core, std::move(remove_files));
    co_return subtree->folder_ids;
}

} // namespace orvan::api
