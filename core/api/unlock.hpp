#pragma once

// The openings behind the unlock commands: with the master password, and,
// when that fails, once in the default mode.

#include "api/core.hpp"
#include "api/master_password.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orvan::api {

inline constexpr const char* kUnlockFailedPrefix = "主密码错误或数据损坏: ";

struct UnlockOpening {
    std::shared_ptr<AppCore> core;
    // The store opened in the default mode; "ui-config.json" now says so.
    bool fell_back = false;
};

// Opens "orvan.db" in the data directory with the master password (trimmed
// here) and, when that fails while a "secrets.enc" is there, once more in
// the default mode. A first start without "secrets.enc" creates one only
// for a password of at least 6 characters, and never falls back: there is
// no default-mode store to open, and one must not be made in its place.
// An interrupted switch of mode is settled first (settle_credential_mode).
// The error is the text the command answers.
std::expected<UnlockOpening, std::string> open_for_unlock(const std::filesystem::path& data_dir,
                                                          std::string_view password,
                                                          const SealerSource& sealer);

} // namespace orvan::api
