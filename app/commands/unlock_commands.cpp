#include "commands/unlock_commands.hpp"

#include "api/unlock.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/logs.hpp"

#include <functional>

namespace orvan::commands::bodies {

namespace {

// Closes the unlock window when it is still there and builds the main one.
CommandResult show_main_window(AppState& state) {
    (void)state.shell().close_window(kUnlockWindowLabel);
    if (auto built = state.shell().build_main_window(); !built)
        return std::unexpected(std::string(kMainWindowFailedPrefix) + built.error());
    return api::Json();
}

// What follows a successful opening: the pages learn that the store is
// open, the start-up log records it, and the unlock window gives way to the
// main window.
CommandResult finish_unlock(AppState& state, std::string_view marker) {
    emit_boot_stage(state.shell(), "db_opened");
    emit_boot_stage(state.shell(), "migration_done");
    write_boot_marker(state.data_dir(), state.started(), marker);
    auto shown = show_main_window(state);
    if (!shown)
        return shown;
    write_boot_marker(state.data_dir(), state.started(), "main_built");
    return shown;
}

} // namespace

// The "remember" argument is read and not acted on: the core, once open,
// stays open for the life of the process, so a remembered master password
// could never be used to open it again. It is therefore never kept.
asio::awaitable<CommandResult> unlock_app(CommandContext& ctx, const Args& args) {
    AppState& state = ctx.state;
    if (state.core_slot().get())
        co_return api::Json();
    auto password = SecretBytes::from_text(args.text("password"));
    auto sealer = state.sealer_source();
    // Key derivation and the database opening take seconds: not on a worker.
    auto open = [&] { return api::open_for_unlock(state.data_dir(), password.text(), sealer); };
    auto opened = co_await run_blocking(state.runtime().blocking_pool(), std::ref(open));
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    // A racing unlock may have filled the slot meanwhile: this core then goes
    // and the rest still runs.
    state.core_slot().offer(std::move(opened->core));
    co_return finish_unlock(state, "unlock_ok");
}

asio::awaitable<CommandResult> hello_unlock(CommandContext& ctx, const Args&) {
    AppState& state = ctx.state;
    auto verifier = state.presence_verifier();
    // The answer as a plain pair: g++ 12 at -O3 warns falsely
    // (-Wmaybe-uninitialized) when an expected<bool, …> is handed back
    // through the pool.
    struct Verified {
        bool yes = false;
        std::optional<std::string> error;
    };
    auto verify = [&] {
        auto answer = verifier->verify(platform::kPresencePrompt);
        return answer ? Verified{*answer, std::nullopt}
                      : Verified{false, std::move(answer.error())};
    };
    std::optional<Verified> verified;
    std::string failure;
    try {
        verified.emplace(co_await run_blocking(state.runtime().blocking_pool(), std::ref(verify)));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "task panicked";
    }
    if (!verified)
        co_return std::unexpected(std::string(kHelloTaskFailedPrefix) + failure);
    if (verified->error)
        co_return std::unexpected(std::move(*verified->error));
    if (!verified->yes)
        co_return std::unexpected(std::string(kHelloNotVerifiedText));
    if (state.core_slot().get())
        co_return show_main_window(state);
    // The data key is sealed under the master password alone: presence never
    // stands in for it, and no master password is kept to open with.
    co_return std::unexpected(std::string(kHelloNeedsPasswordText));
}

asio::awaitable<CommandResult> hello_probe(CommandContext& ctx, const Args&) {
    AppState& state = ctx.state;
    auto verifier = state.presence_verifier();
    auto probe = [&] { return verifier->available(); };
    std::optional<bool> available;
    std::string failure;
    try {
        available = co_await run_blocking(state.runtime().blocking_pool(), std::ref(probe));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "task panicked";
    }
    if (!available)
        co_return std::unexpected(std::string(kHelloProbeFailedPrefix) + failure);
    co_return api::Json(*available);
}

} // namespace orvan::commands::bodies
