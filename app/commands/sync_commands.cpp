#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

CommandResult cancel_sync_cmd(CommandContext& ctx, const Args& args) {
    // Does not wait for the synchronisation to stop: it sees the flag at its
    // next check.
    return api::Json(ctx.core->request_sync_cancel(args.integer("accountId")));
}

} // namespace orvan::commands::bodies
