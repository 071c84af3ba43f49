/*
 * Reads OpenPGP key packets into structured keys and writes them back, makes and checks
 * signatures, and locks and unlocks secret key material. read_first_key turns a packet list into a
 * primary key with its user IDs, subkeys and their signatures, but checks no signature;
 * verify_self_signatures is the separate step that does. Signing starts with unlock_secret, whose
 * clear fields go to make_signature and on to the per-algorithm extractors. Fingerprints and
 * signed data both rest on the exact public body kept at parse time, so that body must never be
 * rebuilt or altered.
 */
#include "crypto/pgp/key.hpp"

#include <algorithm>
#include <cstring>

namespace orvan::crypto::pgp {

namespace {

// The lengths 0 and 0xFF are reserved by the format, so they are refused before anything is taken.
// The OID is copied out because the reader only views the packet.
Result<Bytes> read_oid(Reader& r) {
    auto len = TRY(r.u8());
    if (len == 0 || len == 0xFF)
        return fail("malformed curve OID");
    auto oid = TRY(r.take(len));
    return Bytes(oid.begin(), oid.end());
}

Bytes copy(ByteView v) {
    return Bytes(v.begin(), v.end());
}

bool oid_is(const Bytes& oid, ByteView want) {
    return oid.size() == want.size() && std::equal(oid.begin(), oid.end(), want.begin());
}

std::string algo_text(int algo) {
    return "unsupported public-key algorithm " + std::to_string(algo);
}

// Unknown curve OIDs are kept: they only matter when the key is used.
} // namespace

// Parses the public part of a key packet and stops where it ends, so a secret key packet can be
// passed in too. Whatever follows is left to parse_key_packet, which finds it through the length
// of `body`.
Result<PublicKey> parse_public_body(ByteView body) {
    PublicKey k;
    Reader r(body, "key packet");
    k.version = TRY(r.u8());
    if (k.version != 4 && k.version != 6)
        return fail("unsupported key version " + std::to_string(k.version));
    k.created = TRY(r.u32());
    k.algo = TRY(r.u8());
    std::size_t material_end = 0;
    if (k.version == 6) {
        // Version 6 states the size of the key material up front.
        material_end = TRY(r.u32());
        // The count starts after its own four octets, so the position is added to make it an
        // offset into the body. Ten octets have been read by then, so an Ed25519 key that states
        // 32 gets 42.
        material_end += r.pos();
        if (material_end > body.size())
            return fail("truncated key packet");
    }
    switch (k.algo) {
    case kRsa:
    case kRsaEncryptOnly:
    case kRsaSignOnly:
        k.rsa_n = copy(TRY(r.mpi()));
        k.rsa_e = copy(TRY(r.mpi()));
        break;
    case kElgamal:
        // The integers are read only to move the cursor to the end of the material. Nothing but
        // `body` keeps them, so such a key can be fingerprinted and written out, but has no
        // separate fields to compute with.
        for (int i = 0; i < 3; ++i)
            TRY(r.mpi());
        break;
    case kDsa:
        for (int i = 0; i < 4; ++i)
            TRY(r.mpi());
        break;
    case kEcdsa:
    case kEddsaLegacy:
        k.curve_oid = TRY(read_oid(r));
        // The point keeps its leading format octet. An Ed25519 point has 263 bits, 0x40 and then
        // 32 bytes, and so comes out as 33 bytes, the size verify_signature expects.
        k.point = copy(TRY(r.mpi()));
        break;
    case kEcdh: {
        k.curve_oid = TRY(read_oid(r));
        k.point = copy(TRY(r.mpi()));
        auto len = TRY(r.u8());
        auto params = TRY(r.take(len));
        // The length is tested first because the two octets after the leading 1 are read by index
        // below.
        if (len < 3 || params[0] != 1)
            return fail("malformed ECDH KDF parameters");
        k.kdf_hash = params[1];
        k.kdf_sym = params[2];
        break;
    }
    case kX25519:
    case kEd25519:
        k.native = copy(TRY(r.take(32)));
        break;
    case kX448:
        k.native = copy(TRY(r.take(56)));
        break;
    case kEd448:
        k.native = copy(TRY(r.take(57)));
        break;
    default:
        return fail(algo_text(k.algo));
    }
    // The stated size and the size the algorithm really used must agree; otherwise the body cut
    // below would end somewhere other than where the packet says the public part ends.
    if (k.version == 6 && r.pos() != material_end)
        return fail("key material size does not match its algorithm");
    // Only the octets consumed so far are kept. A secret key packet thus yields the same body, and
    // so the same fingerprint and key ID, as its public counterpart.
    k.body = copy(body.first(r.pos()));
    return k;
}

// Splits a packet body at the end of its public part. A secret packet must have something left
// over, which is stored still locked for unlock_secret; a public packet must have nothing left.
Result<KeyPacket> parse_key_packet(ByteView body, bool secret) {
    KeyPacket kp;
    kp.pub = TRY(parse_public_body(body));
    auto rest = body.subspan(kp.pub.body.size());
    if (secret) {
        if (rest.empty())
            return fail("truncated secret key packet");
        kp.secret_part = copy(rest);
        kp.has_secret = true;
    } else if (!rest.empty()) {
        return fail("trailing data in public key packet");
    }
    return kp;
}

// SHA-256 for version 6 gives 32 bytes, SHA-1 for version 4 gives 20. It is hashed anew on each
// call, so a loop over many signatures pays for it each time.
Bytes PublicKey::fingerprint() const {
    auto h = Hasher::create(version == 6 ? kSha256 : kSha1).value();
    hash_into(h);
    return h.finish();
}

// Version 6 takes the first eight bytes of the fingerprint, version 4 the last eight. Swapping
// them would yield IDs that match no other implementation.
Bytes PublicKey::key_id() const {
    auto fp = fingerprint();
    return version == 6 ? Bytes(fp.begin(), fp.begin() + 8) : Bytes(fp.end() - 8, fp.end());
}

// Judges by algorithm alone. Key flags, expiry and revocation are for the caller to weigh, and an
// RSA key counts even if it is meant for signing.
bool PublicKey::is_encryption_kind() const {
    return algo == kRsa || algo == kRsaEncryptOnly || algo == kEcdh || algo == kElgamal ||
           algo == kX25519 || algo == kX448;
}

// The prefix octet and the width of the length depend on the version: 0x99 with two octets, or
// 0x9B with four. key_hash_data frames keys the same way, and the two must stay in step.
void PublicKey::hash_into(Hasher& h) const {
    Bytes head;
    if (version == 6) {
        head.push_back(0x9B);
        put_u32(head, std::uint32_t(body.size()));
    } else {
        head.push_back(0x99);
        put_u16(head, std::uint16_t(body.size()));
    }
    h.update(head);
    h.update(body);
}

// Compares what the signature claims, not what it proves, so a match still needs verify_signature.
// A fingerprint, when present, decides alone; the key ID counts only without one, and a signature
// naming no issuer matches no key.
bool issued_by(const Signature& sig, const PublicKey& key) {
    if (!sig.issuer_fingerprint.empty())
        return sig.issuer_fingerprint == key.fingerprint();
    if (!sig.issuer_key_id.empty())
        return sig.issuer_key_id == key.key_id();
    return false;
}

// A subkey may sign only if the primary key's binding grants the signing flag and embeds a
// signature made by the subkey itself. That back-signature shows that the subkey's holder agreed
// to the link, so nobody can adopt another person's signing subkey. Missing flags count as no
// permission. The binding's own signature is not checked here; verify_self_signatures does that.
bool binding_allows_signing(const PublicKey& primary, const Subkey& sub, const Signature& binding) {
    if (binding.type != kSigSubkeyBinding || !issued_by(binding, primary) ||
        !(binding.key_flags.value_or(0) & 0x02) || binding.embedded.empty())
        return false;
    auto back = parse_signature(binding.embedded);
    if (!back || back->type != kSigPrimaryBinding)
        return false;
    auto h = start_signature_hash(*back);
    if (!h)
        return false;
    // The back-signature covers the primary key and then the subkey, the same data as the binding,
    // but it is verified with the subkey.
    h->update(key_hash_data(primary, nullptr, &sub.key.pub));
    return verify_signature(sub.key.pub, *back, *h).has_value();
}

// Builds one key from a packet list that must begin with its primary key. Order carries the
// meaning: a signature belongs to the nearest primary key, user packet or subkey before it.
// Signatures are parsed and filed but not verified.
Result<TransferableKey> read_first_key(const std::vector<Packet>& packets, bool secret) {
    const int primary_tag = secret ? kSecretKey : kPublicKey;
    const int other_tag = secret ? kPublicKey : kSecretKey;
    if (packets.empty())
        return fail("no key packet found");
    if (packets[0].tag == other_tag)
        return fail(secret ? "expected a secret key, found a public key"
                           : "expected a public key, found a secret key");
    if (packets[0].tag != primary_tag)
        return fail("no matching key packet found: the data begins with packet tag " +
                    std::to_string(packets[0].tag));
    TransferableKey key;
    key.secret = secret;
    key.primary = TRY(parse_key_packet(packets[0].body, secret));
    // Points at the list that receives the next signature. It is set again right after each
    // push_back below, since growing a vector may move the element it pointed into.
    std::vector<Signature>* sigs = &key.direct_sigs;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        const auto& p = packets[i];
        if (p.tag == kPublicKey || p.tag == kSecretKey)
            break; // the next key in the block: only the first is taken
        switch (p.tag) {
        case kSignature:
            sigs->push_back(TRY(parse_signature(p.body)));
            break;
        case kUserId:
        case kUserAttribute:
            key.users.push_back(UserPacket{p.tag, p.body, {}});
            sigs = &key.users.back().sigs;
            break;
        case kPublicSubkey:
        case kSecretSubkey: {
            // The reverse is allowed: a public subkey inside a secret key is kept with has_secret
            // false, and unlock_secret later refuses it.
            if (p.tag == kSecretSubkey && !secret)
                return fail("secret subkey inside a public key");
            Subkey sub;
            sub.tag = p.tag;
            sub.key = TRY(parse_key_packet(p.body, p.tag == kSecretSubkey));
            key.subkeys.push_back(std::move(sub));
            sigs = &key.subkeys.back().sigs;
            break;
        }
        // These packets are dropped and do not move `sigs`, so a signature after a trust packet
        // still goes to the same owner as the one before it.
        case kTrust:
        case kPadding:
        case kMarker:
            break;
        default:
            if (p.tag >= 60)
                break; // private or experimental packets are skipped
            return fail("unexpected packet tag " + std::to_string(p.tag) + " inside a key");
        }
    }
    return key;
}

