#include "commands/window_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/logs.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> main_window_ready(CommandContext& ctx, const Args&) {
    AppState& state = ctx.state;
    write_boot_marker(state.data_dir(), state.started(), "main_window_ready");
    emit_boot_stage(state.shell(), "main_window_ready");
    (void)state.shell().close_window("splash");
    // Shown as it is: a minimised window stays so until the user restores it.
    (void)state.shell().show_and_focus_window("main");
    co_return api::Json(nullptr);
}

} // namespace orvan::commands::bodies
