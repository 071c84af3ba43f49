#include "start/start_up.hpp"

#include "api/api_error.hpp"
#include "api/idle_memory.hpp"
#include "api/open.hpp"
#include "api/ui_config.hpp"
#include "commands/events.hpp"
#include "commands/logs.hpp"
#include "commands/outbox_commands.hpp"
#include "start/allocator.hpp"
#include "start/launch.hpp"
#include "updater/restart.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <mutex>

namespace orvan::start {

namespace {

constexpr const char* kCoreFailedPrefix = "Orvan core 初始化失败: ";

void mark(const commands::AppState& state, std::string_view stage) {
    commands::write_boot_marker(state.data_dir(), state.started(), stage);
}

// Started once, as the outbox timer is: the core it looks at may come only
// with an unlock.
void start_idle_memory_release(commands::AppState& state) {
    static std::once_flag once;
    std::call_once(once, [&state] {
        auto source = [&state] { return state.core_slot().get(); };
        asio::co_spawn(state.runtime().executor(),
                       api::idle_memory_timer(source, release_free_memory), asio::detached);
    });
}

// The store stays closed until the unlock window's page opens it with the
// master password.
std::expected<void, std::string> show_unlock_window(StartUpHost& host, commands::AppState& state) {
    host.close_window(kSplashLabel);
    // No writer runs yet: the file is read without the settings lock.
    const bool hello = api::hello_unlock_of(api::read_ui_config(state.data_dir()));
    StartWindow unlock{std::string(kUnlockLabel),
                       "unlock.html",
                       "Orvan 解锁",
                       kUnlockWidth,
                       hello ? kUnlockHeightWithHello : kUnlockHeight,
                       true};
    if (auto built = host.build_window(unlock); !built)
        return built;
    host.place_over_main(kUnlockLabel);
    mark(state, "unlock_shown");
    return {};
}

api::ApiResult<std::shared_ptr<api::AppCore>> open_store(commands::AppState& state) {
    const auto& data_dir = state.data_dir();
    if (state.start_facts().cred_mode == api::kCredModeEphemeral)
        return api::open_ephemeral_core(data_dir);
    auto sealer = state.sealer_source()();
    if (!sealer)
        return std::unexpected(api::map_dpapi_error(std::move(sealer.error())));
    return api::open_core(data_dir / "orvan.db", data_dir, std::nullopt, std::move(*sealer));
}

} // namespace

std::expected<void, std::string> start_up_hook(StartUpHost& host, commands::AppState& state,
                                               std::ostream& err) {
    // Before any window: the first start after an update is written to the
    // update log.
    updater::clean_after_upgrade(state.data_dir());
    StartWindow splash{std::string(kSplashLabel), "splash.html", "Orvan", 360, 220, false};
    if (auto built = host.build_window(splash); !built)
        return built;
    host.show_later_if_hidden(kSplashLabel, kSplashWatchdog);
    mark(state, "shell_up");
    if (auto tray = host.create_tray(); !tray) {
        err << kTrayFailedPrefix << tray.error() << "\n";
        host.request_exit(kExitStoreFailed);
        return {};
    }
    commands::start_outbox_timer(state);
    start_idle_memory_release(state);

    if (state.start_facts().cred_mode == api::kCredModePortable)
        return show_unlock_window(host, state);

    // On the main thread: nothing else can happen in the windows until the
    // store is open, and no page can call a command before it is.
    auto core = open_store(state);
    if (!core) {
        err << kCoreFailedPrefix << api::format_api_error(core.error()) << "\n";
        host.request_exit(kExitStoreFailed);
        return {};
    }
    state.core_slot().offer(std::move(*core));
    commands::emit_boot_stage(state.shell(), "db_opened");
    commands::emit_boot_stage(state.shell(), "migration_done");
    mark(state, "db_opened");
    // Built hidden; its page shows it once its first data is in.
    if (auto built = state.shell().build_main_window(); !built)
        return built;
    mark(state, "main_built");
    return {};
}

} // namespace orvan::start