// Writes the packets in the order read_first_key needs, each owner followed by its own signatures.
// With public_only the secret parts are left out and the tags change to match, so no locked
// material leaks into a public export.
Bytes serialize_key(const TransferableKey& key, bool public_only) {
    Bytes out;
    auto key_body = [&](const KeyPacket& kp) {
        Bytes b = kp.pub.body;
        if (!public_only)
            put(b, kp.secret_part);
        return b;
    };
    auto sigs = [&](const std::vector<Signature>& list) {
        for (const auto& s : list)
            write_packet(out, kSignature, s.body);
    };
    bool secret = key.secret && !public_only;
    write_packet(out, secret ? kSecretKey : kPublicKey, key_body(key.primary));
    sigs(key.direct_sigs);
    for (const auto& u : key.users) {
        write_packet(out, u.tag, u.body);
        sigs(u.sigs);
    }
    for (const auto& s : key.subkeys) {
        // The tag follows what the subkey really holds, so a secret key with a public-only subkey
        // is written with mixed tags and reads back the same way.
        bool sub_secret = s.key.has_secret && !public_only;
        write_packet(out, sub_secret ? kSecretSubkey : kPublicSubkey, key_body(s.key));
        sigs(s.sigs);
    }
    return out;
}

// The caller must already have fed `data` with the signed content through start_signature_hash.
// This call finishes that hash, so the hasher cannot serve a second signature.
Result<void> verify_signature(const PublicKey& key, const Signature& sig, Hasher& data) {
    if (sig.unknown_critical)
        return fail("signature carries an unknown critical subpacket");
    // The general RSA and sign-only RSA identifiers stand for the same mathematics, so either may
    // appear in the key or the signature. Other algorithms must match exactly.
    if (sig.pub_algo != key.algo && !(key.algo == kRsa && (sig.pub_algo == kRsaSignOnly)) &&
        !(key.algo == kRsaSignOnly && sig.pub_algo == kRsa))
        return fail("signature algorithm does not match the key");
    auto hashed = finish_signature_hash(data, sig);
    // The two leading digest octets stored in the signature catch wrong data cheaply, before any
    // public-key operation. A match proves nothing by itself.
    if (hashed.size() < 2 || hashed[0] != sig.left16[0] || hashed[1] != sig.left16[1])
        return fail("signed hash value mismatch");
    Reader r(sig.material, "signature");
    bool ok = false;
    switch (sig.pub_algo) {
    case kEd25519: {
        auto raw = TRY(r.take(64));
        ok = ed25519_verify(key.native, hashed, raw);
        break;
    }
    case kEddsaLegacy: {
        if (!oid_is(key.curve_oid, kOidEd25519Legacy))
            return fail("unsupported EdDSA curve");
        // MPIs drop leading zeros, so a half that starts with a zero byte arrives as 31 bytes.
        // Padding restores the fixed 32 bytes the verifier needs.
        auto rr = pad_left(TRY(r.mpi()), 32);
        auto ss = pad_left(TRY(r.mpi()), 32);
        if (rr.empty() || ss.empty() || key.point.size() != 33 || key.point[0] != 0x40)
            return fail("malformed EdDSA signature");
        put(rr, ss);
        ok = ed25519_verify(ByteView(key.point).subspan(1), hashed, rr);
        break;
    }
    case kRsa:
    case kRsaSignOnly: {
        auto s = TRY(r.mpi());
        ok = rsa_verify({key.rsa_n, key.rsa_e}, sig.hash_algo, hashed, s);
        break;
    }
    case kEcdsa: {
        const char* curve = weierstrass_curve_name(key.curve_oid);
        if (!curve)
            return fail("unsupported ECDSA curve");
        auto rr = TRY(r.mpi());
        auto ss = TRY(r.mpi());
        ok = ecdsa_verify(curve, key.point, hashed, rr, ss);
        break;
    }
    default:
        return fail(algo_text(sig.pub_algo) + " for signatures");
    }
    if (!ok)
        return fail("bad signature");
    return {};
}

