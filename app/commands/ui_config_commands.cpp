#include "commands/ui_config_commands.hpp"

#include "api/ui_config.hpp"
#include "commands/dispatcher.hpp"
#include "common/text.hpp"

#include <functional>

namespace orvan::commands::bodies {

namespace {

using State = api::UiConfigDocument::State;

} // namespace

// The whole text as the page parses it itself; "null" when there is none
// to give (missing, unreadable, too large, not UTF-8).
asio::awaitable<CommandResult> ui_config_get(CommandContext& ctx, const Args&) {
    auto read = [&] { return api::read_ui_config(ctx.state.data_dir()); };
    auto document = co_await run_blocking(ctx.state.runtime().blocking_pool(), std::ref(read));
    const bool usable = (document.state == State::Read || document.state == State::Damaged) &&
                        is_valid_utf8(document.text);
    co_return api::Json(usable ? std::move(document.text) : std::string("null"));
}

asio::awaitable<CommandResult> ui_config_set(CommandContext& ctx, const Args& args) {
    // The write is flushed to disk: on the blocking pool, not a worker.
    auto store = [&] { return api::store_page_ui_config(ctx.state.data_dir(), args.text("json")); };
    auto stored = co_await run_blocking(ctx.state.runtime().blocking_pool(), std::ref(store));
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return api::Json(nullptr);
}

} // namespace orvan::commands::bodies
