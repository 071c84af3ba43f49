#include "commands/app_state.hpp"

#include "shell/headless_shell.hpp"

namespace orvan::commands {

AppState::AppState(std::filesystem::path data_dir, std::shared_ptr<shell::Shell> shell)
    : data_dir_(std::move(data_dir)),
      shell_(shell ? std::move(shell) : std::make_shared<shell::HeadlessShell>()) {}

AppState::~AppState() {
    if (runtime_) {
        runtime_->shutdown();
        // Tasks that never ran are destroyed here, with the references to
        // the core they hold, while the slot still stands.
        runtime_.reset();
    }
}

AsyncRuntime& AppState::runtime() {
    std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<AsyncRuntime>(); });
    return *runtime_;
}

std::string AppState::tray_language() const {
    std::shared_lock lock(tray_mutex_);
    return tray_language_;
}

void AppState::set_tray_language(std::string language) {
    std::unique_lock lock(tray_mutex_);
    tray_language_ = std::move(language);
}

} // namespace orvan::commands