// Builds a signature packet body over `data` with the signer's unlocked `fields`. The version
// follows the key. The order is fixed: header and hashed subpackets, then the hash, then the
// unhashed subpackets, the digest prefix, the version 6 salt and last the algorithm's own values.
Result<Bytes> make_signature(const KeyPacket& signer, const SecretBytes& fields, int type,
                             int hash_algo, const std::vector<Subpacket>& hashed,
                             const std::vector<Subpacket>& unhashed, ByteView data) {
    const bool v6 = signer.pub.version == 6;
    Signature sig;
    sig.version = signer.pub.version;
    sig.hash_algo = hash_algo;
    if (v6) {
        sig.salt.resize(v6_salt_size(hash_algo));
        if (sig.salt.empty())
            return fail("unsupported hash algorithm for a version 6 signature");
        // The salt must be drawn before start_signature_hash is called below, as it is part of
        // what a version 6 signature hashes.
        TRY_VOID(random_fill(sig.salt));
    }
    // Subpacket areas carry a four-octet length in version 6 and a two-octet one in version 4.
    auto put_len = [&](std::size_t n) {
        if (v6)
            put_u32(sig.body, std::uint32_t(n));
        else
            put_u16(sig.body, std::uint16_t(n));
    };
    sig.body = {std::uint8_t(sig.version), std::uint8_t(type), std::uint8_t(signer.pub.algo),
                std::uint8_t(hash_algo)};
    auto hashed_area = encode_subpackets(hashed);
    put_len(hashed_area.size());
    put(sig.body, hashed_area);
    // Marks the end of the hashed part and must be set before the hash is finished. What is
    // appended afterwards is not covered by the signature.
    sig.hashed_end = sig.body.size();
    auto h = TRY(start_signature_hash(sig));
    h.update(data);
    auto digest_value = finish_signature_hash(h, sig);
    // Version 6 signatures name their issuer by fingerprint only.
    std::vector<Subpacket> unhashed_kept;
    for (const auto& s : unhashed)
        if (!(v6 && s.type == kSubIssuerKeyId))
            unhashed_kept.push_back(s);
    auto unhashed_area = encode_subpackets(unhashed_kept);
    put_len(unhashed_area.size());
    put(sig.body, unhashed_area);
    // These are the two octets that verify_signature compares before it tries the key.
    put(sig.body, ByteView(digest_value).first(2));
    if (v6) {
        sig.body.push_back(std::uint8_t(sig.salt.size()));
        put(sig.body, sig.salt);
    }
    switch (signer.pub.algo) {
    case kEd25519: {
        auto seed = TRY(ed25519_seed(signer, fields));
        put(sig.body, ed25519_sign(seed, digest_value));
        break;
    }
    case kEddsaLegacy: {
        auto seed = TRY(ed25519_seed(signer, fields));
        auto raw = ed25519_sign(seed, digest_value);
        // The 64-byte result is two 32-byte halves, which the legacy format stores as separate
        // MPIs; the native form above keeps them together.
        put_mpi(sig.body, ByteView(raw).first(32));
        put_mpi(sig.body, ByteView(raw).subspan(32));
        break;
    }
    case kRsa:
    case kRsaSignOnly: {
        auto secret = TRY(rsa_secret(fields));
        auto s =
            TRY(rsa_sign({signer.pub.rsa_n, signer.pub.rsa_e}, secret, hash_algo, digest_value));
        put_mpi(sig.body, s);
        break;
    }
    case kEcdsa: {
        const char* curve = weierstrass_curve_name(signer.pub.curve_oid);
        if (!curve)
            return fail("unsupported ECDSA curve");
        Reader r(fields.view(), "ECDSA secret key");
        SecretBytes scalar(TRY(r.mpi()));
        auto [rr, ss] = TRY(ecdsa_sign(curve, signer.pub.point, scalar.view(), digest_value));
        put_mpi(sig.body, rr);
        put_mpi(sig.body, ss);
        break;
    }
    default:
        return fail(algo_text(signer.pub.algo) + " for signing");
    }
    return sig.body;
}

