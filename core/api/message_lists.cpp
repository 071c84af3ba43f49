/*
 * Each list call awaits one step, passes a failure on unchanged, and otherwise converts the rows
 * it now owns into DTOs. The searches first turn the query text into a full-text expression, and
 * the counts hand back the step's number without conversion. No state is kept between calls.
 */
#include "api/message_lists.hpp"

#include "api/message_steps.hpp"
#include "store/threads.hpp"
#include "store/tokenize.hpp"

#include <utility>

namespace orvan::api {

namespace {

// Takes the rows by value so that each can be moved through header decoding into its DTO. Order
// and number are kept, so an empty page gives an empty vector.
std::vector<ThreadSummaryDto> thread_rows(std::vector<store::ThreadSummary> rows) {
    std::vector<ThreadSummaryDto> out;
    out.reserve(rows.size());
    for (auto& row : rows)
        out.push_back(thread_summary_to_dto(decode_thread_row_headers(std::move(row))));
    return out;
}

// Shared by the search list and its count, so the same text gives both the same expression or the
// same refusal.
ApiResult<std::string> match_expression(std::string_view query) {
    auto expression = store::build_fts_query(query);
    if (!expression)
        return std::unexpected(ApiError::config(kEmptyQueryText));
    // Without the move the string would be copied, since `*expression` is not a plain local name.
    return std::move(*expression);
}

} // namespace

// `core` is held by reference across the await, so it must outlive the coroutine.
asio::awaitable<ApiResult<std::vector<ThreadSummaryDto>>>
list_threads(AppCore& core, std::int64_t account_id, std::optional<std::int64_t> folder_id,
             std::int64_t offset, std::int64_t limit, bool with_deleted) {
    auto rows =
        co_await step_list_threads(core, account_id, folder_id, offset, limit, with_deleted);
    if (!rows)
        co_return std::unexpected(std::move(rows.error()));
    co_return thread_rows(std::move(*rows));
}

// The total fits the pages of list_threads only for the same account, folder and `with_deleted`.
asio::awaitable<ApiResult<std::int64_t>> list_threads_count(AppCore& core, std::int64_t account_id,
                                                            std::optional<std::int64_t> folder_id,
                                                            bool with_deleted) {
    co_return co_await step_count_threads(core, account_id, folder_id, with_deleted);
}

// `query` is taken by value: an awaitable starts only when awaited, and a view could by then
// outlive the caller's string.
asio::awaitable<ApiResult<std::vector<ThreadSummaryDto>>>
search_threads(AppCore& core, std::string query, std::optional<std::int64_t> account_id,
               std::int64_t offset, std::int64_t limit) {
    auto expression = match_expression(query);
    if (!expression)
        co_return std::unexpected(std::move(expression.error()));
    auto rows =
        co_await step_search_threads(core, std::move(*expression), account_id, offset, limit);
    if (!rows)
        co_return std::unexpected(std::move(rows.error()));
    co_return thread_rows(std::move(*rows));
}

asio::awaitable<ApiResult<std::int64_t>>
search_threads_count(AppCore& core, std::string query, std::optional<std::int64_t> account_id) {
    auto expression = match_expression(query);
    if (!expression)
        co_return std::unexpected(std::move(expression.error()));
    co_return co_await step_count_search_threads(core, std::move(*expression), account_id);
}

asio::awaitable<ApiResult<std::vector<MessageDto>>>
list_messages(AppCore& core, std::int64_t folder_id, std::int64_t offset, std::int64_t limit) {
    auto rows = co_await step_list_messages(core, folder_id, offset, limit);
    if (!rows)
        co_return std::unexpected(std::move(rows.error()));
    co_return shape_message_rows(std::move(*rows));
}

// Picks rows by thread instead of folder, but shapes them as list_messages does.
asio::awaitable<ApiResult<std::vector<MessageDto>>> list_thread_messages(AppCore& core,
                                                                         std::int64_t thread_id,
                                                                         std::int64_t offset,
                                                                         std::int64_t limit) {
    auto rows = co_await step_list_thread_messages(core, thread_id, offset, limit);
    if (!rows)
        co_return std::unexpected(std::move(rows.error()));
    co_return shape_message_rows(std::move(*rows));
}

} // namespace orvan::api
