#pragma once

// The OpenPGP key commands' work on the core: the stored public keys (one
// per address) and new key pairs handed to the page without being stored.

#include "api/api_error.hpp"
#include "api/records.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::api {

class AppCore;

// Armoured key text longer than this is refused before it is parsed.
inline constexpr std::size_t kMaxImportedKeyBytes = std::size_t{4} << 20;

// Trimmed of Unicode white space, ASCII letters lower-cased.
std::string normalize_key_address(std::string_view email);

struct PgpImportResultDto {
    std::string email;
    std::string fingerprint;
    std::string source;
    bool replaced = false;
};
Json to_json(const PgpImportResultDto& dto);

struct PgpKeyPairDto {
    std::string email;
    std::string public_armored;
    std::string secret_armored;
    std::string fingerprint;
};
Json to_json(const PgpKeyPairDto& dto);

// The checked, re-armoured key and its fingerprint.
struct CheckedPublicKey {
    std::string key_armored;
    std::string fingerprint;
};

// Parses an armoured public key, verifies its self-signatures, and requires
// a usable encryption subkey and, for a non-empty address, a user id naming
// that address (ASCII letters compared without case). Crypto errors.
ApiResult<CheckedPublicKey> check_public_key_for(std::string_view armored,
                                                 std::string_view normalized_email);

asio::awaitable<ApiResult<std::vector<PgpKeyDto>>> list_keys(AppCore& core);
asio::awaitable<ApiResult<PgpKeyDto>> export_public_key(AppCore& core, std::string email);
asio::awaitable<ApiResult<void>> delete_key(AppCore& core, std::string email);
asio::awaitable<ApiResult<PgpImportResultDto>> import_key(AppCore& core, std::string email,
                                                          std::string armored, std::string source);
// Generates on the blocking pool, then keeps the pair, its secret key
// unprotected, for the address in the (encrypted) store, replacing the
// address's key. A failure of the task itself is the bare text
// "PGP 任务失败: {}", every other failure the ApiError's display text.
asio::awaitable<std::expected<PgpKeyPairDto, std::string>>
generate_key_pair(AppCore& core, std::string email, std::string display_name,
                  std::string passphrase);

} // namespace orvan::api