// The key version goes in front of the fingerprint, so the data is 21 bytes for version 4 and 33
// for version 6.
Subpacket issuer_fingerprint_subpacket(const PublicKey& key) {
    Bytes data{std::uint8_t(key.version)};
    put(data, key.fingerprint());
    return {kSubIssuerFingerprint, data};
}

// Builds the bytes that certifications and bindings sign: the primary key, then a user packet or a
// subkey, whichever is not null. A user ID of 20 bytes adds 0xB4, the length as 00 00 00 14, and
// the text; a user attribute uses 0xD1 instead.
Bytes key_hash_data(const PublicKey& primary, const UserPacket* uid, const PublicKey* sub) {
    auto put_key = [](Bytes& out, const PublicKey& k) {
        if (k.version == 6) {
            out.push_back(0x9B);
            put_u32(out, std::uint32_t(k.body.size()));
        } else {
            out.push_back(0x99);
            put_u16(out, std::uint16_t(k.body.size()));
        }
        put(out, k.body);
    };
    Bytes data;
    put_key(data, primary);
    if (uid) {
        data.push_back(uid->tag == kUserId ? 0xB4 : 0xD1);
        put_u32(data, std::uint32_t(uid->body.size()));
        put(data, uid->body);
    }
    if (sub)
        put_key(data, *sub);
    return data;
}

