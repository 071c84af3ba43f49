#pragma once

#include "common/bytes.hpp"
#include "common/secret.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace orvan::crypto {

// Seals data so that only the current user can open it again (the user-bound
// custodian of the default mode). Failures are plain texts; callers wrap them
// into CryptoError::dpapi.
class DpapiProtector {
public:
    virtual ~DpapiProtector() = default;

    // `description` is stored with the blob; it is never checked on opening.
    virtual std::expected<Bytes, std::string> protect(ByteView data,
                                                      std::string_view description) const = 0;
    virtual std::expected<SecretBytes, std::string> unprotect(ByteView blob) const = 0;
};

inline constexpr std::string_view kProtectFailed = "CryptProtectData 失败";
inline constexpr std::string_view kUnprotectFailed =
    "CryptUnprotectData 失败（当前用户无法解密，换机/换用户？）";

inline constexpr std::string_view kDbKeyDescription = "Orvan db_key";
inline constexpr std::string_view kCredentialDescription = "Orvan credential";

} // namespace orvan::crypto
