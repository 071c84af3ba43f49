/*
 * Opens the store by password and, if that fails on an existing secrets file, retries with a
 * protector from the sealer, answering the first attempt's error whenever the retry cannot
 * succeed.
 */
#include "api/unlock.hpp"

#include "api/open.hpp"
#include "api/ui_config.hpp"
#include "crypto/secrets_file.hpp"

namespace orvan::api {

std::expected<UnlockOpening, std::string> open_for_unlock(const std::filesystem::path& data_dir,
                                                          std::string_view password,
                                                          const SealerSource& sealer) {
    // A switch of mode that a crash interrupted is finished or undone first.
    (void)settle_credential_mode(data_dir);
    std::error_code ec;
    // Asked before the first opening, which may create the file; asked later, a first start could
    // pass for an existing store.
    const bool existed = std::filesystem::exists(data_dir / crypto::kSecretsFileName, ec);
    // The length rule binds new passwords only, so a shorter one already in use still opens its
    // store.
    auto text = existed ? master_password_text(password)
                        : new_master_password_text(password, kPasswordTooShortText);
    if (!text)
        return std::unexpected(format_api_error(text.error()));

    const auto db_path = data_dir / "orvan.db";
    auto first = open_core(db_path, data_dir, *text, nullptr);
    if (first)
        return UnlockOpening{std::move(*first), false};
    auto refused = std::string(kUnlockFailedPrefix) + format_api_error(first.error());
    if (!existed || !sealer)
        return std::unexpected(std::move(refused));
    auto protector = sealer();
    if (!protector)
        return std::unexpected(std::move(refused));
    auto second = open_core(db_path, data_dir, std::nullopt, std::move(*protector));
    if (!second)
        return std::unexpected(std::move(refused));
    (void)set_cred_mode(data_dir, kCredModeDpapi);
    // The result of recording the mode is dropped: the store is open by now, and a failed write
    // does not take it back.
    return UnlockOpening{std::move(*second), true};
}

} // namespace orvan::api
