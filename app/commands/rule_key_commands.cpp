/*
 * Carries out the mail-rule and OpenPGP key commands as thin coroutines. A body reads its
 * arguments from Args, awaits one api call on *ctx.core and turns the outcome into a
 * CommandResult. Failures leave as text, and successes as JSON: one record, a list, or null where
 * there is nothing to hand back. No state is kept here between calls. ctx.core is dereferenced
 * without a check, so it must be set before a body runs.
 */
#include "commands/rule_key_commands.hpp"

#include "api/core.hpp"
#include "api/keys.hpp"
#include "api/rules.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

namespace {

// Gives the failed side of CommandResult, so a body can co_return it directly and the caller can
// tell it from a JSON string.
CommandResult error_text(const api::ApiError& error) {
    return std::unexpected(api::format_api_error(error));
}

// Starts from an explicit array, so an empty vector comes out as [] and not as null.
template <class T> api::Json json_list(const std::vector<T>& items) {
    api::Json out = api::Json::array();
    for (const auto& item : items)
        out.push_back(api::to_json(item));
    return out;
}

} // namespace

asio::awaitable<CommandResult> rules_list(CommandContext& ctx, const Args& args) {
    // The account is optional: when the page leaves it out, an empty optional is passed on instead
    // of an error.
    auto rules = co_await api::list_rules(*ctx.core, args.opt_integer("accountId"));
    if (!rules)
        co_return error_text(rules.error());
    co_return json_list(*rules);
}

asio::awaitable<CommandResult> rules_create(CommandContext& ctx, const Args& args) {
    auto rule = co_await api::create_rule(*ctx.core, args.get<api::RuleInputDto>("input"));
    if (!rule)
        co_return error_text(rule.error());
    co_return api::to_json(*rule);
}

asio::awaitable<CommandResult> rules_update(CommandContext& ctx, const Args& args) {
    auto rule = co_await api::update_rule(*ctx.core, args.integer("ruleId"),
                                          args.get<api::RuleInputDto>("input"));
    if (!rule)
        co_return error_text(rule.error());
    co_return api::to_json(*rule);
}

asio::awaitable<CommandResult> rules_toggle(CommandContext& ctx, const Args& args) {
    auto done =
        co_await api::toggle_rule(*ctx.core, args.integer("ruleId"), args.boolean("enabled"));
    if (!done)
        co_return error_text(done.error());
    // There is no record to send back, so JSON null stands for success; a failure has already left
    // as error text.
    co_return api::Json(nullptr);
}

asio::awaitable<CommandResult> rules_delete(CommandContext& ctx, const Args& args) {
    auto done = co_await api::delete_rule(*ctx.core, args.integer("ruleId"));
    if (!done)
        co_return error_text(done.error());
    co_return api::Json(nullptr);
}

asio::awaitable<CommandResult> pgp_list_keys(CommandContext& ctx, const Args&) {
    auto keys = co_await api::list_keys(*ctx.core);
    if (!keys)
        co_return error_text(keys.error());
    co_return json_list(*keys);
}

asio::awaitable<CommandResult> pgp_generate_keypair(CommandContext& ctx, const Args& args) {
    auto pair = co_await api::generate_key_pair(*ctx.core, args.text("email"),
                                                args.text("displayName"), args.text("passphrase"));
    // Unlike the other bodies, this one moves the error into the result as it is, without
    // format_api_error, so its type must convert to the error type of CommandResult.
    if (!pair)
        co_return std::unexpected(std::move(pair.error()));
    co_return api::to_json(*pair);
}

asio::awaitable<CommandResult> pgp_import_public_key(CommandContext& ctx, const Args& args) {
    auto imported = co_await api::import_key(*ctx.core, args.text("email"), args.text("armored"),
                                             args.text("source"));
    if (!imported)
        co_return error_text(imported.error());
    co_return api::to_json(*imported);
}

asio::awaitable<CommandResult> pgp_export_public_key(CommandContext& ctx, const Args& args) {
    auto key = co_await api::export_public_key(*ctx.core, args.text("email"));
    if (!key)
        co_return error_text(key.error());
    co_return api::to_json(*key);
}

asio::awaitable<CommandResult> pgp_delete_key(CommandContext& ctx, const Args& args) {
    auto done = co_await api::delete_key(*ctx.core, args.text("email"));
    if (!done)
        co_return error_text(done.error());
    co_return api::Json(nullptr);
}

} // namespace orvan::commands::bodies
