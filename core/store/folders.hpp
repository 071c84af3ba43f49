#pragma once

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

enum class SpecialUse { Inbox, Sent, Drafts, Trash, Junk, Archive };

std::string_view to_text(SpecialUse value);
// Exact comparison; any other text is no role.
std::optional<SpecialUse> special_use_from_text(std::string_view text);

struct FolderRow {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::string remote_name;
    std::string display_name;
    std::optional<SpecialUse> special_use;
    std::int64_t uidvalidity = 0;
    std::int64_t last_uid = 0;
    std::int64_t highest_modseq = 0;
    std::string sync_state = "{}";
    bool is_synced = false;
    std::int64_t sort_order = 0;
    std::optional<std::int64_t> parent_id;
    bool is_protected = false;
};

// The column list every folder query reads, in FolderRow's field order.
inline constexpr const char* kFolderColumns =
    "id, account_id, remote_name, display_name, special_use, uidvalidity, last_uid, "
    "highest_modseq, sync_state, is_synced, sort_order, parent_id, is_protected";
DbResult<FolderRow> read_folder(Statement& s);

StoreResult<std::optional<FolderRow>> get_folder(Database& db, std::int64_t folder_id);
// By sort order, ties by id.
StoreResult<std::vector<FolderRow>> list_folders_for_account(Database& db, std::int64_t account_id);
// A user folder at the end of the account's list; the parent, when given,
// must be a folder of the same account.
StoreResult<std::int64_t> insert_folder(Database& db, std::int64_t account_id,
                                        const std::string& remote_name,
                                        const std::string& display_name,
                                        std::optional<std::int64_t> parent_id);
// Renames; a protected folder keeps its remote name.
StoreResult<void> update_folder_names(Database& db, std::int64_t folder_id,
                                      const std::string& display_name,
                                      const std::optional<std::string>& new_remote_name);
// Whether a folder of the account other than `except_id` has the remote name.
StoreResult<bool> folder_remote_name_taken(Database& db, std::int64_t account_id,
                                           const std::string& remote_name, std::int64_t except_id);
// Every folder of the account whose remote name starts with `old_prefix`
// gets `new_prefix` in its place, as a server renames the sub-folders of a
// folder it renames. Prefixes are compared and cut by bytes.
StoreResult<void> replace_remote_name_prefix(Database& db, std::int64_t account_id,
                                             const std::string& old_prefix,
                                             const std::string& new_prefix);
StoreResult<std::int64_t> set_folder_synced(Database& db, std::int64_t folder_id);

struct FolderUnread {
    std::int64_t folder_id = 0;
    std::int64_t unread = 0;
    bool operator==(const FolderUnread&) const = default;
};
// The unread live messages of an account, one line a folder that has any,
// by folder id. Its terms are those of idx_message_unread's condition: the
// planner takes a partial index only for a query whose terms imply it.
inline constexpr const char* kUnreadByFolderQuery =
    "SELECT folder_id, COUNT(*) FROM message WHERE account_id = ?1 AND orphaned = 0 AND "
    "(flags & 1) = 0 GROUP BY folder_id ORDER BY folder_id";
StoreResult<std::vector<FolderUnread>> count_unread_by_folder(Database& db,
                                                              std::int64_t account_id);
// Replaces the role (none clears it); a non-blank display name is stored
// trimmed along with it.
StoreResult<std::int64_t> set_folder_special_use(Database& db, std::int64_t folder_id,
                                                 std::optional<SpecialUse> special_use,
                                                 const std::optional<std::string>& display_name);

} // namespace orvan::store
