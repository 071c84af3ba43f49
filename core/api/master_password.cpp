#include "api/master_password.hpp"

#include "api/proxy.hpp"
#include "api/ui_config.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "common/utf.hpp"
#include "crypto/aead.hpp"
#include "crypto/credential_store.hpp"
#include "crypto/dpapi_store.hpp"
#include "crypto/portable_store.hpp"
#include "crypto/secrets_file.hpp"
#include "store/accounts.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace orvan::api {

ApiResult<std::string_view> master_password_text(std::string_view raw) {
    auto trimmed = trim_white_space(raw);
    if (!is_valid_utf8(trimmed))
        return std::unexpected(ApiError::config(kPasswordNotUtf8Text));
    if (trimmed.size() > kMaxMasterPasswordBytes)
        return std::unexpected(ApiError::config(kPasswordTooLongText));
    return trimmed;
}

ApiResult<std::string_view> new_master_password_text(std::string_view raw,
                                                     std::string_view too_short) {
    auto text = TRY(master_password_text(raw));
    std::size_t scalars = 0;
    for (std::size_t pos = 0; pos < text.size() && scalars < kMinMasterPasswordChars; ++scalars)
        (void)next_utf8(text, pos);
    if (scalars < kMinMasterPasswordChars)
        return std::unexpected(ApiError::config(std::string(too_short)));
    return text;
}

namespace {

namespace fs = std::filesystem;

using SecretList = std::vector<std::pair<std::string, SecretBytes>>;

crypto::FileWriter& writer_of(const SwitchOptions& options) {
    return options.writer ? *options.writer : crypto::system_file_writer();
}

std::string error_text(const ApiError& error) {
    return format_api_error(error);
}

ApiError io_error(const fs::path& path, const std::error_code& ec) {
    return map_crypto_error(crypto::CryptoError::io(path.string() + ": " + ec.message()));
}

// The names DpapiStore gives its files: 32 lower-case hex digits, ".dpapi",
// and the temporary sibling of one.
bool is_sealed_credential_file(const std::string& name) {
    constexpr std::size_t kHex = 32;
    if (name.size() < kHex)
        return false;
    for (std::size_t i = 0; i < kHex; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    const auto rest = std::string_view(name).substr(kHex);
    return rest == ".dpapi" || rest == ".dpapi.tmp";
}

// Every sealed credential file in the folder, which only the default mode
// reads. Failures are left for the next start to retry.
void remove_sealed_credential_files(const fs::path& dir, crypto::FileWriter& writer) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_sealed_credential_file(it->path().filename().string()))
            found.push_back(it->path());
    for (const auto& path : found)
        if (auto removed = writer.remove(path); !removed)
            std::fprintf(stderr, "Orvan: 旧凭据文件未能删除: %s: %s\n", path.c_str(),
                         removed.error().message().c_str());
}

void remove_staged_files(const fs::path& dir, crypto::FileWriter& writer) {
    (void)writer.remove(dir / kStagedSecretsFileName);
    (void)writer.remove(dir / "secrets.enc.tmp");
}

// Every secret the running core holds: the accounts' in ascending id, then
// the custom proxy's password. Taken from the store in force while the
// caller holds the keystore, so nothing is written between this and the
// swap.
asio::awaitable<ApiResult<SecretList>> collect_secrets(AppCore& core) {
    auto load = [](store::Database& db) { return store::load_all_accounts(db); };
    auto accounts = co_await run_db_step(core, std::move(load));
    if (!accounts)
        co_return std::unexpected(accounts.error());
    auto store = core.keystore_in_force();
    SecretList list;
    for (const auto& account : *accounts) {
        auto secret = co_await store->get(account.cred_ref);
        if (secret) {
            list.emplace_back(account.cred_ref, std::move(*secret));
            continue;
        }
        // Not found: an account without a secret, carried over without one.
        if (!secret.error().is_not_found())
            co_return std::unexpected(map_crypto_error(secret.error()));
    }
    // The stored proxy password is the one the next start would load; the
    // live setting's is taken when the store has none.
    auto proxy = co_await store->get(kProxyCredRef);
    if (proxy) {
        list.emplace_back(kProxyCredRef, std::move(*proxy));
    } else if (!proxy.error().is_not_found()) {
        co_return std::unexpected(map_crypto_error(proxy.error()));
    } else {
        auto live = core.current_proxy();
        if (live.custom && live.custom->password)
            list.emplace_back(kProxyCredRef, SecretBytes::from_text(*live.custom->password));
    }
    co_return list;
}

// The portable form of "secrets.enc" with every secret sealed inside it,
// and the key they are sealed under. Runs the key derivation.
crypto::CryptoResult<crypto::PortableSecrets> build_portable_secrets(ByteView db_key,
                                                                     std::string_view password,
                                                                     const crypto::KdfParams& kdf,
                                                                     const SecretList& secrets) {
    auto made = TRY(crypto::new_portable_secrets(db_key, as_bytes(password), kdf));
    for (const auto& [cred_ref, secret] : secrets) {
        auto sealed = TRY(crypto::aead_seal(made.kek.view(), secret.view()));
        made.file.entries.insert_or_assign(cred_ref, std::move(sealed));
    }
    return made;
}

