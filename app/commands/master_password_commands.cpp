/*
 * Carries the master-password calls over to the api layer. Set, change and remove each take their
 * own copy of the context's core handle, wrap the password arguments as SecretBytes, await the api
 * function of the same name and hand its result to answer(). The mode command awaits nothing and
 * reads the keystore kind straight from the core.
 */
#include "api/master_password.hpp"
#include "commands/dispatcher.hpp"
#include "commands/unlock_commands.hpp"

namespace orvan::commands::bodies {

namespace {

CommandResult answer(const api::SwitchResult& result) {
    // The error text goes to the page as it is; success has no value to report, so the page gets a
    // default-constructed Json.
    if (!result)
        return std::unexpected(result.error());
    return api::Json();
}

} // namespace

// Arguments are bound to named locals before the co_await: g++ 12 destroys
// temporaries with destructors made inside one twice.

asio::awaitable<CommandResult> master_password_set(CommandContext& ctx, const Args& args) {
    auto core = ctx.core;
    auto password = SecretBytes::from_text(args.text("newPassword"));
    auto result = co_await api::master_password_set(std::move(core), std::move(password));
    co_return answer(result);
}

asio::awaitable<CommandResult> master_password_change(CommandContext& ctx, const Args& args) {
    auto core = ctx.core;
    auto old_password = SecretBytes::from_text(args.text("oldPassword"));
    auto new_password = SecretBytes::from_text(args.text("newPassword"));
    // Old comes before new: both have the same type, so a swap would still compile.
    auto result = co_await api::master_password_change(std::move(core), std::move(old_password),
                                                       std::move(new_password));
    co_return answer(result);
}

asio::awaitable<CommandResult> master_password_remove(CommandContext& ctx, const Args& args) {
    auto core = ctx.core;
    auto password = SecretBytes::from_text(args.text("password"));
    auto sealer = ctx.state.sealer_source();
    auto result = co_await api::master_password_remove(std::move(core), std::move(password),
                                                       std::move(sealer));
    co_return answer(result);
}

asio::awaitable<CommandResult> master_password_mode(CommandContext& ctx, const Args&) {
    co_return api::Json(ctx.core->current_keystore_kind());
}

} // namespace orvan::commands::bodies
