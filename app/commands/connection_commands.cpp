/*
 * Turns three page calls into awaited API calls and their outcomes into command answers. The
 * connection test checks its form and fetches the core itself, while the other two hand ctx.core
 * on as the dispatcher left it, without dereferencing it.
 */
#include "commands/connection_commands.hpp"

#include "api/connection_tests.hpp"
#include "api/core.hpp"
#include "api/proxy_probe.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> test_connection(CommandContext& ctx, const Args& args) {
    const auto& input = args.get<api::ConnTestInput>("input");
    // The form's own refusals come before the readiness check.
    auto settings = api::check_conn_test_input(input);
    if (!settings)
        co_return std::unexpected(std::move(settings.error()));
    // Taken from the slot here because the dispatcher fills ctx.core only for rows marked
    // CoreCheck::Required.
    auto core = api::require_core(ctx.state.core_slot());
    if (!core)
        co_return std::unexpected(std::move(core.error()));
    auto result = co_await api::run_connection_test(**core, std::move(*settings),
                                                    SecretBytes::from_text(input.secret));
    if (!result)
        co_return std::unexpected(api::format_api_error(result.error()));
    co_return api::to_json(*result);
}

asio::awaitable<CommandResult> update_account_secret(CommandContext& ctx, const Args& args) {
    auto done = co_await api::update_account_secret(ctx.core, args.integer("accountId"),
                                                    args.text("newSecret"));
    // This error is already the answer text, so it moves on without format_api_error, unlike the
    // errors of the two tests.
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    co_return api::Json(nullptr);
}

asio::awaitable<CommandResult> proxy_config_test(CommandContext& ctx, const Args&) {
    auto text = co_await api::proxy_config_test(ctx.core);
    if (!text)
        co_return std::unexpected(api::format_api_error(text.error()));
    co_return api::Json(std::move(*text));
}

} // namespace orvan::commands::bodies
