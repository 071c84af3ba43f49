/*
 * Serves requests about outbox rows: reading one or a page of them as DTOs, counting them,
 * cancelling a waiting one and sending a waiting one at once. Cancel and retry follow the same
 * path: look the item up, refuse it by state, then make a conditional store update whose result,
 * not the earlier lookup, decides the outcome. When that update does not apply, the item is read
 * again so that the refusal names its present state. A successful retry claim hands over to
 * send_outbox_item, which runs the attempt and records its result.
 */
#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/outbox.hpp"
#include "store/outbox.hpp"

#include <string>

// The outbox commands on single items: queries, cancel and retry.
namespace orvan::api {

namespace {

// Two layers can be empty here: the outer result when the database step failed, the inner optional
// when no such row exists. Both become an ApiError, so callers need one check before using the
// item.
asio::awaitable<ApiResult<store::OutboxItem>> find_item(AppCore& core, std::int64_t outbox_id) {
    auto found = co_await run_db_step(
        core, [outbox_id](store::Database& db) { return store::find_outbox_item(db, outbox_id); });
    if (!found)
        co_return std::unexpected(found.error());
    if (!*found)
        co_return std::unexpected(ApiError::not_found("outbox " + std::to_string(outbox_id)));
    co_return std::move(**found);
}

// The one gate for cancel and retry alike; an item in another state gets a refusal that names that
// state.
bool is_waiting(store::OutboxState state) {
    return state == store::OutboxState::Queued || state == store::OutboxState::Retrying;
}

ApiError cancel_refused(store::OutboxState state) {
    return ApiError::config("状态 " + std::string(store::to_text(state)) +
                            " 不可取消（SMTP 已投递不可撤回）");
}

ApiError retry_refused(store::OutboxState state) {
    return ApiError::config("状态 " + std::string(store::to_text(state)) +
                            " 不可重试（仅排队/重试中可重试）");
}

} // namespace

asio::awaitable<ApiResult<OutboxItemDto>> get_outbox_item(AppCore& core, std::int64_t outbox_id) {
    auto item = co_await find_item(core, outbox_id);
    if (!item)
        co_return std::unexpected(item.error());
    co_return outbox_item_to_dto(*item);
}

asio::awaitable<ApiResult<std::vector<OutboxItemDto>>>
list_outbox(AppCore& core, std::int64_t account_id, std::int64_t offset, std::int64_t limit) {
    auto rows = co_await run_db_step(core, [account_id, offset, limit](store::Database& db) {
        return store::list_outbox_items(db, account_id, offset, limit);
    });
    if (!rows)
        co_return std::unexpected(rows.error());
    std::vector<OutboxItemDto> out;
    for (const auto& row : *rows)
        out.push_back(outbox_item_to_dto(row));
    co_return out;
}

asio::awaitable<ApiResult<std::int64_t>> list_outbox_count(AppCore& core, std::int64_t account_id) {
    co_return co_await run_db_step(core, [account_id](store::Database& db) {
        return store::count_outbox_items(db, account_id);
    });
}

asio::awaitable<ApiResult<void>> cancel_outbox_item(AppCore& core, std::int64_t outbox_id) {
    auto item = co_await find_item(core, outbox_id);
    if (!item)
        co_return std::unexpected(item.error());
    if (!is_waiting(item->state))
        co_return std::unexpected(cancel_refused(item->state));
    // The state is tested again by the update itself: a runner that claimed
    // the item in between wins, and the cancel reports the item's new state
    // instead of claiming a withdrawal that did not happen.
    auto cancelled = co_await run_db_step(core, [outbox_id](store::Database& db) {
        return store::cancel_waiting_outbox_item(db, outbox_id, kCancelledText);
    });
    if (!cancelled)
        co_return std::unexpected(cancelled.error());
    if (*cancelled)
        co_return ApiResult<void>{};
    // The row may be gone by now, in which case the not-found error is returned in place of a
    // refusal.
    auto now = co_await find_item(core, outbox_id);
    if (!now)
        co_return std::unexpected(now.error());
    co_return std::unexpected(cancel_refused(now->state));
}

// Settings, message and recipients are loaded before the claim, so a failure in any of them leaves
// the item unclaimed. process_outbox differs: it claims first and records an unreadable item as a
// failed attempt. No due time is compared here, so a Retrying item need not wait out its backoff.
asio::awaitable<ApiResult<SendResultDto>> retry_outbox_item(AppCore& core, std::int64_t outbox_id,
                                                            Clock clock) {
    auto item = co_await find_item(core, outbox_id);
    if (!item)
        co_return std::unexpected(item.error());
    if (!is_waiting(item->state))
        co_return std::unexpected(retry_refused(item->state));
    auto settings = co_await smtp_settings_for_account(core, item->account_id);
    if (!settings)
        co_return std::unexpected(settings.error());
    auto blobs = core.blobs();
    const std::string ref = item->mime_ref;
    // The lambda refers to locals of this coroutine; they stay alive because the coroutine is only
    // suspended while the read runs.
    auto read = [&blobs, &ref]() { return blobs->read_blob(ref); };
    auto mime = co_await run_blocking(core.runtime().blocking_pool(), read);
    if (!mime)
        co_return std::unexpected(map_store_error(mime.error()));
    auto recipients = read_recipient_list(item->recipients_json);
    if (!recipients)
        co_return std::unexpected(ApiError::store(recipients.error()));

    const std::int64_t lease = send_lease_until(clock(), mime->size());
    auto claimed = co_await run_db_step(core, [outbox_id, lease](store::Database& db) {
        return store::claim_waiting_outbox_item(db, outbox_id, lease);
    });
    if (!claimed)
        co_return std::unexpected(claimed.error());
    if (!*claimed) {
        // Another runner took it since the lookup.
        auto now = co_await find_item(core, outbox_id);
        if (!now)
            co_return std::unexpected(now.error());
        co_return std::unexpected(retry_refused(now->state));
    }
    SendJob job;
    job.outbox_id = outbox_id;
    job.account_id = item->account_id;
    // The number returned by the claim identifies this attempt and is passed back to the store
    // when the result is recorded.
    job.attempt = **claimed;
    job.smtp = std::move(*settings);
    job.recipients = std::move(*recipients);
    // Has to run before the message is moved into the job, which would leave nothing to scan.
    job.message_id = extract_message_id(*mime);
    job.mime = std::move(*mime);
    co_return co_await send_outbox_item(core, std::move(job), clock);
}

} // namespace orvan::api
