#pragma once

// One OpenPGP key per e-mail address, and the public key to encrypt to for a
// recipient of an account (its contact entry first, the key rows second).

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

struct PgpKeyRow {
    std::int64_t id = 0;
    std::string email;
    std::string key_armored;
    std::string fingerprint;
    std::string source;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> secret_armored;
};

// Lowers ASCII letters only: addresses are matched byte for byte otherwise,
// with no trimming and no Unicode case folding.
std::string normalize_key_email(std::string_view email);

StoreResult<std::optional<PgpKeyRow>> find_pgp_key(Database& db, std::string_view email);
// Most recently stored first.
StoreResult<std::vector<PgpKeyRow>> list_pgp_keys(Database& db);
// A known address keeps its row id, creation time and secret key.
StoreResult<void> upsert_pgp_key(Database& db, std::string_view email, std::string_view key_armored,
                                 std::string_view fingerprint, std::string_view source);
// The user's own key pair for an address: the public key and the secret key
// beside it, replacing what the address had (its row id and creation time
// stay).
StoreResult<void> store_pgp_key_pair(Database& db, std::string_view email,
                                     std::string_view key_armored, std::string_view fingerprint,
                                     std::string_view secret_armored);
// The number of rows deleted (0 or 1).
StoreResult<std::int64_t> delete_pgp_key(Database& db, std::string_view email);
StoreResult<std::optional<std::string>> get_pgp_secret_key(Database& db, std::string_view email);
// The account's contact key when it has one (even an empty text), else the
// key row of the address.
StoreResult<std::optional<std::string>>
find_recipient_public_key(Database& db, std::int64_t account_id, std::string_view email);

} // namespace orvan::store
