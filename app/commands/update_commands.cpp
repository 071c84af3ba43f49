/*
 * Answers whether a newer version is offered and runs the update, passing its progress to the
 * pages as events. perform_update awaits the whole run: on success it answers null and leaves a
 * thread to end the process a little later, on failure it returns an error text.
 */
#include "commands/update_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "updater/manifest_fetch.hpp"
#include "updater/pipeline.hpp"
#include "updater/update_settings.hpp"

#include <cstdlib>
#include <thread>

namespace orvan::commands {

void exit_after_update(std::shared_ptr<shell::Shell> shell) {
    std::this_thread::sleep_for(kExitAfterUpdateDelay);
    // _Exit runs neither destructors nor atexit handlers, so nothing may rely on them for cleanup
    // on this path.
    if (!shell->request_exit(0))
        std::_Exit(0);
}

} // namespace orvan::commands

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> check_update(CommandContext& ctx, const Args&) {
    const std::string running(updater::program_version());
    // Built as a local: g++ 12 mishandles temporaries inside a co_await
    // expression.
    auto fetch = updater::fetch_manifest(ctx.state.core_slot(), updater::current_settings());
    auto manifest = co_await std::move(fetch);
    if (!manifest)
        co_return std::unexpected(std::move(manifest.error()));
    auto offer = updater::update_offer(*manifest, running);
    // Having no offer is not an error: the page gets null, while a failed fetch has already been
    // returned as one.
    if (!offer)
        co_return api::Json(nullptr);
    co_return offer->to_json();
}

asio::awaitable<CommandResult> perform_update(CommandContext& ctx, const Args&) {
    auto shell = ctx.state.shell_handle();
    updater::UpdateReporter reporter{
        .progress =
            [shell](const updater::UpdateProgress& p) {
                emit_update_progress(*shell, {p.phase, p.percent, p.message});
            },
        .result =
            [shell](const updater::UpdateResult& r) {
                emit_update_result(*shell, {r.ok, r.phase, r.message, r.manual_fallback});
            },
    };
    auto run = updater::run_update({ctx.state.core_slot(), ctx.state.data_dir(),
                                    std::string(updater::program_version()), std::move(reporter)});
    auto outcome = co_await std::move(run);
    if (outcome) {
        // Detached so that the wait does not hold back the answer; the thread has its own shared
        // pointer, which keeps the shell alive after this coroutine ends.
        std::thread(exit_after_update, shell).detach();
        co_return api::Json(nullptr);
    }
    const updater::UpdateFailure& failure = outcome.error();
    // The event depends on the announce flag, but the caller gets the error either way.
    if (failure.announce)
        emit_update_result(*shell,
                           {false, failure.phase, failure.message, failure.manual_fallback});
    // Phase first, then a bar: phase "download" with message "timeout" gives "download|timeout".
    co_return std::unexpected(failure.phase + "|" + failure.message);
}

} // namespace orvan::commands::bodies
