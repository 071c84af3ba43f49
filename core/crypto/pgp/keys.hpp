#pragma once

#include "crypto/error.hpp"
#include "crypto/pgp/key.hpp"

#include <string>
#include <string_view>

namespace orvan::crypto {

struct GeneratedKeyPair {
    std::string public_armored;
    std::string secret_armored;
    std::string fingerprint;
};

struct ParsedPublicKey {
    pgp::TransferableKey key;
    std::string fingerprint;
};

struct ParsedSecretKey {
    pgp::TransferableKey key;
    std::string fingerprint;
};

struct ImportedPublicKey {
    std::string key_armored;
    std::string fingerprint;
};

// A new key pair: Ed25519 primary key (certify, sign), X25519 subkey
// (encrypt), one user id; protected when the passphrase is not empty.
CryptoResult<GeneratedKeyPair> generate_keypair(std::string_view address,
                                                std::string_view display_name,
                                                std::string_view passphrase);

// Reads the first key of an armored public key block and checks its
// self-signatures.
CryptoResult<ParsedPublicKey> parse_public_key(std::string_view armored);

// parse_public_key, then the key written again as armor without headers.
CryptoResult<ImportedPublicKey> import_public_key(std::string_view armored);

// Reads the first key of an armored secret key block; no signature is
// checked and no passphrase is tried.
CryptoResult<ParsedSecretKey> parse_secret_key(std::string_view armored);

// Whether the primary key's secret material is stored under a passphrase.
CryptoResult<bool> secret_key_is_protected(std::string_view armored);

// The version 4 secret key with its secret material written in the clear,
// unlocked with the passphrase: for a place that is itself encrypted, where
// the key must open without asking. Fails ("私钥解析: ...") when the key
// does not parse, is no version 4 key or the passphrase does not unlock it.
CryptoResult<std::string> unprotected_secret_key(std::string_view armored,
                                                 std::string_view passphrase);

namespace pgp {
// Fingerprint text: lower-case hexadecimal, no separators.
std::string fingerprint_text(const PublicKey& key);
} // namespace pgp

} // namespace orvan::crypto
