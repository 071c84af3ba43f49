#pragma once

#include "common/secret.hpp"
#include "crypto/pgp/fault.hpp"

#include <memory>

// Thin wrappers over libsodium and OpenSSL for the algorithms the packet
// layer speaks. Algorithm numbers are OpenPGP's.
namespace orvan::crypto::pgp {

enum HashAlgo : int { kSha1 = 2, kSha256 = 8, kSha384 = 9, kSha512 = 10, kSha224 = 11 };
enum SymAlgo : int { kAes128 = 7, kAes192 = 8, kAes256 = 9 };

Result<void> random_fill(std::span<std::uint8_t> out);

class Hasher {
public:
    static Result<Hasher> create(int hash_algo);
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();
    void update(ByteView data);
    void update(std::string_view data) { update(as_bytes(data)); }
    Bytes finish();
    std::size_t size() const;

private:
    Hasher() = default;
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

Result<Bytes> digest(int hash_algo, ByteView data);

// Key size in bytes of an AES algorithm, 0 for an unsupported one.
std::size_t sym_key_size(int sym_algo);

// Plain CFB-128 (what integrity-protected data and key protection use).
Result<Bytes> aes_cfb(int sym_algo, ByteView key, ByteView iv, ByteView data, bool encrypt);
// The same over the data where it lies, for a message too large to copy.
Result<void> aes_cfb_in_place(int sym_algo, ByteView key, ByteView iv, std::span<std::uint8_t> data,
                              bool encrypt);

// RFC 3394 key wrap.
Result<Bytes> aes_key_wrap(ByteView kek, ByteView data);
Result<SecretBytes> aes_key_unwrap(ByteView kek, ByteView data);

Result<SecretBytes> hkdf_sha256(ByteView ikm, std::string_view info, std::size_t size);

// Ed25519 over the 32-byte seed form of the secret key.
Bytes ed25519_public(const SecretBytes& seed);
Bytes ed25519_sign(const SecretBytes& seed, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

Result<SecretBytes> x25519(ByteView secret, ByteView public_key);
Bytes x25519_public(const SecretBytes& secret);

// OpenSSL's name of a short-Weierstrass curve given by its OpenPGP OID
// (NIST and Brainpool curves); nullptr for any other curve.
const char* weierstrass_curve_name(ByteView oid);
bool ecdsa_verify(const char* curve, ByteView point, ByteView hashed, ByteView r, ByteView s);
// The signature as the big-endian numbers r and s.
Result<std::pair<Bytes, Bytes>> ecdsa_sign(const char* curve, ByteView point, ByteView scalar,
                                           ByteView hashed);

struct EcdhEphemeral {
    Bytes point;        // uncompressed public point
    SecretBytes shared; // x coordinate of the shared point
};
Result<EcdhEphemeral> ecdh_ephemeral(const char* curve, ByteView recipient_point);
Result<SecretBytes> ecdh_shared(const char* curve, ByteView own_point, ByteView own_scalar,
                                ByteView peer_point);

struct RsaPublic {
    Bytes n, e;
};
struct RsaSecret {
    SecretBytes d, p, q;
};
bool rsa_verify(const RsaPublic& key, int hash_algo, ByteView hashed, ByteView signature);
Result<Bytes> rsa_encrypt(const RsaPublic& key, ByteView message);
Result<SecretBytes> rsa_decrypt(const RsaPublic& key, const RsaSecret& secret, ByteView cipher);
Result<Bytes> rsa_sign(const RsaPublic& key, const RsaSecret& secret, int hash_algo,
                       ByteView hashed);

} // namespace orvan::crypto::pgp
