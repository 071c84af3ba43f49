/*
 * Adapts the account and proxy commands to the api layer: each body takes typed values from Args,
 * calls an api operation and turns its result into Json or its error into text. The bodies use
 * ctx.core without testing it, so a core must exist before they run. The exception is
 * proxy_config_set, which takes the core from the slot itself, after it has checked the port.
 */
#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/proxy.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

namespace {

CommandResult error_text(const api::ApiError& error) {
    return std::unexpected(api::format_api_error(error));
}

// Outside the coroutine: g++ 12 destroys aggregate temporaries made inside a
// coroutine frame twice.
api::ProxySetInput proxy_input(const Args& args) {
    return api::ProxySetInput{args.text("mode"),         args.text("kind"),
                              args.text("host"),         args.integer("port"),
                              args.opt_text("username"), args.opt_text("password")};
}

} // namespace

asio::awaitable<CommandResult> add_account(CommandContext& ctx, const Args& args) {
    // cfg and secret refer into args and are used across the co_await below, so args must live
    // until this coroutine ends.
    const auto& cfg = args.get<api::AccountConfigDto>("cfg");
    const auto& secret = args.text("secret");
    // A refusal here is already the answer's text, so it does not go through error_text.
    if (auto checked = api::check_account_config(cfg, secret); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto id = co_await api::add_account(ctx.core, cfg, secret);
    if (!id)
        co_return error_text(id.error());
    co_return api::Json(*id);
}

asio::awaitable<CommandResult> list_accounts(CommandContext& ctx, const Args&) {
    auto accounts = co_await api::load_account_list(*ctx.core);
    if (!accounts)
        co_return error_text(accounts.error());
    // Starts as an array so that an empty list answers [] and not null.
    api::Json out = api::Json::array();
    for (const auto& account : *accounts)
        out.push_back(api::account_dto(account));
    co_return out;
}

asio::awaitable<CommandResult> delete_account(CommandContext& ctx, const Args& args) {
    auto result =
        co_await api::delete_account(ctx.core, args.integer("accountId"), args.boolean("purge"));
    if (!result)
        co_return error_text(result.error());
    co_return api::to_json(*result);
}

asio::awaitable<CommandResult> proxy_config_get(CommandContext& ctx, const Args&) {
    co_return api::Json(api::proxy_config_get(*ctx.core));
}

asio::awaitable<CommandResult> proxy_config_set(CommandContext& ctx, const Args& args) {
    const auto port = args.integer("port");
    // Tested before the core is asked for: port 70000 gets the range text even when there is no
    // core, while 0 and 65535 pass.
    if (port < 0 || port > 65535)
        co_return std::unexpected(std::string(api::kProxyPortRangeText));
    auto core = api::require_core(ctx.state.core_slot());
    if (!core)
        co_return std::unexpected(std::move(core.error()));
    auto text = co_await api::proxy_config_set(*core, proxy_input(args));
    if (!text)
        co_return error_text(text.error());
    co_return api::Json(std::move(*text));
}

asio::awaitable<CommandResult> proxy_status(CommandContext& ctx, const Args&) {
    co_return api::Json(api::proxy_status(*ctx.core));
}

} // namespace orvan::commands::bodies
