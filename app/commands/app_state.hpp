#pragma once

#include "api/core.hpp"
#include "api/master_password.hpp"
#include "commands/path_grants.hpp"
#include "common/async_runtime.hpp"
#include "platform/presence/presence_verifier.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace orvan::commands {

// How this start chose the data directory and the credential mode, fixed
// for the life of the process. A later change of the mode is recorded in
// "ui-config.json" for the next start and leaves `cred_mode` as it was.
struct StartFacts {
    // "explicit", "portable" or "fallback".
    std::string data_mode = "explicit";
    // The folder this start moved the store from.
    std::optional<std::filesystem::path> migrated_from;
    // Why the data directory was chosen, when the user should know.
    std::optional<std::string> data_note;
    // "dpapi", "portable" or "ephemeral".
    std::string cred_mode = "dpapi";
    // The time base of "boot-log.csv".
    std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();
};

// The process-wide state every command may take: the data directory, the
// set-once slot of the core and the runtime the asynchronous commands run
// on, which exists before any core does.
class AppState {
public:
    // Without a shell, the headless one (events as JSON lines on stderr).
    explicit AppState(std::filesystem::path data_dir, std::shared_ptr<shell::Shell> shell = nullptr,
                      StartFacts facts = {});
    // Stops the command runtime and the core's runtime, drops their queued
    // work while both still stand, then lets the command runtime go before
    // the core: a task of either may hold an executor of the other.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    api::CoreSlot& core_slot() { return core_slot_; }
    // Created on first use.
    AsyncRuntime& runtime();

    shell::Shell& shell() { return *shell_; }
    const std::shared_ptr<shell::Shell>& shell_handle() const { return shell_; }
    PathGrants& path_grants() { return path_grants_; }
    std::chrono::steady_clock::time_point started() const { return facts_.process_start; }

    const StartFacts& start_facts() const { return facts_; }
    // Every data directory but the per-user fallback counts as portable.
    bool portable() const { return facts_.data_mode != "fallback"; }

    // Where the unlock and master-password commands get the user-bound
    // sealer of the default mode; the user's own key unless replaced.
    api::SealerSource sealer_source() const;
    void set_sealer_source(api::SealerSource source);
    // The presence check of the unlock window; never available on Linux.
    std::shared_ptr<platform::PresenceVerifier> presence_verifier() const;
    void set_presence_verifier(std::shared_ptr<platform::PresenceVerifier> verifier);

    // "zh" at start; written only by set_tray_language.
    std::string tray_language() const;
    void set_tray_language(std::string language);

private:
    std::filesystem::path data_dir_;
    // Before the runtime, so that it outlives it (see the destructor).
    api::CoreSlot core_slot_;
    std::once_flag runtime_once_;
    std::unique_ptr<AsyncRuntime> runtime_;
    std::shared_ptr<shell::Shell> shell_;
    PathGrants path_grants_;
    StartFacts facts_;
    mutable std::mutex seams_mutex_;
    api::SealerSource sealer_source_;
    std::shared_ptr<platform::PresenceVerifier> presence_;
    mutable std::shared_mutex tray_mutex_;
    std::string tray_language_ = "zh";
};

} // namespace orvan::commands
