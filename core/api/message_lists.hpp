#pragma once

// The thread and message lists, their sizes and the full-text search, as
// the pages page through them. Each is one read of the store; nothing here
// writes stored mail (the store's own snippet repair aside).

#include "api/core.hpp"
#include "api/records.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::api {

inline constexpr const char* kEmptyQueryText = "空查询";

// With `with_deleted` and a folder, the folder is the account's trash and
// the list its trash view: the folder's threads and the threads marked
// deleted elsewhere (store::list_trash_view).
asio::awaitable<ApiResult<std::vector<ThreadSummaryDto>>>
list_threads(AppCore& core, std::int64_t account_id, std::optional<std::int64_t> folder_id,
             std::int64_t offset, std::int64_t limit, bool with_deleted = false);

asio::awaitable<ApiResult<std::int64_t>> list_threads_count(AppCore& core, std::int64_t account_id,
                                                            std::optional<std::int64_t> folder_id,
                                                            bool with_deleted = false);

// A query without any term is refused with the Config error "空查询" before
// the store is read.
asio::awaitable<ApiResult<std::vector<ThreadSummaryDto>>>
search_threads(AppCore& core, std::string query, std::optional<std::int64_t> account_id,
               std::int64_t offset, std::int64_t limit);

asio::awaitable<ApiResult<std::int64_t>>
search_threads_count(AppCore& core, std::string query, std::optional<std::int64_t> account_id);

asio::awaitable<ApiResult<std::vector<MessageDto>>>
list_messages(AppCore& core, std::int64_t folder_id, std::int64_t offset, std::int64_t limit);

asio::awaitable<ApiResult<std::vector<MessageDto>>> list_thread_messages(AppCore& core,
                                                                         std::int64_t thread_id,
                                                                         std::int64_t offset,
                                                                         std::int64_t limit);

} // namespace orvan::api
