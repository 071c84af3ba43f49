#pragma once

// What makes a manifest trusted: its package address on an allowed host,
// and a minisign signature over its signed fields by one of the keys of
// this build.

#include "updater/manifest.hpp"
#include "updater/update_settings.hpp"

#include <expected>
#include <string>

namespace orvan::updater {

// "https://" (exact) and a host of the allow-list, compared without ASCII
// case.
bool package_url_allowed(std::string_view url, const std::vector<std::string>& allowed_hosts);

struct TrustedKey {
    std::string slot;
    // SHA-256 of the key's text, which names it in the log.
    std::string key_sha256;
};

// The first key slot whose key verifies the manifest's signature over
// signed_text(). The failure is the whole message the user is shown (the
// manual download hint at its end).
std::expected<TrustedKey, std::string> verify_manifest_signature(const UpdateManifest& manifest,
                                                                 const UpdaterSettings& settings);

} // namespace orvan::updater
