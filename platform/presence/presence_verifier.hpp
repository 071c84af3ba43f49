#pragma once

// Confirming that the user is present (a face or a fingerprint) before the
// unlock window lets them in. Linux has no such service for us, so the one
// verifier here always answers that it is not available; the seam stays for
// tests and for a platform that has one.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvan::platform {

inline constexpr std::string_view kPresenceUnavailableText =
    "Windows Hello 当前不可用（未配置或设备不支持）";
inline constexpr std::string_view kPresencePrompt = "解锁 Orvan 沃文";

class PresenceVerifier {
public:
    virtual ~PresenceVerifier() = default;

    // Whether verification can be offered to the current user; false on any
    // failure of the query. Blocking.
    virtual bool available() = 0;
    // Asks the user to verify with `prompt`: true when verified, false when
    // not, or the error text (not available, the request failed). Blocking.
    virtual std::expected<bool, std::string> verify(std::string_view prompt) = 0;
};

class UnavailablePresenceVerifier final : public PresenceVerifier {
public:
    bool available() override { return false; }
    std::expected<bool, std::string> verify(std::string_view) override {
        return std::unexpected(std::string(kPresenceUnavailableText));
    }
};

} // namespace orvan::platform