// Writes the staged "secrets.enc" and renames it into place: the commit of
// a switch. On failure the staged file is removed and the old file stands.
ApiResult<void> commit_secrets_file(const fs::path& dir, const crypto::SecretsFile& file,
                                    crypto::FileWriter& writer) {
    auto bytes = crypto::encode_secrets_file(file);
    if (!bytes)
        return std::unexpected(map_crypto_error(bytes.error()));
    const auto staged = dir / kStagedSecretsFileName;
    if (auto written = writer.write_durably(staged, *bytes); !written) {
        (void)writer.remove(staged);
        return std::unexpected(io_error(staged, written.error()));
    }
    const auto target = dir / crypto::kSecretsFileName;
    if (auto renamed = writer.rename_durably(staged, target); !renamed) {
        (void)writer.remove(staged);
        return std::unexpected(io_error(target, renamed.error()));
    }
    return {};
}

// Proves a master password against "secrets.enc" as it is on disk.
asio::awaitable<bool> password_opens_store(AppCore& core, std::string_view password) {
    auto& pool = core.runtime().blocking_pool();
    auto prove = [&] {
        return crypto::open_portable_store(core.data_dir(), as_bytes(password), pool).has_value();
    };
    co_return co_await run_blocking(pool, std::ref(prove));
}

// Switching to a master password or to a new one: every secret goes into
// a new "secrets.enc" under a new salt, which replaces the old file at
// once. Before the rename the old mode stands; after it the new one.
asio::awaitable<ApiResult<void>> switch_to_portable(AppCore& core, std::string_view password,
                                                    const SecretList& secrets,
                                                    const SwitchOptions& options) {
    auto db_key = core.check_db_key_length();
    if (!db_key)
        co_return std::unexpected(db_key.error());
    auto& pool = core.runtime().blocking_pool();
    auto build = [&] {
        return build_portable_secrets(ByteView(db_key->data(), db_key->size()), password,
                                      options.kdf, secrets);
    };
    auto made = co_await run_blocking(pool, std::ref(build));
    secure_zero(db_key->data(), db_key->size());
    if (!made)
        co_return std::unexpected(map_crypto_error(made.error()));

    auto& writer = writer_of(options);
    remove_staged_files(core.data_dir(), writer);
    if (auto committed = commit_secrets_file(core.data_dir(), made->file, writer); !committed)
        co_return std::unexpected(committed.error());

    auto path = core.data_dir() / crypto::kSecretsFileName;
    auto store =
        crypto::PortableStore::create(core.data_dir(),
                                      crypto::PortableState{std::move(made->file), std::move(path),
                                                            std::move(made->kek), options.kdf},
                                      pool);
    core.replace_keystore(std::move(store), kKeystorePortable);
    co_return ApiResult<void>{};
}

// Back to the default mode: one sealed file per secret, written under its
// final name while the master password still rules (that mode never reads
// them), then "secrets.enc" in the sealed form replaces the portable one.
asio::awaitable<ApiResult<void>>
switch_to_default(AppCore& core, const SecretList& secrets,
                  std::shared_ptr<const crypto::DpapiProtector> protector,
                  const SwitchOptions& options) {
    auto db_key = core.check_db_key_length();
    if (!db_key)
        co_return std::unexpected(db_key.error());
    auto sealed_key =
        protector->protect(ByteView(db_key->data(), db_key->size()), crypto::kDbKeyDescription);
    secure_zero(db_key->data(), db_key->size());
    if (!sealed_key)
        co_return std::unexpected(map_dpapi_error(std::move(sealed_key.error())));
    auto file = crypto::new_dpapi_secrets(*sealed_key, options.kdf);
    if (!file)
        co_return std::unexpected(map_crypto_error(file.error()));

    const auto& dir = core.data_dir();
    auto& writer = writer_of(options);
    auto& pool = core.runtime().blocking_pool();
    auto stage = [&]() -> ApiResult<void> {
        remove_staged_files(dir, writer);
        // Left over from an earlier default mode: they must not come back
        // as secrets of accounts that have none now.
        remove_sealed_credential_files(dir, writer);
        for (const auto& [cred_ref, secret] : secrets) {
            auto blob = protector->protect(secret.view(), crypto::kCredentialDescription);
            if (!blob)
                return std::unexpected(
                    map_crypto_error(crypto::CryptoError::dpapi(std::move(blob.error()))));
            const auto path = dir / crypto::DpapiStore::file_name(cred_ref);
            auto tmp = path;
            tmp += ".tmp";
            if (auto written = crypto::replace_file(writer, path, tmp, *blob); !written)
                return std::unexpected(io_error(path, written.error()));
        }
        return commit_secrets_file(dir, *file, writer);
    };
    auto staged = co_await run_blocking(pool, std::ref(stage));
    if (!staged) {
        // The master password still rules; what was staged goes.
        auto undo = [&] { remove_sealed_credential_files(dir, writer); };
        co_await run_blocking(pool, std::ref(undo));
        co_return std::unexpected(staged.error());
    }
    core.replace_keystore(crypto::DpapiStore::create(dir, std::move(protector), pool),
                          kKeystoreDpapi);
    co_return ApiResult<void>{};
}

} // namespace

