#pragma once

// The events the back end sends to the pages: their names, payloads in a
// fixed key order, and the emitters that never fail toward their caller.

#include "shell/shell.hpp"
#include "sync/sync_event.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::commands {

inline constexpr std::string_view kSyncEvent = "sync-event";
inline constexpr std::string_view kSyncAllState = "sync-all-state";
inline constexpr std::string_view kUpdateProgress = "update-progress";
inline constexpr std::string_view kUpdateResult = "update-result";
inline constexpr std::string_view kBootStage = "boot-stage";
inline constexpr std::string_view kExternalNavBlocked = "external-nav-blocked";
inline constexpr std::string_view kTrayFetchAll = "tray-fetch-all";
inline constexpr std::string_view kTrayFetchNew = "tray-fetch-new";
inline constexpr std::string_view kTrayComposeNew = "tray-compose-new";
inline constexpr std::string_view kReaderWinLoad = "reader-win-load";
inline constexpr std::string_view kReaderWindowLabel = "reader-win";

struct SyncAllStatePayload {
    std::int64_t account_id = 0;
    std::string email;
    std::int64_t index = 0;
    std::int64_t total = 0;
    std::string state; // "running", "done", "failed", "all_done"
    std::int64_t pulled_new = 0;
    std::string detail;
};

struct UpdateProgressPayload {
    std::string phase;
    std::optional<double> percent; // null when absent or not finite
    std::string message;
};

struct UpdateResultPayload {
    bool ok = false;
    std::string phase;
    std::string message;
    bool manual_fallback = false;
};

// Compact JSON, keys in the pages' order; text that is not UTF-8 is
// repaired rather than dropped.
std::string to_event_json(const SyncAllStatePayload& payload);
std::string to_event_json(const UpdateProgressPayload& payload);
std::string to_event_json(const UpdateResultPayload& payload);
std::string json_string(std::string_view text);

// Letters and digits (any script), "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

// The framework emit: checks the name, then hands the JSON to the shell.
// Answers the error for the one caller that relays it to a page.
std::expected<void, std::string> emit_event(shell::Shell& shell, std::string_view name,
                                            std::string_view json,
                                            std::optional<std::string_view> label = std::nullopt);

// The emitters of the command layer: any failure is dropped.
void emit_sync_event(shell::Shell& shell, const sync::SyncEventPayload& payload);
// One "sync-event" for each payload, in order, handed to the shell together.
void emit_sync_events(shell::Shell& shell, std::span<const sync::SyncEventPayload> payloads);
void emit_sync_all_state(shell::Shell& shell, const SyncAllStatePayload& payload);
void emit_update_progress(shell::Shell& shell, const UpdateProgressPayload& payload);
void emit_update_result(shell::Shell& shell, const UpdateResultPayload& payload);
void emit_boot_stage(shell::Shell& shell, std::string_view stage);

// Handed to the synchronisation driver: one "sync-event" per engine event,
// in the order the engine produced them; those handed over together go to
// the shell together.
class SyncEventSink {
public:
    explicit SyncEventSink(std::shared_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
    void operator()(const std::vector<sync::SyncEventPayload>& payloads) const;

private:
    std::shared_ptr<shell::Shell> shell_;
};

} // namespace orvan::commands
