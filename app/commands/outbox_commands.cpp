/*
 * Queues mail, saves drafts and manages the outbox through the api layer, and starts the
 * background timer that works on the same outbox. Immediate and scheduled sending share
 * enqueue_mail and differ only in the time set on the compose value. Results that are records go
 * through answer(); ids and counts become bare JSON numbers, and failures take the text from
 * error_text().
 */
#include "commands/outbox_commands.hpp"

#include "api/compose.hpp"
#include "api/core.hpp"
#include "api/outbox.hpp"
#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace orvan::commands::bodies {

namespace {

CommandResult error_text(const api::ApiError& error) {
    return std::unexpected(api::format_api_error(error));
}

// For results with a to_json overload. Bodies that answer an id, a count or nothing build their
// Json themselves.
template <class T> CommandResult answer(const api::ApiResult<T>& result) {
    if (!result)
        return error_text(result.error());
    return api::to_json(*result);
}

// A call without "attachments" gives an empty list, so the argument may be left out.
std::vector<api::AttachmentIn> attachments_of(const Args& args) {
    return args.get_optional<std::vector<api::AttachmentIn>>("attachments")
        .value_or(std::vector<api::AttachmentIn>{});
}

} // namespace

asio::awaitable<CommandResult> send_mail(CommandContext& ctx, const Args& args) {
    auto compose = args.get<api::ComposeDto>("compose");
    auto result = co_await api::enqueue_mail(*ctx.core, std::move(compose), attachments_of(args));
    co_return answer(result);
}

asio::awaitable<CommandResult> schedule_send(CommandContext& ctx, const Args& args) {
    auto compose = args.get<api::ComposeDto>("compose");
    // The separate "scheduledAt" argument replaces whatever time the compose value carried; from
    // here on the path is that of send_mail.
    compose.scheduled_at = args.integer("scheduledAt");
    auto result = co_await api::enqueue_mail(*ctx.core, std::move(compose), attachments_of(args));
    co_return answer(result);
}

asio::awaitable<CommandResult> save_draft(CommandContext& ctx, const Args& args) {
    // Only "compose" is read for a draft; an "attachments" argument would have no effect here.
    auto id = co_await api::save_draft(*ctx.core, args.get<api::ComposeDto>("compose"));
    if (!id)
        co_return error_text(id.error());
    co_return api::Json(*id);
}

asio::awaitable<CommandResult> process_outbox(CommandContext& ctx, const Args& args) {
    auto count = co_await api::process_outbox(*ctx.core, args.integer("accountId"),
                                              args.integer("maxItems"));
    if (!count)
        co_return error_text(count.error());
    co_return api::Json(*count);
}

asio::awaitable<CommandResult> get_outbox_item(CommandContext& ctx, const Args& args) {
    auto item = co_await api::get_outbox_item(*ctx.core, args.integer("outboxId"));
    co_return answer(item);
}

asio::awaitable<CommandResult> list_outbox(CommandContext& ctx, const Args& args) {
    auto items = co_await api::list_outbox(*ctx.core, args.integer("accountId"),
                                           args.integer("offset"), args.integer("limit"));
    co_return answer(items);
}

asio::awaitable<CommandResult> list_outbox_count(CommandContext& ctx, const Args& args) {
    auto count = co_await api::list_outbox_count(*ctx.core, args.integer("accountId"));
    if (!count)
        co_return error_text(count.error());
    co_return api::Json(*count);
}

asio::awaitable<CommandResult> cancel_outbox_item(CommandContext& ctx, const Args& args) {
    auto done = co_await api::cancel_outbox_item(*ctx.core, args.integer("outboxId"));
    if (!done)
        co_return error_text(done.error());
    // A cancelled item has no value to return, so success is JSON null.
    co_return api::Json(nullptr);
}

asio::awaitable<CommandResult> retry_outbox_item(CommandContext& ctx, const Args& args) {
    auto result = co_await api::retry_outbox_item(*ctx.core, args.integer("outboxId"));
    co_return answer(result);
}

} // namespace orvan::commands::bodies

namespace orvan::commands {

// Later calls do nothing, even with another state: the flag is one for the process. The first
// state is captured by reference, so it must outlive the timer.
void start_outbox_timer(AppState& state) {
    static std::once_flag once;
    std::call_once(once, [&state] {
        // Asks the slot again on each call instead of capturing a core now, so a core opened after
        // the timer has started is still found.
        auto source = [&state] { return state.core_slot().get(); };
        // Detached: the coroutine's result is dropped, and no handle is kept here to wait for it.
        asio::co_spawn(state.runtime().executor(), api::outbox_timer(source), asio::detached);
    });
}

} // namespace orvan::commands
