#pragma once

#include "api/core.hpp"
#include "common/async_runtime.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace orvan::commands {

// The process-wide state every command may take: the data directory, the
// set-once slot of the core and the runtime the asynchronous commands run
// on, which exists before any core does.
class AppState {
public:
    explicit AppState(std::filesystem::path data_dir);
    // Ends the runtime first: a task still running may use anything else here.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    api::CoreSlot& core_slot() { return core_slot_; }
    // Created on first use.
    AsyncRuntime& runtime();

private:
    std::filesystem::path data_dir_;
    api::CoreSlot core_slot_;
    std::once_flag runtime_once_;
    std::unique_ptr<AsyncRuntime> runtime_;
};

} // namespace orvan::commands
