#pragma once

// The server side of creating, renaming and deleting folders: each task
// opens its own IMAP session, signs in with LOGIN, runs its mailbox commands
// and logs out. The tasks never touch the store.
//
// Mailbox names travel as the folder rows hold them: the server's own
// spelling, modified UTF-7 where a level holds other than printable ASCII
// (`remote_folder_name` builds such names from what the user typed).
//
// Each task first asks the server for its hierarchy separator. When it is
// not the one the caller built the names with, a create or rename changes
// nothing on the server and answers the separator to use instead, so that
// the caller can check the corrected name locally before it is created.

#include "api/api_error.hpp"
#include "sync/account_settings.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::api {

inline constexpr char kDefaultFolderSeparator = '/';

struct FolderTaskFailure {
    // The protocol error's display text; empty when `separator` is set.
    std::string text;
    // The server's separator when it differs from the caller's: nothing was
    // sent but the sign-in and the separator query.
    std::optional<char> separator;
};

using FolderTaskResult = std::expected<void, FolderTaskFailure>;

asio::awaitable<FolderTaskResult> remote_create_folder(sync::ImapAccountConfig settings,
                                                       std::string remote_name, char separator);

asio::awaitable<FolderTaskResult> remote_rename_folder(sync::ImapAccountConfig settings,
                                                       std::string old_name, std::string new_name,
                                                       char separator);

// Deletes the sub-folders before the folder itself (servers refuse to delete
// a mailbox that still has children), deepest first by the server's own
// separator. A sub-folder that cannot be deleted is written to the error
// stream and skipped; the folder's own DELETE decides the outcome. A mailbox
// the server no longer has counts as deleted. `names` holds the folder's own
// name first.
asio::awaitable<FolderTaskResult> remote_delete_folders(sync::ImapAccountConfig settings,
                                                        std::vector<std::string> names);

// The order in which `remote_delete_folders` sends its DELETEs: the
// sub-folders deepest first (ties in the given order), the folder last.
std::vector<std::string> folder_delete_order(std::vector<std::string> names, char separator);

// The server name of a folder the user names `display_name` (already
// trimmed and checked), under `parent_remote` when given: the level encoded
// in modified UTF-7 and joined with the separator.
std::string remote_folder_name(const std::optional<std::string>& parent_remote,
                               std::string_view display_name, char separator);

// The server name after renaming the folder's last level to `display_name`.
std::string renamed_remote_name(std::string_view old_remote, std::string_view display_name,
                                char separator);

// A display name that holds a modified UTF-7 sequence, decoded; any other
// text unchanged.
std::string decode_folder_display_name(std::string_view text);

// A store error about a foreign key becomes the config error the page shows
// for a deletion that left rows behind; every other error is unchanged.
ApiError map_folder_delete_error(ApiError error);

} // namespace orvan::api
