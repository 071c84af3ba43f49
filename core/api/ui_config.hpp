#pragma once

// "ui-config.json" in the data directory: one JSON object holding the main
// page's settings and three members the back end reads itself: "credMode"
// (how the next start opens the store), "helloUnlock" (the unlock window's
// height) and "windowState" (the main window's last geometry).
//
// Three writers change it (the page's ui_config_set, set_cred_mode and the
// main window's close handler). Each goes through update_ui_config, which
// holds one process-wide lock from reading the old document to renaming the
// new one over it, so that no writer loses a member another has just stored.
// The lock lives here rather than with the desktop state because one of the
// writers, set_cred_mode, runs inside the core.

#include "crypto/file_io.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::api {

inline constexpr const char* kUiConfigFileName = "ui-config.json";
inline constexpr const char* kUiConfigTempFileName = "ui-config.json.tmp";
inline constexpr const char* kCredModeKey = "credMode";
inline constexpr const char* kHelloUnlockKey = "helloUnlock";
inline constexpr const char* kCredModePortable = "portable";
inline constexpr const char* kCredModeDpapi = "dpapi";
inline constexpr const char* kCredModeEphemeral = "ephemeral";

// The page's document is a few kilobytes; anything far larger is not ours
// and is neither read nor replaced.
inline constexpr std::size_t kUiConfigMaxBytes = 1U << 20;

// Sorted keys: the file is written compactly with its members in key order.
using UiConfigObject = nlohmann::json;

// What reading the file gave. Every reader takes `object` (members it does
// not understand keep their defaults); the start-up logs `problem`.
struct UiConfigDocument {
    enum class State {
        Missing,    // no file: every member has its default
        Read,       // an object
        Damaged,    // read whole, but not UTF-8 JSON holding an object
        Unreadable, // not a regular file, a symbolic link, too large, or a read error
    };
    State state = State::Missing;
    UiConfigObject object = UiConfigObject::object();
    // The file's text, when it was read whole (Read and Damaged).
    std::string text;
    // Why the file was not used; empty for Missing and Read.
    std::string problem;
};

UiConfigDocument read_ui_config(const std::filesystem::path& data_dir);

// Reads the document, lets `change` edit the object and writes it back
// through "ui-config.json.tmp" (0600, flushed) renamed over the file, the
// folder flushed after. The process-wide lock is held from the read to the
// rename; `change` must not write the file itself. A file that exists but
// could not be read (Unreadable) is left alone and the write refused; a
// damaged one is replaced by what was readable of it, that is nothing.
// The error is the system's text of the step that failed.
std::expected<void, std::string>
update_ui_config(const std::filesystem::path& data_dir,
                 const std::function<void(UiConfigObject&)>& change,
                 crypto::FileWriter& writer = crypto::system_file_writer());

// As update_ui_config, for a change that may refuse: its error is answered
// and the file left as it was.
std::expected<void, std::string> update_ui_config_checked(
    const std::filesystem::path& data_dir,
    const std::function<std::expected<void, std::string>(UiConfigObject&)>& change,
    crypto::FileWriter& writer = crypto::system_file_writer());

// "credMode" when it is exactly "dpapi", "portable" or "ephemeral"; absent
// for anything else (missing file or member, another type or text). Start-up
// takes the mode from settle_credential_mode (master_password.hpp) instead,
// which first brings the record in step with "secrets.enc".
std::optional<std::string> read_cred_mode(const std::filesystem::path& data_dir);
std::optional<std::string> cred_mode_of(const UiConfigDocument& document);

// True only when "helloUnlock" is the JSON value true.
bool hello_unlock_of(const UiConfigDocument& document);

// Sets "credMode", keeping every other member. The error is
// "ui-config.json: " followed by the system's text.
std::expected<void, std::string>
set_cred_mode(const std::filesystem::path& data_dir, std::string_view mode,
              crypto::FileWriter& writer = crypto::system_file_writer());

// Stores the page's document: every member it sent replaces the stored one,
// members it did not send stay. Of "credMode" a page may record only the
// switch between the default mode ("dpapi", also what a missing or invalid
// member means) and the in-memory store ("ephemeral"); entering or leaving
// "portable" is the master-password commands' own, and such a save is
// refused whole, as is a "credMode" that is no mode. Refused as well: a text
// that is not a JSON object, or one larger than the limit. Creates the data
// directory (0700) when it is missing.
std::expected<void, std::string> store_page_ui_config(const std::filesystem::path& data_dir,
                                                      std::string_view page_text);

} // namespace orvan::api
