#pragma once

// The credential mode recorded in "ui-config.json" in the data directory,
// beside the front end's own settings, which are kept as they are. It
// chooses at start whether the unlock window is shown ("portable") or the
// store is opened at once ("dpapi").

#include "crypto/file_io.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::api {

inline constexpr const char* kUiConfigFileName = "ui-config.json";
inline constexpr const char* kCredModeKey = "credMode";
inline constexpr const char* kCredModePortable = "portable";
inline constexpr const char* kCredModeDpapi = "dpapi";
inline constexpr const char* kCredModeEphemeral = "ephemeral";

// The recorded "credMode" text. Start-up takes the mode from
// settle_credential_mode (master_password.hpp) instead, which first brings
// the record in step with "secrets.enc" after an interrupted switch.
// Absent when the file is missing, cannot be
// read or parsed, or holds no text under the key.
std::optional<std::string> read_cred_mode(const std::filesystem::path& data_dir);

// Sets "credMode" and writes the whole object back through
// "ui-config.json.tmp" and a rename. A missing, unreadable or unparseable
// file counts as an empty object. The error is the file error's text.
std::expected<void, std::string>
set_cred_mode(const std::filesystem::path& data_dir, std::string_view mode,
              crypto::FileWriter& writer = crypto::system_file_writer());

} // namespace orvan::api
