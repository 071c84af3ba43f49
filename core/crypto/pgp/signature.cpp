/*
 * Parses version 4 and 6 signature packets into a Signature, encodes subpacket lists, and runs the
 * two ends of the hash that a signature covers. parse_signature keeps a copy of the whole body and
 * the offset where its hashed part ends, which finish_signature_hash later hashes again byte for
 * byte. To check a signature, call start_signature_hash, feed the signed data, then call
 * finish_signature_hash.
 */
#include "crypto/pgp/signature.hpp"

namespace orvan::crypto::pgp {

namespace {

// Lengths take one, two or five octets, chosen by the first. Octets 200, 10 give (8 << 8) + 10 +
// 192 = 2250; 255 announces a four-octet length.
Result<std::size_t> subpacket_length(Reader& r) {
    auto first = TRY(r.u8());
    if (first < 192)
        return first;
    if (first < 255) {
        auto second = TRY(r.u8());
        return (std::size_t(first - 192) << 8) + second + 192;
    }
    return TRY(r.u32());
}

Result<std::uint32_t> be32(ByteView v) {
    if (v.size() != 4)
        return fail("malformed signature subpacket");
    return std::uint32_t(v[0]) << 24 | std::uint32_t(v[1]) << 16 | std::uint32_t(v[2]) << 8 | v[3];
}

// Dates, flags and reasons count only from the hashed area, because the signature does not cover
// the unhashed one. A repeated subpacket replaces the earlier value.
Result<void> read_area(ByteView area, bool hashed, Signature& sig) {
    Reader r(area, "signature subpacket");
    while (!r.at_end()) {
        auto len = TRY(subpacket_length(r));
        // The length includes the type octet, so zero would leave no sub[0] to read.
        if (len == 0)
            return fail("empty signature subpacket");
        auto sub = TRY(r.take(len));
        int type = sub[0] & 0x7f;
        bool critical = sub[0] & 0x80;
        auto data = sub.subspan(1);
        switch (type) {
        case kSubCreated:
            if (hashed)
                sig.created = TRY(be32(data));
            break;
        case kSubKeyExpiry:
            if (hashed)
                sig.key_expiry = TRY(be32(data));
            break;
        case kSubKeyFlags:
            if (hashed && !data.empty())
                sig.key_flags = data[0];
            break;
        case kSubRevocationReason:
            if (hashed && !data.empty())
                sig.revocation_reason = data[0];
            break;
        case kSubIssuerKeyId:
            if (data.size() != 8)
                return fail("malformed issuer key ID subpacket");
            sig.issuer_key_id.assign(data.begin(), data.end());
            break;
        case kSubIssuerFingerprint:
            if (data.empty())
                return fail("malformed issuer fingerprint subpacket");
            // The first octet is the key version; only the fingerprint after it is kept.
            sig.issuer_fingerprint.assign(data.begin() + 1, data.end());
            break;
        case kSubEmbeddedSignature:
            sig.embedded.assign(data.begin(), data.end());
            break;
        case kSubSigExpiry:
        case kSubPrimaryUserId:
            break;
        default:
            // Subpackets the standard defines but this program does not act
            // on are harmless; an unknown one marked critical voids the
            // signature.
            if (critical && hashed &&
                !(type >= 2 && type <= 39 && type != 8 && type != 13 && type != 14 && type != 15 &&
                  type != 17 && type != 18 && type != 19 && type != 36))
                sig.unknown_critical = true;
            break;
        }
    }
    return {};
}

// Inverse of subpacket_length: 2250 - 192 = 2058 is 0x080A, written as 8 + 192 = 200, then 10. The
// two-octet form ends at 16319.
void put_subpacket_length(Bytes& out, std::size_t n) {
    if (n < 192) {
        out.push_back(std::uint8_t(n));
    } else if (n < 16320) {
        n -= 192;
        out.push_back(std::uint8_t((n >> 8) + 192));
        out.push_back(std::uint8_t(n));
    } else {
        out.push_back(255);
        put_u32(out, std::uint32_t(n));
    }
}

} // namespace

Result<Signature> parse_signature(ByteView body) {
    Signature sig;
    sig.body.assign(body.begin(), body.end());
    Reader r(body, "signature packet");
    sig.version = TRY(r.u8());
    if (sig.version != 4 && sig.version != 6)
        return fail("unsupported signature version " + std::to_string(sig.version));
    const bool v6 = sig.version == 6;
    sig.type = TRY(r.u8());
    sig.pub_algo = TRY(r.u8());
    sig.hash_algo = TRY(r.u8());
    std::size_t hashed_len = v6 ? TRY(r.u32()) : TRY(r.u16());
    auto hashed = TRY(r.take(hashed_len));
    // The offset counts from the start of the body and includes the fixed fields and the length. A
    // version 4 packet with 6 hashed octets gives 4 + 2 + 6 = 12.
    sig.hashed_end = r.pos();
    std::size_t unhashed_len = v6 ? TRY(r.u32()) : TRY(r.u16());
    auto unhashed = TRY(r.take(unhashed_len));
    auto left = TRY(r.take(2));
    sig.left16[0] = left[0];
    sig.left16[1] = left[1];
    if (v6) {
        auto salt_len = TRY(r.u8());
        auto salt = TRY(r.take(salt_len));
        // An unknown hash algorithm has size 0 here, so it passes only with an empty salt.
        if (salt_len != v6_salt_size(sig.hash_algo))
            return fail("signature salt size does not match its hash algorithm");
        sig.salt.assign(salt.begin(), salt.end());
    }
    auto rest = r.rest();
    if (rest.empty())
        return fail("truncated signature packet");
    sig.material.assign(rest.begin(), rest.end());
    TRY_VOID(read_area(hashed, true, sig));
    TRY_VOID(read_area(unhashed, false, sig));
    return sig;
}

Bytes encode_subpackets(const std::vector<Subpacket>& list) {
    Bytes out;
    for (const auto& s : list) {
        // One more than the data, for the type octet.
        put_subpacket_length(out, s.data.size() + 1);
        out.push_back(std::uint8_t(s.type));
        put(out, s.data);
    }
    return out;
}

std::size_t v6_salt_size(int hash_algo) {
    switch (hash_algo) {
    case kSha256:
    case kSha224:
        return 16;
    case kSha384:
        return 24;
    case kSha512:
        return 32;
    default:
        return 0;
    }
}

Result<Hasher> start_signature_hash(const Signature& sig) {
    auto h = TRY(Hasher::create(sig.hash_algo));
    // The salt must come before the signed data. Parsed version 4 signatures have an empty one,
    // which adds nothing.
    h.update(sig.salt);
    return h;
}

// Call once, after the signed data is in. A version 4 prefix of 12 octets is followed by the
// trailer 04 FF 00 00 00 0C.
Bytes finish_signature_hash(Hasher& h, const Signature& sig) {
    ByteView prefix(sig.body.data(), sig.hashed_end);
    h.update(prefix);
    Bytes trailer{std::uint8_t(sig.version), 0xFF};
    put_u32(trailer, std::uint32_t(prefix.size()));
    h.update(trailer);
    return h.finish();
}

} // namespace orvan::crypto::pgp
