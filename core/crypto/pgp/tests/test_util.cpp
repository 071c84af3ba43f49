/*
 * Builds and opens OpenPGP messages and signatures from the library's lower-level parts, so that
 * tests can shape packets by hand. seal_to writes a session key packet followed by the encrypted
 * data, and open_with relies on that order when it takes the first and the last packet. Secret
 * keys are unlocked with an empty passphrase, so the keys passed in must be unprotected.
 */
#include "pgp/tests/test_util.hpp"

#include "crypto/pgp/session.hpp"

#include <zlib.h>

namespace orvan::crypto::pgp::test {

Bytes compressed(const Bytes& inner) {
    // compressBound gives the largest size the output can need; compress then sets size to what it
    // used, and the buffer is cut to that.
    uLongf size = compressBound(uLong(inner.size()));
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, inner.data(), uLong(inner.size())), Z_OK);
    out.resize(size);
    // In OpenPGP, algorithm 2 is zlib, the format that compress writes.
    Bytes body{2};
    put(body, out);
    return body;
}

Bytes sign_data(const TransferableKey& secret, std::string_view data, int type) {
    auto fields = unlock_secret(secret.primary, "").value();
    return make_signature(secret.primary, fields, type, kSha256,
                          {issuer_fingerprint_subpacket(secret.primary.pub)},
                          {{kSubIssuerKeyId, secret.primary.pub.key_id()}}, as_bytes(data))
        .value();
}

Bytes one_pass_for(const TransferableKey& secret, int type) {
    // Type and hash must agree with those of the signature that follows, so sign_data needs the
    // same type.
    Bytes ops{3, std::uint8_t(type), kSha256, std::uint8_t(secret.primary.pub.algo)};
    put(ops, secret.primary.pub.key_id());
    // A nonzero last octet says that no further one-pass packet comes before the signed data.
    ops.push_back(1);
    return ops;
}

std::string seal_to(const TransferableKey& pub, const Bytes& inner) {
    SessionKey session{kAes256, SecretBytes(32)};
    EXPECT_TRUE(random_fill(session.key.span()));
    Bytes out;
    write_packet(out, kPkesk, make_pkesk(pub.subkeys.at(0).key.pub, session).value());
    write_packet(out, kSeipd, seal_seipd(session, inner).value());
    return armor("PGP MESSAGE", out);
}

std::vector<Packet> open_with(const TransferableKey& secret, std::string_view armored,
                              std::size_t subkey) {
    auto packets = packets_of(armored);
    const auto& sub = secret.subkeys.at(subkey).key;
    auto fields = unlock_secret(sub, "").value();
    auto session = open_pkesk(sub, fields, parse_pkesk(packets.at(0).body).value()).value();
    return read_packets(open_seipd(session, packets.back().body).value()).value();
}

Signature key_signature(const TransferableKey& signer, const TransferableKey& target, int type,
                        std::vector<Subpacket> hashed, const UserPacket* uid, const Subkey* sub,
                        const PublicKey* claimed_issuer) {
    auto fields = unlock_secret(signer.primary, "").value();
    // Only the issuer fields change for a forgery; the signature is still made with the signer's
    // key.
    const PublicKey& issuer = claimed_issuer ? *claimed_issuer : signer.primary.pub;
    hashed.insert(hashed.begin(), issuer_fingerprint_subpacket(issuer));
    auto body =
        make_signature(signer.primary, fields, type, kSha256, hashed,
                       {{kSubIssuerKeyId, issuer.key_id()}},
                       key_hash_data(target.primary.pub, uid, sub ? &sub->key.pub : nullptr))
            .value();
    return parse_signature(body).value();
}

} // namespace orvan::crypto::pgp::test
