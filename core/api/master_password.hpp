#pragma once

// Switching how the data key and the account secrets are protected while the
// program runs: from the default mode (sealed for the user) to a master
// password, a new master password, and back. The database and its data key
// never change; only their wrapping does.
//
// A switch builds the whole new state on disk first, beside the old one, and
// commits it with one rename of "secrets.enc": before that rename the old
// mode opens, after it the new one. "secrets.enc" is therefore what decides
// the mode; "ui-config.json" follows it, and settle_credential_mode brings
// the two back in step after a crash.

#include "api/core.hpp"
#include "crypto/dpapi_protector.hpp"
#include "crypto/file_io.hpp"
#include "crypto/kdf.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::api {

inline constexpr std::size_t kMinMasterPasswordChars = 6;
// Far beyond any passphrase; a longer text is refused before any key work.
inline constexpr std::size_t kMaxMasterPasswordBytes = 4096;

inline constexpr const char* kPasswordTooShortText = "主密码至少 6 个字符";
inline constexpr const char* kNewPasswordTooShortText = "新主密码至少 6 个字符";
inline constexpr const char* kPasswordNotUtf8Text = "主密码不是有效的 UTF-8 文本";
inline constexpr const char* kPasswordTooLongText = "主密码过长（最多 4096 字节）";
inline constexpr const char* kWrongMasterPasswordText = "主密码错误";
inline constexpr const char* kNotDefaultModeText =
    "当前凭据库不是安装模式（DPAPI），无需设置主密码";
inline constexpr const char* kNotPortableModeText = "当前凭据库不是便携主密码模式";

// The staged "secrets.enc" of a switch before its commit.
inline constexpr const char* kStagedSecretsFileName = "secrets.enc.new";

// Where the user-bound sealer of the default mode comes from; a fresh one
// each time a store of that mode is built.
using SealerSource =
    std::function<std::expected<std::shared_ptr<const crypto::DpapiProtector>, std::string>()>;

// A password as it is used: trimmed of Unicode white space at both ends.
// Refused (Config) when it is not UTF-8 or longer than the limit.
ApiResult<std::string_view> master_password_text(std::string_view raw);
// The rule for a new master password: at least 6 Unicode scalar values
// after trimming; `too_short` is the Config text of a shorter one.
ApiResult<std::string_view> new_master_password_text(std::string_view raw,
                                                     std::string_view too_short);

struct SwitchOptions {
    // The cost of the new key derivation; tests make it cheap.
    crypto::KdfParams kdf = crypto::KdfParams::creators();
    // Null: the real disk.
    crypto::FileWriter* writer = nullptr;
};

// Each answers nothing, or the text the command answers: an ApiError's
// display text, or bare the text of a failed write of "ui-config.json"
// after the switch itself has taken effect.
using SwitchResult = std::expected<void, std::string>;

asio::awaitable<SwitchResult> master_password_set(std::shared_ptr<AppCore> core,
                                                  SecretBytes new_password,
                                                  SwitchOptions options = {});
asio::awaitable<SwitchResult> master_password_change(std::shared_ptr<AppCore> core,
                                                     SecretBytes old_password,
                                                     SecretBytes new_password,
                                                     SwitchOptions options = {});
asio::awaitable<SwitchResult> master_password_remove(std::shared_ptr<AppCore> core,
                                                     SecretBytes password, SealerSource sealer,
                                                     SwitchOptions options = {});

// At start, before the mode is used: drops what an interrupted switch
// staged, makes "ui-config.json" name the mode "secrets.enc" is in, and
// removes the sealed credential files a master password made obsolete.
// Answers the credential mode in force ("portable", "dpapi", "ephemeral"),
// absent when nothing is recorded and there is no "secrets.enc" to go by.
std::optional<std::string>
settle_credential_mode(const std::filesystem::path& data_dir,
                       crypto::FileWriter& writer = crypto::system_file_writer());

} // namespace orvan::api
