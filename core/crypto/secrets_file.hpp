#pragma once

#include "common/bytes.hpp"
#include "common/secret.hpp"
#include "crypto/error.hpp"
#include "crypto/kdf.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace orvan::crypto {

// How the data key inside "secrets.enc" is protected; stored as one byte.
enum class WrapKind : std::uint8_t {
    Kek = 0,   // sealed under the key derived from the master password
    Dpapi = 1, // a blob sealed for the current user; salt and nonce unused
};

inline constexpr const char* kSecretsFileName = "secrets.enc";

// The in-memory form of "secrets.enc".
struct SecretsFile {
    KdfParams kdf;
    std::array<std::uint8_t, kKdfSaltSize> salt{};
    WrapKind wrap_kind = WrapKind::Kek;
    std::array<std::uint8_t, 24> nonce{};
    Bytes wrapped;
    // cred_ref -> secret sealed under the key-encryption key. std::string
    // compares like memcmp, so iteration order is the file's byte order.
    std::map<std::string, Bytes> entries;

    bool operator==(const SecretsFile&) const = default;
};

// Parses the bytes of a secrets file (the reader without the file).
CryptoResult<SecretsFile> parse_secrets_file(ByteView bytes);
CryptoResult<SecretsFile> read_secrets_file(const std::filesystem::path& path);

CryptoResult<Bytes> encode_secrets_file(const SecretsFile& file);
// Writes through a sibling "*.enc.tmp", flushed, then renamed over `path`.
CryptoResult<void> write_secrets_file(const SecretsFile& file, const std::filesystem::path& path);

struct PortableSecrets {
    SecretsFile file;
    SecretBytes kek;
};

// A new password-wrapped file (no entries) and the key-encryption key the
// caller keeps to seal account secrets with.
CryptoResult<PortableSecrets> new_portable_secrets(ByteView db_key, ByteView password,
                                                   const KdfParams& params);

// A new default-mode file around a blob sealed for the user. Only the random
// salt and nonce can fail to be made.
CryptoResult<SecretsFile> new_dpapi_secrets(ByteView protected_blob, const KdfParams& params);

// Opens the password-wrapped data key. The length of the result is not
// checked here; the caller refuses a key that is not 32 bytes.
CryptoResult<SecretBytes> unwrap_data_key(const SecretsFile& file, ByteView kek);

} // namespace orvan::crypto
