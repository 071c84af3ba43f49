#pragma once

#include "common/secret.hpp"
#include "crypto/pgp/packet.hpp"
#include "crypto/pgp/signature.hpp"

#include <optional>
#include <vector>

namespace orvan::crypto::pgp {

enum PubAlgo : int {
    kRsa = 1,
    kRsaEncryptOnly = 2,
    kRsaSignOnly = 3,
    kElgamal = 16,
    kDsa = 17,
    kEcdh = 18,
    kEcdsa = 19,
    kEddsaLegacy = 22,
    kX25519 = 25,
    kX448 = 26,
    kEd25519 = 27,
    kEd448 = 28,
};

// DER bodies (without tag and length) of the curve OIDs of the older forms.
inline constexpr std::uint8_t kOidEd25519Legacy[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                     0xDA, 0x47, 0x0F, 0x01};
inline constexpr std::uint8_t kOidCurve25519Legacy[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                        0x97, 0x55, 0x01, 0x05, 0x01};

struct PublicKey {
    int version = 4;
    std::uint32_t created = 0;
    int algo = 0;
    Bytes body; // the public part of the packet, which the fingerprint covers

    Bytes rsa_n, rsa_e;
    Bytes curve_oid;  // ECDH, ECDSA, legacy EdDSA
    Bytes point;      // their public point, as the MPI holds it
    int kdf_hash = 0; // ECDH
    int kdf_sym = 0;  // ECDH
    Bytes native;     // X25519, X448, Ed25519, Ed448

    Bytes fingerprint() const; // SHA-1 for version 4, SHA-256 for version 6
    Bytes key_id() const;
    // RSA, ECDH, Elgamal, X25519 or X448 key material.
    bool is_encryption_kind() const;
    // Bytes that open every key signature's hash over this key.
    void hash_into(Hasher& h) const;
};

struct KeyPacket {
    PublicKey pub;
    Bytes secret_part; // everything after the public part; empty for public keys
    bool has_secret = false;

    // String-to-key usage octet (0 = stored in the clear).
    int s2k_usage() const { return secret_part.empty() ? 0 : secret_part[0]; }
};

struct UserPacket {
    int tag = kUserId; // or kUserAttribute
    Bytes body;
    std::vector<Signature> sigs;
};

struct Subkey {
    int tag = kPublicSubkey;
    KeyPacket key;
    std::vector<Signature> sigs;
};

struct TransferableKey {
    bool secret = false;
    KeyPacket primary;
    std::vector<Signature> direct_sigs;
    std::vector<UserPacket> users;
    std::vector<Subkey> subkeys;
};

Result<PublicKey> parse_public_body(ByteView body);
Result<KeyPacket> parse_key_packet(ByteView body, bool secret);

// Reads the first transferable key of a packet sequence.
Result<TransferableKey> read_first_key(const std::vector<Packet>& packets, bool secret);

// Serialises a key; with `public_only` every secret packet becomes its
// public counterpart.
Bytes serialize_key(const TransferableKey& key, bool public_only);

// The most key data the self-signature check of one key hashes in all.
inline constexpr std::size_t kMaxSelfSignatureHashBytes = std::size_t{256} << 20;

// Checks the self-signatures of a public key: every user id and attribute
// certified by the primary key, every subkey bound by it, and every signature
// that names the primary as its issuer valid. Certifications by other keys
// are skipped.
Result<void> verify_self_signatures(const TransferableKey& key);

// Checks a signature by `key` over data already fed into `data`.
Result<void> verify_signature(const PublicKey& key, const Signature& sig, Hasher& data);

// Makes a signature packet body over `data` with the unlocked secret fields
// of `signer`, of the signer's version (4, or 6 with a fresh salt).
Result<Bytes> make_signature(const KeyPacket& signer, const SecretBytes& fields, int type,
                             int hash_algo, const std::vector<Subpacket>& hashed,
                             const std::vector<Subpacket>& unhashed, ByteView data);

// The issuer fingerprint subpacket naming `key`.
Subpacket issuer_fingerprint_subpacket(const PublicKey& key);

// The bytes a key signature hashes for a key (and its user id or subkey).
Bytes key_hash_data(const PublicKey& primary, const UserPacket* uid, const PublicKey* sub);

// Whether `sig` names `key` as its issuer.
bool issued_by(const Signature& sig, const PublicKey& key);

// Whether a binding of `sub` to `primary` lets the subkey sign data: it was
// made by the primary, its key flags include signing, and it embeds a valid
// back-signature by the subkey over the primary (so no one can claim another
// holder's signing key as their own).
bool binding_allows_signing(const PublicKey& primary, const Subkey& sub, const Signature& binding);

// The clear secret fields of a key packet, unlocked with the passphrase.
Result<SecretBytes> unlock_secret(const KeyPacket& key, std::string_view passphrase);

// Builds the secret part of a v4 key packet, protected when the passphrase
// is not empty (AES-256, iterated and salted SHA-256, SHA-1 check value).
Result<Bytes> protect_secret(ByteView clear_fields, std::string_view passphrase);

// Secret scalars taken from unlocked fields.
Result<SecretBytes> ed25519_seed(const KeyPacket& key, const SecretBytes& fields);
Result<SecretBytes> x25519_secret(const KeyPacket& key, const SecretBytes& fields);
Result<RsaSecret> rsa_secret(const SecretBytes& fields);
// The big-endian scalar of an ECDH key on a short-Weierstrass curve.
Result<SecretBytes> ecdh_scalar(const SecretBytes& fields);

} // namespace orvan::crypto::pgp
