#pragma once

// The folder commands: the folder list with its counts and storage figures,
// roles, marking a whole folder read or unread, and creating, renaming and
// deleting folders in step with the account's IMAP server.

#include "api/core.hpp"
#include "api/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::api {

struct FolderStatsLineDto {
    std::int64_t folder_id = 0;
    std::string name; // the display name as stored
    std::int64_t messages = 0;
    std::int64_t bytes = 0;
};

struct FolderStatsDto {
    std::int64_t account_id = 0;
    std::int64_t total_messages = 0;
    std::int64_t total_bytes = 0;
    std::vector<FolderStatsLineDto> folders;
};

Json to_json(const FolderStatsDto& dto);

// The longest folder name accepted, in characters.
inline constexpr std::size_t kMaxFolderNameChars = 255;

// The name the user typed, trimmed, or why it cannot name a folder: empty,
// a line break, NUL or other control character, "/" or the account's
// hierarchy separator (either would make a level of its own), not UTF-8, or
// longer than kMaxFolderNameChars.
ApiResult<std::string> check_folder_name(std::string_view typed, char separator);

// The folder row as the pages see it, its display name decoded when it holds
// a modified UTF-7 sequence.
FolderDto folder_dto_for_page(const store::FolderRow& row);

asio::awaitable<ApiResult<std::vector<FolderDto>>> list_folders(AppCore& core,
                                                                std::int64_t account_id);

// The compact JSON text [{"folderId":…,"unread":…},…] of the folders with
// unread live messages.
asio::awaitable<ApiResult<std::string>> folder_unread_counts(AppCore& core,
                                                             std::int64_t account_id);

asio::awaitable<ApiResult<FolderStatsDto>> folder_stats(AppCore& core, std::int64_t account_id);

// Sets (or, for anything but the six role texts, clears) the folder's role,
// and its display name when one is given that is not blank.
asio::awaitable<ApiResult<void>> set_folder_mapping(AppCore& core, std::int64_t folder_id,
                                                    std::optional<std::string> special_use,
                                                    std::optional<std::string> display_name);

// Sets (`read`) or clears the seen flag of every message of the folder and
// queues one flags change per live message for the server, in batches, so
// that memory stays bounded whatever the folder's size. Answers the number
// of rows whose flag changed.
asio::awaitable<ApiResult<std::int64_t>> mark_folder(AppCore& core, std::int64_t folder_id,
                                                     bool read);

// Queued flag changes are written this many messages per database step.
inline constexpr std::int64_t kMarkFolderBatch = 2000;

asio::awaitable<ApiResult<FolderDto>> create_folder(AppCore& core, std::int64_t account_id,
                                                    std::optional<std::int64_t> parent_id,
                                                    std::string display_name);

asio::awaitable<ApiResult<void>> rename_folder(AppCore& core, std::int64_t folder_id,
                                               std::string display_name);

// Answers the ids of the folder rows removed, the folder's own first.
asio::awaitable<ApiResult<std::vector<std::int64_t>>> delete_folder(AppCore& core,
                                                                    std::int64_t folder_id);

} // namespace orvan::api