asio::awaitable<SwitchResult> master_password_set(std::shared_ptr<AppCore> core,
                                                  SecretBytes new_password, SwitchOptions options) {
    // Every other use of the secrets waits until the switch is over.
    auto hold = co_await core->hold_keystore();
    if (core->current_keystore_kind() != kKeystoreDpapi)
        co_return std::unexpected(error_text(ApiError::config(kNotDefaultModeText)));
    auto password = new_master_password_text(new_password.text(), kPasswordTooShortText);
    if (!password)
        co_return std::unexpected(error_text(password.error()));
    auto secrets = co_await collect_secrets(*core);
    if (!secrets)
        co_return std::unexpected(error_text(secrets.error()));
    auto switched = co_await switch_to_portable(*core, *password, *secrets, options);
    if (!switched)
        co_return std::unexpected(error_text(switched.error()));

    auto& writer = writer_of(options);
    auto recorded = set_cred_mode(core->data_dir(), kCredModePortable, writer);
    // The sealed copies are obsolete and must not outlive the switch.
    auto& pool = core->runtime().blocking_pool();
    auto cleanup = [&] { remove_sealed_credential_files(core->data_dir(), writer); };
    co_await run_blocking(pool, std::ref(cleanup));
    if (!recorded)
        co_return std::unexpected(std::move(recorded.error()));
    co_return SwitchResult{};
}

asio::awaitable<SwitchResult> master_password_change(std::shared_ptr<AppCore> core,
                                                     SecretBytes old_password,
                                                     SecretBytes new_password,
                                                     SwitchOptions options) {
    auto hold = co_await core->hold_keystore();
    if (core->current_keystore_kind() != kKeystorePortable)
        co_return std::unexpected(error_text(ApiError::config(kNotPortableModeText)));
    auto password = new_master_password_text(new_password.text(), kNewPasswordTooShortText);
    if (!password)
        co_return std::unexpected(error_text(password.error()));
    auto old_text = master_password_text(old_password.text());
    bool proven = false;
    if (old_text)
        proven = co_await password_opens_store(*core, *old_text);
    if (!proven)
        co_return std::unexpected(error_text(ApiError::crypto(kWrongMasterPasswordText)));
    auto secrets = co_await collect_secrets(*core);
    if (!secrets)
        co_return std::unexpected(error_text(secrets.error()));
    auto switched = co_await switch_to_portable(*core, *password, *secrets, options);
    if (!switched)
        co_return std::unexpected(error_text(switched.error()));
    co_return SwitchResult{};
}

asio::awaitable<SwitchResult> master_password_remove(std::shared_ptr<AppCore> core,
                                                     SecretBytes password, SealerSource sealer,
                                                     SwitchOptions options) {
    auto hold = co_await core->hold_keystore();
    if (core->current_keystore_kind() != kKeystorePortable)
        co_return std::unexpected(error_text(ApiError::config(kNotPortableModeText)));
    auto text = master_password_text(password.text());
    bool proven = false;
    if (text)
        proven = co_await password_opens_store(*core, *text);
    if (!proven)
        co_return std::unexpected(error_text(ApiError::crypto(kWrongMasterPasswordText)));
    auto secrets = co_await collect_secrets(*core);
    if (!secrets)
        co_return std::unexpected(error_text(secrets.error()));
    if (!sealer)
        co_return std::unexpected(error_text(map_dpapi_error(std::string(crypto::kProtectFailed))));
    auto protector = sealer();
    if (!protector)
        co_return std::unexpected(error_text(map_dpapi_error(std::move(protector.error()))));
    auto switched = co_await switch_to_default(*core, *secrets, std::move(*protector), options);
    if (!switched)
        co_return std::unexpected(error_text(switched.error()));
    if (auto recorded = set_cred_mode(core->data_dir(), kCredModeDpapi, writer_of(options));
        !recorded)
        co_return std::unexpected(std::move(recorded.error()));
    co_return SwitchResult{};
}

std::optional<std::string> settle_credential_mode(const std::filesystem::path& data_dir,
                                                  crypto::FileWriter& writer) {
    auto mode = read_cred_mode(data_dir);
    if (mode == kCredModeEphemeral)
        return mode;
    // Not renamed into place: the switch never happened.
    remove_staged_files(data_dir, writer);
    auto file = crypto::read_secrets_file(data_dir / crypto::kSecretsFileName);
    if (!file)
        return mode;
    if (file->wrap_kind == crypto::WrapKind::Kek) {
        remove_sealed_credential_files(data_dir, writer);
        if (mode != kCredModePortable)
            (void)set_cred_mode(data_dir, kCredModePortable, writer);
        return std::string(kCredModePortable);
    }
    if (mode == kCredModePortable) {
        (void)set_cred_mode(data_dir, kCredModeDpapi, writer);
        return std::string(kCredModeDpapi);
    }
    return mode;
}

} // namespace orvan::api