// Requires every user packet to have a valid certification by the primary key and every subkey a
// valid binding. One failing self-signature rejects the whole key, even if another on the same
// item is good.
Result<void> verify_self_signatures(const TransferableKey& key) {
    const auto& primary = key.primary.pub;
    // Every signature hashes its whole user packet or subkey again. A key of a
    // few megabytes with thousands of certifications over one large user
    // attribute would take hours to check; real keys stay far below this.
    std::size_t hashed = 0;
    // Adds up sizes across all users and subkeys, and is called before each hash so that the limit
    // stops the work rather than reporting it afterwards.
    auto within_bound = [&](std::size_t size) -> Result<void> {
        hashed += size;
        if (hashed > kMaxSelfSignatureHashBytes)
            return fail("self-signatures cover more than " +
                        std::to_string(kMaxSelfSignatureHashBytes >> 20) + " MiB of key data");
        return {};
    };
    for (const auto& u : key.users) {
        const char* what = u.tag == kUserId ? "user ID" : "user attribute";
        const Bytes data = key_hash_data(primary, &u, nullptr);
        bool certified = false;
        for (const auto& sig : u.sigs) {
            // Certifications by other keys (a keyserver's or a web of
            // trust's) say nothing about this key's own binding: they are
            // kept, but not checked here.
            if (sig.type < kSigCertGeneric || sig.type > kSigCertPositive ||
                !issued_by(sig, primary))
                continue;
            certified = true;
            TRY_VOID(within_bound(data.size()));
            auto h = TRY(start_signature_hash(sig));
            h.update(data);
            auto ok = verify_signature(primary, sig, h);
            if (!ok)
                return fail(std::string(what) +
                            " certification does not verify: " + ok.error().text);
        }
        if (!certified)
            return fail(std::string(what) + " without a self-certification by the primary key");
    }
    for (const auto& s : key.subkeys) {
        bool bound = false;
        for (const auto& sig : s.sigs) {
            // Other types, such as subkey revocations, are passed over and do not count as a
            // binding.
            if (sig.type != kSigSubkeyBinding)
                continue;
            bound = true;
            // Unlike a foreign certification on a user ID, a binding by another key is an error,
            // because only the primary key can bind a subkey.
            if (!issued_by(sig, primary))
                return fail("subkey binding was not made by the primary key");
            auto data = key_hash_data(primary, nullptr, &s.key.pub);
            TRY_VOID(within_bound(data.size()));
            auto h = TRY(start_signature_hash(sig));
            h.update(data);
            auto ok = verify_signature(primary, sig, h);
            if (!ok)
                return fail("subkey binding does not verify: " + ok.error().text);
        }
        if (!bound)
            return fail("subkey without a binding signature");
    }
    return {};
}

