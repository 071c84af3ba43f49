#pragma once

#include "common/bytes.hpp"
#include "common/secret.hpp"
#include "crypto/error.hpp"

#include <cstddef>
#include <cstdint>

namespace orvan::crypto {

// XChaCha20-Poly1305 with one fixed associated-data label for every use.
// Sealed data = 24-byte nonce || ciphertext || 16-byte tag.
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 24;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadOverhead = kAeadNonceSize + kAeadTagSize;
// Plaintexts (and ciphertexts) of this many bytes or more exceed the cipher.
inline constexpr std::uint64_t kAeadMessageLimit = (std::uint64_t{1} << 38) - 64;

// Seals `plaintext` under a 32-byte key with a fresh random nonce.
CryptoResult<Bytes> aead_seal(ByteView key, ByteView plaintext);

// Opens sealed data; nothing is released unless the tag verifies.
CryptoResult<Bytes> aead_open(ByteView key, ByteView sealed);

// The same, for plaintexts that are secrets: the result wipes itself.
CryptoResult<SecretBytes> aead_open_secret(ByteView key, ByteView sealed);

} // namespace orvan::crypto
