/*
 * Hands one image request to the API, with an optional account and a core that may be null, and
 * passes its error text on unchanged.
 */
#include "commands/image_commands.hpp"

#include "api/images.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> fetch_remote_image(CommandContext& ctx, const Args& args) {
    auto fetched =
        co_await api::fetch_remote_image(ctx.core, args.text("url"), args.opt_integer("accountId"));
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    co_return api::to_json(*fetched);
}

} // namespace orvan::commands::bodies