// --- secret key material ---------------------------------------------------

namespace {

// The byte count that the coded octet 224 stands for: 16 shifted left by 14 + 6, or 16777216.
// protect_secret writes the octet 224 itself, so the two must change together or the written key
// cannot be unlocked.
constexpr std::uint32_t kS2kCoded224Count = (16u + (224 & 15)) << ((224 >> 4) + 6);

// How a passphrase becomes a key. `salt` stays empty for type 0, and `count`, the number of bytes
// to hash, is set only for type 3.
struct S2k {
    int type = 0;
    int hash = 0;
    Bytes salt;
    std::uint32_t count = 0;
};

Result<S2k> read_s2k(Reader& r) {
    S2k s;
    s.type = TRY(r.u8());
    switch (s.type) {
    case 0:
        s.hash = TRY(r.u8());
        break;
    case 1:
        s.hash = TRY(r.u8());
        s.salt = copy(TRY(r.take(8)));
        break;
    case 3: {
        s.hash = TRY(r.u8());
        s.salt = copy(TRY(r.take(8)));
        auto c = TRY(r.u8());
        // The low four bits are a mantissa and the high four an exponent: 96 gives 16 << 12 =
        // 65536, and 255 gives 31 << 21 = 65011712, so the shift cannot overflow 32 bits.
        s.count = (16u + (c & 15)) << ((c >> 4) + 6);
        break;
    }
    case 101:
        return fail("secret key material is not available (stub key)");
    default:
        return fail("unsupported string-to-key type " + std::to_string(s.type));
    }
    return s;
}

// Hashes salt and passphrase, in as many rounds as it takes to fill `size` bytes. A 32-byte key
// from SHA-1 takes 20 bytes from the first round and 12 from the second.
Result<SecretBytes> derive_s2k(const S2k& s, std::string_view passphrase, std::size_t size) {
    SecretBytes key(size);
    std::size_t filled = 0;
    for (std::size_t round = 0; filled < size; ++round) {
        auto h = TRY(Hasher::create(s.hash));
        // Each round starts with one more zero byte than the last; without it all rounds would
        // give the same output.
        Bytes zeros(round, 0);
        h.update(zeros);
        SecretBytes unit(s.salt.size() + passphrase.size());
        std::memcpy(unit.data(), s.salt.data(), s.salt.size());
        std::memcpy(unit.data() + s.salt.size(), passphrase.data(), passphrase.size());
        // At least one whole unit is hashed even if the count is smaller, so no part of the
        // passphrase is ignored.
        std::size_t total = s.type == 3 ? std::max<std::size_t>(s.count, unit.size()) : unit.size();
        for (std::size_t done = 0; done < total;) {
            // The last repeat may be cut short: an 18-byte unit and a count of 65536 make 3640
            // full repeats and then 16 bytes. An empty unit occurs only without a salt, where the
            // total is 0 and the loop does not run.
            std::size_t n = std::min(unit.size(), total - done);
            h.update(unit.view().first(n));
            done += n;
        }
        auto out = h.finish();
        std::size_t n = std::min(out.size(), size - filled);
        std::memcpy(key.data() + filled, out.data(), n);
        filled += n;
        secure_zero(out.data(), out.size());
    }
    return key;
}

// The sum of all bytes modulo 65536, the format's simple checksum.
std::uint16_t sum16(ByteView v) {
    std::uint32_t sum = 0;
    for (auto b : v)
        sum += b;
    return std::uint16_t(sum);
}

} // namespace

