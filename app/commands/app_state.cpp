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
    // The command runtime and the core's runtime hold work of each other: a
    // command awaits database steps on the core's pool, and a finished step
    // hands its answer (and the executor it resumes on) back to a command
    // worker. A thread of either still winding down a task would use the
    // other's freed executor if that one went first. So:
    auto core = core_slot_.get();
    // A core built without a runtime of its own (in tests) has nothing to stop.
    const std::shared_ptr<AsyncRuntime> core_runtime = core ? core->runtime_handle() : nullptr;
    // 1. No thread left in either. The commands' first: a command may be
    //    waiting on the core, which must still run to let it end.
    if (runtime_)
        runtime_->stop();
    if (core_runtime)
        core_runtime->stop();
    // 2. Queued work dropped while both stand. The core's first: dropping a
    //    step hands the unwinding of the command that awaited it to the
    //    command runtime, which the next drop takes. Then the core's once
    //    more, for anything the commands' drop handed it.
    if (core_runtime)
        core_runtime->drop_pending();
    if (runtime_)
        runtime_->drop_pending();
    if (core_runtime)
        core_runtime->drop_pending();
    // 3. The command runtime goes; the core goes with the slot after it
    //    (members end in reverse order), its runtime already empty.
    runtime_.reset();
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
