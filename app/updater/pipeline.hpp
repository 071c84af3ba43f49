#pragma once

// The whole self-update, from the manifest to the new program in place:
// phases "check", "verify_manifest", "download", "verify_file", "swap",
// ending in "done". Each phase is reported as progress, each decision is a
// line of the update log, and a success is reported as a result; a failure
// is returned for the caller to report. One run at a time per process.

#include "api/core.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvan::updater {

struct UpdateProgress {
    std::string phase;
    std::optional<double> percent;
    std::string message;
};

struct UpdateResult {
    bool ok = false;
    std::string phase;
    std::string message;
    bool manual_fallback = false;
};

// How a run tells the pages where it stands; a missing function drops the
// report.
struct UpdateReporter {
    std::function<void(const UpdateProgress&)> progress;
    std::function<void(const UpdateResult&)> result;
};

struct UpdateFailure {
    std::string message;
    std::string phase;
    bool manual_fallback = false;
    // False for a request refused because another run is under way or done:
    // the pages are following that run, whose outcome they must not be told
    // otherwise.
    bool announce = true;
};

struct UpdateRequest {
    const api::CoreSlot& core_slot;
    std::filesystem::path data_dir;
    std::string running_version;
    UpdateReporter reporter;
};

asio::awaitable<std::expected<void, UpdateFailure>> run_update(UpdateRequest request);

// The download's percent: received / expected x 95, at most 95; nothing when
// the expected size is unknown or 0.
std::optional<double> download_percent(std::uint64_t received, std::optional<std::uint64_t> total);

namespace testing {
// Lets a new run start after one that installed a program, and forgets the
// restart it prepared.
void reset_update_state();
} // namespace testing

} // namespace orvan::updater