// Returns the clear secret fields without their checksum. The first octet selects the protection:
// 0 is clear and ignores the passphrase, 254 is encrypted with a SHA-1 check, and 255, accepted
// for version 4 only, is encrypted with a two-octet sum.
Result<SecretBytes> unlock_secret(const KeyPacket& key, std::string_view passphrase) {
    if (!key.has_secret)
        return fail("no secret key material");
    const bool v6 = key.pub.version == 6;
    Reader r(key.secret_part, "secret key packet");
    int usage = TRY(r.u8());
    if (usage == 0) {
        // Version 6 drops the two-octet checksum of clear material.
        auto rest = r.rest();
        if (v6)
            return SecretBytes(rest);
        if (rest.size() < 2)
            return fail("truncated secret key packet");
        SecretBytes fields(rest.first(rest.size() - 2));
        auto check = rest.last(2);
        if (sum16(fields.view()) != (std::uint16_t(check[0] << 8) | check[1]))
            return fail("secret key checksum mismatch");
        return fields;
    }
    if (usage != 254 && !(usage == 255 && !v6))
        return fail("unsupported secret key protection (usage " + std::to_string(usage) + ")");
    std::size_t params_end = 0;
    if (v6) {
        // Version 6 states the length of all parameters and, below, of the string-to-key part,
        // each counted from after its own octet. With a type 3 specifier these are 29 and 11, so
        // the offsets become 31 and 15, and the reader must land on both exactly.
        params_end = TRY(r.u8());
        params_end += r.pos();
    }
    int sym = TRY(r.u8());
    std::size_t s2k_end = 0;
    if (v6) {
        s2k_end = TRY(r.u8());
        s2k_end += r.pos();
    }
    auto s2k = TRY(read_s2k(r));
    if (v6 && r.pos() != s2k_end)
        return fail("malformed string-to-key specifier");
    std::size_t key_size = sym_key_size(sym);
    if (key_size == 0)
        return fail("unsupported symmetric algorithm " + std::to_string(sym));
    auto iv = TRY(r.take(16));
    if (v6 && r.pos() != params_end)
        return fail("malformed secret key protection parameters");
    auto encrypted = r.rest();
    auto kek = TRY(derive_s2k(s2k, passphrase, key_size));
    auto clear_raw = TRY(aes_cfb(sym, kek.view(), iv, encrypted, false));
    SecretBytes clear(clear_raw);
    // The decrypted bytes came back in an ordinary buffer, which is wiped as soon as `clear` holds
    // them.
    secure_zero(clear_raw.data(), clear_raw.size());
    const std::size_t check_size = usage == 254 ? 20 : 2;
    // Must come before the cuts below, which would otherwise reach past the start of a short
    // buffer.
    if (clear.size() < check_size)
        return fail("wrong passphrase or damaged secret key");
    auto fields = clear.view().first(clear.size() - check_size);
    auto check = clear.view().last(check_size);
    bool ok;
    if (usage == 254) {
        auto sha = TRY(digest(kSha1, fields));
        ok = std::equal(sha.begin(), sha.end(), check.begin());
    } else {
        ok = sum16(fields) == (std::uint16_t(check[0] << 8) | check[1]);
    }
    // A wrong passphrase and damaged data both show up only as a failed check, so one message
    // serves for both.
    if (!ok)
        return fail("wrong passphrase or damaged secret key");
    return SecretBytes(fields);
}

