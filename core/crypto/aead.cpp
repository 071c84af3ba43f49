/*
 * Seals and opens byte strings with libsodium's XChaCha20-Poly1305, keeping nonce, ciphertext and
 * tag in one buffer. Sealing draws the nonce straight into the front of the output and encrypts
 * behind it. Both opening functions run check_sealed and then open_into, and differ only in the
 * buffer type that receives the plaintext. The order matters, because open_into relies on the
 * sizes already checked.
 */
#include "crypto/aead.hpp"

#include "common/try.hpp"
#include "crypto/random.hpp"
#include "crypto/sodium_init.hpp"

#include <array>
#include <sodium.h>
#include <string>

namespace orvan::crypto {

namespace {

// Bound into every seal in the system: blob files, secrets-file values and the
// wrapped data key. Changing it would make every stored item unreadable.
constexpr std::array<std::uint8_t, 5> kLabel = {'o', 'r', 'v', 'a', 'n'};

// The header states these sizes as plain numbers, without sodium.h; the build stops if they ever
// differ from the library's.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kAeadNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kAeadTagSize);

CryptoResult<void> check_key(ByteView key) {
    // libsodium takes the key as a bare pointer and reads 32 bytes from it, so a shorter key must
    // be stopped here.
    if (key.size() != kAeadKeySize)
        return std::unexpected(
            CryptoError::format("aead 密钥长度错误: " + std::to_string(key.size())));
    return {};
}

// Checks and decrypts into `out`, which has exactly sealed.size() - 40 bytes.
CryptoResult<void> open_into(ByteView key, ByteView sealed, std::uint8_t* out) {
    const std::uint8_t* nonce = sealed.data();
    const std::uint8_t* cipher = sealed.data() + kAeadNonceSize;
    // Without the earlier length check this subtraction could wrap around to a huge length.
    std::size_t cipher_len = sealed.size() - kAeadOverhead;
    const std::uint8_t* tag = cipher + cipher_len;
    // A wrong key, a changed byte and a different label all fail the tag check alike, so the error
    // does not tell which it was.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, cipher, cipher_len, tag,
                                                            kLabel.data(), kLabel.size(), nonce,
                                                            key.data()) != 0)
        return std::unexpected(CryptoError::aead());
    return {};
}

CryptoResult<void> check_sealed(ByteView key, ByteView sealed) {
    TRY_VOID(check_key(key));
    // This has to come before the next test, which subtracts the overhead from an unsigned size.
    // Exactly 40 bytes is allowed: the seal of an empty plaintext.
    if (sealed.size() < kAeadOverhead)
        return std::unexpected(CryptoError::format("aead 载荷过短"));
    if (sealed.size() - kAeadOverhead >= kAeadMessageLimit)
        return std::unexpected(CryptoError::aead());
    return {};
}

} // namespace

CryptoResult<Bytes> aead_seal(ByteView key, ByteView plaintext) {
    ensure_sodium();
    TRY_VOID(check_key(key));
    if (plaintext.size() >= kAeadMessageLimit)
        return std::unexpected(CryptoError::aead());
    // A 5-byte plaintext gives 45 bytes: nonce at 0 to 23, ciphertext at 24 to 28, tag at 29 to
    // 44.
    Bytes out(plaintext.size() + kAeadOverhead);
    std::uint8_t* nonce = out.data();
    // A nonce must not repeat under one key; 24 random bytes make that negligible without a
    // counter to store.
    TRY_VOID(fill_random({nonce, kAeadNonceSize}));
    std::uint8_t* cipher = out.data() + kAeadNonceSize;
    std::uint8_t* tag = cipher + plaintext.size();
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(cipher, tag, nullptr, plaintext.data(),
                                                        plaintext.size(), kLabel.data(),
                                                        kLabel.size(), nullptr, nonce, key.data());
    return out;
}

CryptoResult<Bytes> aead_open(ByteView key, ByteView sealed) {
    ensure_sodium();
    TRY_VOID(check_sealed(key, sealed));
    Bytes out(sealed.size() - kAeadOverhead);
    TRY_VOID(open_into(key, sealed, out.data()));
    return out;
}

CryptoResult<SecretBytes> aead_open_secret(ByteView key, ByteView sealed) {
    ensure_sodium();
    TRY_VOID(check_sealed(key, sealed));
    // Decrypting straight into the wiping buffer leaves no copy of the secret in an ordinary one.
    SecretBytes out(sealed.size() - kAeadOverhead);
    TRY_VOID(open_into(key, sealed, out.data()));
    return out;
}

} // namespace orvan::crypto
