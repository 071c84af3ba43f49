#pragma once

#include "crypto/pgp/primitives.hpp"

#include <optional>

namespace orvan::crypto::pgp {

enum SigType : int {
    kSigBinary = 0x00,
    kSigText = 0x01,
    kSigCertGeneric = 0x10,
    kSigCertPositive = 0x13,
    kSigSubkeyBinding = 0x18,
    kSigPrimaryBinding = 0x19,
    kSigDirectKey = 0x1F,
    kSigKeyRevocation = 0x20,
    kSigSubkeyRevocation = 0x28,
    kSigCertRevocation = 0x30,
};

enum SubpacketType : int {
    kSubCreated = 2,
    kSubSigExpiry = 3,
    kSubKeyExpiry = 9,
    kSubIssuerKeyId = 16,
    kSubPrimaryUserId = 25,
    kSubRevocationReason = 29,
    kSubKeyFlags = 27,
    kSubEmbeddedSignature = 32,
    kSubIssuerFingerprint = 33,
};

// A version 4 or 6 signature packet, with the subpackets the program reads.
struct Signature {
    Bytes body;
    int version = 4;
    Bytes salt; // version 6 only
    int type = 0;
    int pub_algo = 0;
    int hash_algo = 0;
    std::size_t hashed_end = 0; // the signature's own hashed prefix is body[0, hashed_end)
    std::uint8_t left16[2] = {0, 0};
    Bytes material; // the algorithm-specific signature fields

    std::optional<std::uint32_t> created;
    std::optional<std::uint32_t> key_expiry;
    std::optional<std::uint8_t> key_flags;
    std::optional<std::uint8_t> revocation_reason; // its code, of a revocation
    Bytes issuer_key_id;
    Bytes issuer_fingerprint; // without its version octet
    Bytes embedded;           // body of an embedded signature (back-signature)
    bool unknown_critical = false;
};

Result<Signature> parse_signature(ByteView body);

struct Subpacket {
    int type;
    Bytes data;
};
Bytes encode_subpackets(const std::vector<Subpacket>& list);

// A hash for checking `sig`: its algorithm, with a version 6 signature's
// salt already fed in, ready for the signed data.
Result<Hasher> start_signature_hash(const Signature& sig);

// Salt size of version 6 signatures for a hash algorithm (0 if unknown).
std::size_t v6_salt_size(int hash_algo);

// Adds the signature's trailer to a hash over the signed data and returns
// the digest.
Bytes finish_signature_hash(Hasher& h, const Signature& sig);

} // namespace orvan::crypto::pgp
