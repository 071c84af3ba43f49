/*
 * Decides whether a manifest can be acted on, through two separate checks: its package address
 * must name a host from the allow-list, and its signature must verify under one of the configured
 * keys. Neither function calls the other, so passing one says nothing about the other. Both work
 * only from their arguments and keep nothing between calls.
 */
#include "updater/manifest_trust.hpp"

#include "common/hex.hpp"
#include "common/text.hpp"
#include "crypto/sodium_init.hpp"
#include "updater/https_target.hpp"
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace orvan::updater {

namespace {

std::string text_sha256(std::string_view text) {
    // libsodium has to be initialised before its functions are used.
    crypto::ensure_sodium();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    return hex_encode(digest);
}

} // namespace

bool package_url_allowed(std::string_view url, const std::vector<std::string>& allowed_hosts) {
    auto host = package_host(url);
    // An address without a usable host is refused, and so is every address when the list is empty.
    // ASCII case is ignored.
    return host && std::any_of(allowed_hosts.begin(), allowed_hosts.end(),
                               [&](const auto& h) { return ascii_iequals(h, *host); });
}

std::expected<TrustedKey, std::string> verify_manifest_signature(const UpdateManifest& manifest,
                                                                 const UpdaterSettings& settings) {
    const std::string& hint = settings.manual_download_hint;
    std::string_view text = trim_white_space(manifest.signature);
    if (text.empty())
        return std::unexpected("更新清单签名缺失（服务器发布异常），已拒绝安装。" + hint);
    // Decoded once, ahead of the keys, so a malformed signature is reported as such whatever keys
    // are configured.
    auto signature = minisign::Signature::decode(text);
    if (!signature)
        return std::unexpected("更新清单签名格式非法: " +
                               std::string(minisign::error_text(signature.error())) + "。" + hint);
    const std::string message = signed_text(manifest);
    // Keeps only the latest failure, so with several failing keys the text names the last one
    // tried. If every slot is blank it stays empty and the manifest is still refused.
    std::string last_error;
    for (const auto& slot : settings.key_slots) {
        std::string_view key_text = trim_white_space(slot.key);
        if (key_text.empty())
            continue;
        auto key = minisign::PublicKey::decode(key_text);
        if (!key) {
            last_error = "公钥[" + slot.name +
                         "]解码失败: " + std::string(minisign::error_text(key.error()));
            // A key that does not decode must not block the others: if the first slot is malformed
            // and the second verifies, the second is the answer.
            continue;
        }
        auto verified = minisign::verify(*key, *signature, as_bytes(message));
        if (!verified) {
            last_error = "公钥[" + slot.name +
                         "]验签失败: " + std::string(minisign::error_text(verified.error()));
            continue;
        }
        // The first key that verifies wins, so slot order decides which name is returned. The hash
        // covers the trimmed key text, not the decoded key, so surrounding white space does not
        // change it.
        return TrustedKey{slot.name, text_sha256(key_text)};
    }
    return std::unexpected("更新清单签名校验失败（" + last_error + "），已拒绝安装。" + hint);
}

} // namespace orvan::updater
