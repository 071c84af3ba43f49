#include "commands/app_state.hpp"

namespace orvan::commands {

AppState::AppState(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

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

} // namespace orvan::commands