// Writes secret fields in the version 4 layout that unlock_secret reads: no parameter lengths, and
// a checksum even on clear material. An empty passphrase means storing the fields unencrypted.
// Otherwise a new salt and IV are drawn on each call, so the same input gives different output.
Result<Bytes> protect_secret(ByteView clear_fields, std::string_view passphrase) {
    Bytes out;
    if (passphrase.empty()) {
        out.push_back(0);
        put(out, clear_fields);
        put_u16(out, sum16(clear_fields));
        return out;
    }
    S2k s2k{3, kSha256, Bytes(8), kS2kCoded224Count};
    TRY_VOID(random_fill(s2k.salt));
    Bytes iv(16);
    TRY_VOID(random_fill(iv));
    auto kek = TRY(derive_s2k(s2k, passphrase, 32));
    // The SHA-1 digest is encrypted along with the fields, so a wrong passphrase is noticed on
    // unlocking.
    SecretBytes plain(clear_fields.size() + 20);
    std::memcpy(plain.data(), clear_fields.data(), clear_fields.size());
    auto sha = TRY(digest(kSha1, clear_fields));
    std::memcpy(plain.data() + clear_fields.size(), sha.data(), sha.size());
    auto encrypted = TRY(aes_cfb(kAes256, kek.view(), iv, plain.view(), true));
    out = {254, kAes256, 3, kSha256};
    put(out, s2k.salt);
    out.push_back(224);
    put(out, iv);
    put(out, encrypted);
    return out;
}

// Returns the 32-byte seed from either storage form. The native one is the raw seed; the legacy
// one is an MPI that may have lost leading zeros and is padded back.
Result<SecretBytes> ed25519_seed(const KeyPacket& key, const SecretBytes& fields) {
    if (key.pub.algo == kEd25519) {
        if (fields.size() != 32)
            return fail("malformed Ed25519 secret key");
        return fields.clone();
    }
    if (key.pub.algo == kEddsaLegacy) {
        Reader r(fields.view(), "EdDSA secret key");
        auto padded = pad_left(TRY(r.mpi()), 32);
        if (padded.empty())
            return fail("malformed EdDSA secret key");
        SecretBytes seed(padded);
        // pad_left returns ordinary memory, so this copy of the secret is wiped by hand.
        secure_zero(padded.data(), padded.size());
        return seed;
    }
    return fail(algo_text(key.pub.algo) + " for signing");
}

Result<SecretBytes> x25519_secret(const KeyPacket& key, const SecretBytes& fields) {
    if (key.pub.algo == kX25519) {
        if (fields.size() != 32)
            return fail("malformed X25519 secret key");
        return fields.clone();
    }
    if (key.pub.algo == kEcdh && oid_is(key.pub.curve_oid, kOidCurve25519Legacy)) {
        // The older form stores the scalar as a big-endian MPI.
        Reader r(fields.view(), "ECDH secret key");
        auto padded = pad_left(TRY(r.mpi()), 32);
        if (padded.empty())
            return fail("malformed ECDH secret key");
        // X25519 takes its scalar in little-endian order. The padding must come first: it restores
        // zeros at the big-endian front, which the reversal then moves to the end.
        std::reverse(padded.begin(), padded.end());
        SecretBytes secret(padded);
        secure_zero(padded.data(), padded.size());
        return secret;
    }
    return fail(algo_text(key.pub.algo) + " for decryption");
}

// Returns the scalar as stored, without leading zeros, so it may be shorter than the curve's field
// size.
Result<SecretBytes> ecdh_scalar(const SecretBytes& fields) {
    Reader r(fields.view(), "ECDH secret key");
    return SecretBytes(TRY(r.mpi()));
}

// Reads d, p and q in the order they are stored. The inverse that the format keeps after them is
// not read.
Result<RsaSecret> rsa_secret(const SecretBytes& fields) {
    Reader r(fields.view(), "RSA secret key");
    RsaSecret s;
    s.d = SecretBytes(TRY(r.mpi()));
    s.p = SecretBytes(TRY(r.mpi()));
    s.q = SecretBytes(TRY(r.mpi()));
    return s;
}

} // namespace orvan::crypto::pgp
