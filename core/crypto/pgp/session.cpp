/*
 * Carries a session key to a recipient and encrypts or decrypts the message body under it.
 * make_pkesk wraps the key for a public key by X25519, ECDH or RSA; on the other side parse_pkesk
 * splits the packet and open_pkesk recovers the key with the secret half. The resulting SessionKey
 * then goes to seal_seipd or to the open_seipd functions, which use AES in CFB mode with a SHA-1
 * check inside the ciphertext. Sender and recipient derive the key-encryption key through the same
 * helpers, so a change there affects both directions.
 */
#include "crypto/pgp/session.hpp"

#include <algorithm>
#include <cstring>

namespace orvan::crypto::pgp {

namespace {

constexpr std::string_view kX25519Info = "OpenPGP X25519";
constexpr std::size_t kBlock = 16;

// Algorithm octet, key, two-octet sum: the session key as RSA and the
// older ECDH carry it.
SecretBytes checksummed(const SessionKey& session) {
    SecretBytes m(1 + session.key.size() + 2);
    m.data()[0] = std::uint8_t(session.sym_algo);
    std::memcpy(m.data() + 1, session.key.data(), session.key.size());
    // The sum covers the key octets, not the algorithm octet. It fits two octets: 32 octets of
    // 0xFF add up to 8160, stored as 1F E0.
    std::uint32_t sum = 0;
    for (auto b : session.key.view())
        sum += b;
    m.data()[m.size() - 2] = std::uint8_t(sum >> 8);
    m.data()[m.size() - 1] = std::uint8_t(sum);
    return m;
}

Result<SessionKey> from_checksummed(ByteView m) {
    // Three octets leave an empty key, which the size check below rejects. An AES-256 key needs 1
    // + 32 + 2 = 35.
    if (m.size() < 3)
        return fail("malformed session key");
    SessionKey s;
    s.sym_algo = m[0];
    auto key = m.subspan(1, m.size() - 3);
    if (sym_key_size(s.sym_algo) == 0 || key.size() != sym_key_size(s.sym_algo))
        return fail("unsupported or malformed session key algorithm");
    std::uint32_t sum = 0;
    for (auto b : key)
        sum += b;
    if (std::uint16_t(sum) != (std::uint16_t(m[m.size() - 2] << 8) | m[m.size() - 1]))
        return fail("session key checksum mismatch");
    s.key = SecretBytes(key);
    return s;
}

// The older Curve25519 form shares its algorithm number with the other ECDH curves, so the OID
// decides. Keys of the kX25519 algorithm take a different path.
bool is_curve25519_legacy(const PublicKey& key) {
    return key.algo == kEcdh &&
           key.curve_oid == Bytes(std::begin(kOidCurve25519Legacy), std::end(kOidCurve25519Legacy));
}

// The key-encryption key of the older ECDH form.
Result<SecretBytes> ecdh_kek(const PublicKey& recipient, const SecretBytes& shared) {
    std::size_t size = sym_key_size(recipient.kdf_sym);
    if (size == 0)
        return fail("unsupported ECDH key wrap algorithm " + std::to_string(recipient.kdf_sym));
    auto h = TRY(Hasher::create(recipient.kdf_hash));
    // The key is cut from a single hash output, so the hash must be long enough: SHA-256 (32)
    // serves AES-256, but SHA-1 (20) does not serve AES-192 (24).
    if (h.size() < size)
        return fail("ECDH KDF hash too short for its key wrap algorithm");
    // Both sides hash this block, so its fields, their order and the length octet in front of the
    // OID must stay exactly as they are.
    Bytes param{std::uint8_t(recipient.curve_oid.size())};
    put(param, recipient.curve_oid);
    put(param,
        Bytes{kEcdh, 3, 1, std::uint8_t(recipient.kdf_hash), std::uint8_t(recipient.kdf_sym)});
    // Must be 20 octets, so the four trailing spaces belong to the value.
    put(param, std::string_view("Anonymous Sender    "));
    put(param, recipient.fingerprint());
    h.update(Bytes{0, 0, 0, 1});
    h.update(shared.view());
    h.update(param);
    auto out = h.finish();
    SecretBytes kek(ByteView(out).first(size));
    secure_zero(out.data(), out.size());
    return kek;
}

// Both public keys enter the derivation along with the shared secret, in this order, 96 octets
// together. The result is an AES-128 wrapping key whatever the session key's algorithm.
Result<SecretBytes> x25519_kek(ByteView ephemeral, ByteView recipient, const SecretBytes& shared) {
    Bytes ikm;
    put(ikm, ephemeral);
    put(ikm, recipient);
    put(ikm, shared.view());
    // The result is returned without TRY so that ikm is wiped after a failure too.
    auto kek = hkdf_sha256(ikm, kX25519Info, 16);
    secure_zero(ikm.data(), ikm.size());
    return kek;
}

} // namespace

// The algorithm-specific fields stay unparsed, because their layout depends on pub_algo;
// open_pkesk reads them.
Result<PkeskHeader> parse_pkesk(ByteView body) {
    Reader r(body, "session key packet");
    auto version = TRY(r.u8());
    if (version != 3)
        return fail("unsupported session key packet version " + std::to_string(version));
    PkeskHeader h;
    auto id = TRY(r.take(8));
    h.key_id.assign(id.begin(), id.end());
    h.pub_algo = TRY(r.u8());
    h.fields = r.rest();
    return h;
}

Result<Bytes> make_pkesk(const PublicKey& recipient, const SessionKey& session, bool anonymous) {
    Bytes body{3};
    // Eight zero octets take the place of the key ID, so the packet does not tell whom it is for.
    if (anonymous)
        body.resize(body.size() + 8, 0);
    else
        put(body, recipient.key_id());
    body.push_back(std::uint8_t(recipient.algo));
    switch (recipient.algo) {
    case kX25519: {
        SecretBytes eph(32);
        TRY_VOID(random_fill(eph.span()));
        auto eph_pub = x25519_public(eph);
        auto shared = TRY(x25519(eph.view(), recipient.native));
        auto kek = TRY(x25519_kek(eph_pub, recipient.native, shared));
        auto wrapped = TRY(aes_key_wrap(kek.view(), session.key.view()));
        put(body, eph_pub);
        // The length counts the algorithm octet as well: a 32-octet key wraps to 40, which gives
        // 41.
        body.push_back(std::uint8_t(1 + wrapped.size()));
        body.push_back(std::uint8_t(session.sym_algo)); // in the clear in version 3 packets
        put(body, wrapped);
        break;
    }
    case kEcdh: {
        Bytes point;
        SecretBytes shared;
        if (is_curve25519_legacy(recipient)) {
            // A 0x40 octet marks the native point form, followed by the 32 octets of the key.
            if (recipient.point.size() != 33 || recipient.point[0] != 0x40)
                return fail("malformed Curve25519 point");
            SecretBytes eph(32);
            TRY_VOID(random_fill(eph.span()));
            point = {0x40};
            put(point, x25519_public(eph));
            shared = TRY(x25519(eph.view(), ByteView(recipient.point).subspan(1)));
        } else if (const char* curve = weierstrass_curve_name(recipient.curve_oid)) {
            auto eph = TRY(ecdh_ephemeral(curve, recipient.point));
            point = std::move(eph.point);
            shared = std::move(eph.shared);
        } else {
            return fail("unsupported ECDH curve");
        }
        auto kek = TRY(ecdh_kek(recipient, shared));
        auto m = checksummed(session);
        // PKCS #5 padding to a multiple of 8 octets.
        std::size_t pad = 8 - m.size() % 8;
        SecretBytes padded(m.size() + pad);
        std::memcpy(padded.data(), m.data(), m.size());
        std::memset(padded.data() + m.size(), int(pad), pad);
        auto wrapped = TRY(aes_key_wrap(kek.view(), padded.view()));
        put_mpi(body, point);
        body.push_back(std::uint8_t(wrapped.size()));
        put(body, wrapped);
        break;
    }
    case kRsa:
    case kRsaEncryptOnly: {
        auto m = checksummed(session);
        auto c = TRY(rsa_encrypt({recipient.rsa_n, recipient.rsa_e}, m.view()));
        put_mpi(body, c);
        break;
    }
    default:
        return fail("unsupported public-key algorithm " + std::to_string(recipient.algo) +
                    " for encryption");
    }
    return body;
}

// Repeats the steps of make_pkesk in reverse with the secret key. The algorithm in the packet must
// match the key before anything secret is touched.
Result<SessionKey> open_pkesk(const KeyPacket& recipient, const SecretBytes& fields,
                              const PkeskHeader& pkesk) {
    if (pkesk.pub_algo != recipient.pub.algo)
        return fail("session key packet algorithm does not match the key");
    Reader r(pkesk.fields, "session key packet");
    switch (pkesk.pub_algo) {
    case kX25519: {
        auto eph = TRY(r.take(32));
        auto len = TRY(r.u8());
        auto rest = TRY(r.take(len));
        if (len < 1)
            return fail("malformed X25519 session key packet");
        int sym = rest[0];
        auto secret = TRY(x25519_secret(recipient, fields));
        auto shared = TRY(x25519(secret.view(), eph));
        auto kek = TRY(x25519_kek(eph, recipient.pub.native, shared));
        auto key = TRY(aes_key_unwrap(kek.view(), rest.subspan(1)));
        // The algorithm octet travels outside the wrapped key, so the unwrapping does not vouch
        // for it; the key's length has to fit the algorithm it names.
        if (sym_key_size(sym) == 0 || key.size() != sym_key_size(sym))
            return fail("unsupported or malformed session key algorithm");
        return SessionKey{sym, std::move(key)};
    }
    case kEcdh: {
        auto point = TRY(r.mpi());
        auto len = TRY(r.u8());
        auto wrapped = TRY(r.take(len));
        SecretBytes shared;
        if (is_curve25519_legacy(recipient.pub)) {
            if (point.size() != 33 || point[0] != 0x40)
                return fail("malformed Curve25519 point");
            auto secret = TRY(x25519_secret(recipient, fields));
            shared = TRY(x25519(secret.view(), point.subspan(1)));
        } else if (const char* curve = weierstrass_curve_name(recipient.pub.curve_oid)) {
            auto scalar = TRY(ecdh_scalar(fields));
            shared = TRY(ecdh_shared(curve, recipient.pub.point, scalar.view(), point));
        } else {
            return fail("unsupported ECDH curve");
        }
        auto kek = TRY(ecdh_kek(recipient.pub, shared));
        auto padded = TRY(aes_key_unwrap(kek.view(), wrapped));
        // aes_key_unwrap takes no fewer than 24 octets and so returns at least 16, which means a
        // last octet exists.
        std::size_t pad = padded.view().back();
        if (pad == 0 || pad > 8 || pad >= padded.size())
            return fail("malformed session key padding");
        for (std::size_t i = padded.size() - pad; i < padded.size(); ++i)
            if (padded.data()[i] != pad)
                return fail("malformed session key padding");
        return from_checksummed(padded.view().first(padded.size() - pad));
    }
    case kRsa:
    case kRsaEncryptOnly: {
        auto c = TRY(r.mpi());
        auto secret = TRY(rsa_secret(fields));
        auto m = TRY(rsa_decrypt({recipient.pub.rsa_n, recipient.pub.rsa_e}, secret, c));
        return from_checksummed(m.view());
    }
    default:
        return fail("unsupported public-key algorithm " + std::to_string(pkesk.pub_algo) +
                    " for decryption");
    }
}

Result<Bytes> seal_seipd(const SessionKey& session, ByteView plaintext) {
    // One random block, then its last two octets again: clear[16] repeats clear[14] and clear[17]
    // repeats clear[15]. The IV is fixed, so this random block is what makes equal plaintexts
    // encrypt differently.
    Bytes clear(kBlock + 2);
    TRY_VOID(random_fill(std::span(clear).first(kBlock)));
    clear[kBlock] = clear[kBlock - 2];
    clear[kBlock + 1] = clear[kBlock - 1];
    put(clear, plaintext);
    // The header of the MDC packet: tag 19, length 20. The hash covers the prefix, the plaintext
    // and these two octets, so they must be in place before the digest is taken.
    put(clear, Bytes{0xD3, 0x14});
    auto mdc = TRY(digest(kSha1, clear));
    put(clear, mdc);
    Bytes iv(kBlock, 0);
    auto encrypted = aes_cfb(session.sym_algo, session.key.view(), iv, clear, true);
    // The plaintext copy is wiped before the result is examined, so a failed encryption does not
    // skip it.
    secure_zero(clear.data(), clear.size());
    if (!encrypted)
        return std::unexpected(encrypted.error());
    Bytes body{1};
    put(body, *encrypted);
    return body;
}

// Returns the plaintext as a range of body, which must outlive it. The buffer is decrypted before
// the check can run, so after a fault it no longer holds the ciphertext and its contents must be
// discarded.
Result<std::span<std::uint8_t>> open_seipd_in_place(const SessionKey& session,
                                                    std::span<std::uint8_t> body) {
    Reader r(body, "integrity-protected data packet");
    auto version = TRY(r.u8());
    if (version != 1)
        return fail("unsupported integrity-protected data version " + std::to_string(version));
    auto all = body.subspan(1);
    // The least possible is 40 octets: 18 of prefix, 2 of MDC header and 20 of hash, around an
    // empty plaintext.
    if (all.size() < kBlock + 2 + 22)
        return fail("truncated integrity-protected data packet");
    Bytes iv(kBlock, 0);
    TRY_VOID(aes_cfb_in_place(session.sym_algo, session.key.view(), iv, all, false));
    auto covered = all.first(all.size() - 20);
    auto mdc = all.last(20);
    auto want = TRY(digest(kSha1, covered));
    if (covered[covered.size() - 2] != 0xD3 || covered[covered.size() - 1] != 0x14 ||
        !std::equal(want.begin(), want.end(), mdc.begin()))
        return fail("modification detected: the integrity check (MDC) does not match");
    // Cuts off the prefix and the MDC header. With 140 octets after the version, covered has 120
    // and the plaintext is the 100 octets from position 18.
    return covered.subspan(kBlock + 2, covered.size() - 2 - (kBlock + 2));
}

// Decrypts a copy and leaves the caller's packet unchanged. The range found points into that local
// copy, so the plaintext is copied out before returning.
Result<Bytes> open_seipd(const SessionKey& session, ByteView body) {
    Bytes copy(body.begin(), body.end());
    auto clear = TRY(open_seipd_in_place(session, copy));
    return Bytes(clear.begin(), clear.end());
}

} // namespace orvan::crypto::pgp
