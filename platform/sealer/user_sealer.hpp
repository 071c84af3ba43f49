#pragma once

#include "common/secret.hpp"
#include "crypto/dpapi_protector.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace orvan::platform {

// Where the per-user key was found or made.
enum class UserKeyBackend { SecretService, File };

struct UserSealerOptions {
    // The fallback key file; empty means default_user_key_file().
    std::filesystem::path key_file;
    bool try_secret_service = true;
    // Every Secret Service call is cancelled after this long, so a missing,
    // stuck or prompting service cannot hang the start of the program.
    std::chrono::milliseconds secret_service_timeout{5000};
    // The item's "key" attribute; tests use their own so they never touch the
    // user's real key.
    std::string secret_service_item = "user-key";
};

// $XDG_CONFIG_HOME/orvan/user.key when that is an absolute path, else
// ~/.config/orvan/user.key; empty when neither can be used.
std::filesystem::path default_user_key_file();

// The file beside the key file that records that the key was made in the
// Secret Service; empty when `key_file` is.
std::filesystem::path secret_service_marker_file(const std::filesystem::path& key_file);

// Seals data for the current user: XChaCha20-Poly1305 under a random 32-byte
// per-user key kept outside the data folder, in the Secret Service when one
// answers, else in a 0600 key file. A blob sealed under another user's key
// (another account or machine) fails to open like any damaged blob.
class UserSealer final : public crypto::DpapiProtector {
public:
    // Finds the per-user key or makes one. Order: the Secret Service's item;
    // else, when the marker beside the key file says the key was made in the
    // Secret Service, an error (a service that is slow, locked or gone must
    // not lead to a second key); else an existing key file (a key made while
    // no service answered stays in use); else a new key, stored in the
    // Secret Service (and the marker written) or, failing that, in the key
    // file.
    static std::expected<std::shared_ptr<UserSealer>, std::string>
    create(const UserSealerOptions& options = {});

    UserKeyBackend backend() const { return backend_; }

    std::expected<Bytes, std::string> protect(ByteView data,
                                              std::string_view description) const override;
    std::expected<SecretBytes, std::string> unprotect(ByteView blob) const override;

private:
    UserSealer(SecretBytes key, UserKeyBackend backend) : key_(std::move(key)), backend_(backend) {}

    SecretBytes key_;
    UserKeyBackend backend_;
};

} // namespace orvan::platform
