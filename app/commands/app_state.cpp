#include "commands/app_state.hpp"

#include "platform/sealer/user_sealer.hpp"
#include "shell/headless_shell.hpp"

namespace orvan::commands {

AppState::AppState(std::filesystem::path data_dir, std::shared_ptr<shell::Shell> shell,
                   StartFacts facts)
    : data_dir_(std::move(data_dir)),
      shell_(shell ? std::move(shell) : std::make_shared<shell::HeadlessShell>()),
      facts_(std::move(facts)),
      sealer_source_(
          []() -> std::expected<std::shared_ptr<const crypto::DpapiProtector>, std::string> {
              auto sealer = platform::UserSealer::create();
              if (!sealer)
                  return std::unexpected(std::move(sealer.error()));
              return std::shared_ptr<const crypto::DpapiProtector>(std::move(*sealer));
          }),
      presence_(std::make_shared<platform::UnavailablePresenceVerifier>()) {}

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

api::SealerSource AppState::sealer_source() const {
    std::lock_guard lock(seams_mutex_);
    return sealer_source_;
}

void AppState::set_sealer_source(api::SealerSource source) {
    std::lock_guard lock(seams_mutex_);
    sealer_source_ = std::move(source);
}

std::shared_ptr<platform::PresenceVerifier> AppState::presence_verifier() const {
    std::lock_guard lock(seams_mutex_);
    return presence_;
}

void AppState::set_presence_verifier(std::shared_ptr<platform::PresenceVerifier> verifier) {
    std::lock_guard lock(seams_mutex_);
    presence_ = std::move(verifier);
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
