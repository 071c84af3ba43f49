// Keys and messages made by GnuPG 2.2 (older key types: legacy EdDSA with
// a signing subkey and Curve25519 ECDH; RSA; NIST P-256 ECDSA with P-384
// ECDH), kept as files so that these
// checks need no gpg at run time.
#include "crypto/pgp/message.hpp"
#include "pgp/tests/test_util.hpp"

#include <functional>

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp;
using namespace orvan::crypto::pgp::test;

// Reads each fixture as a public and as a secret key, and checks that both halves carry the same
// fingerprint and that the algorithms are the expected ones.
TEST(PgpGnupgFixtures, OlderKeyTypesImport) {
    struct Case {
        const char* pub;
        const char* sec;
        const char* fingerprint;
        int primary_algo;
        std::vector<int> sub_algos;
    } cases[] = {
        {"gina_public.asc",
         "gina_secret.asc",
         "d05fa1d16444c93d8f0eef7a23b2bf82cc876a27",
         kEddsaLegacy,
         {kEddsaLegacy, kEcdh}},
        {"rosa_public.asc",
         "rosa_secret.asc",
         "e38ac476c8ada240250c8eb426b6cde8dd0791ab",
         kRsa,
         {kRsa}},
        {"nina_public.asc",
         "nina_secret.asc",
         "17a3a5a141eb3f7948ee26d576f0b8b036cd5432",
         kEcdsa,
         {kEcdh}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_public_key(fixture(c.pub));
        ASSERT_TRUE(parsed) << c.pub << ": " << parsed.error().text();
        EXPECT_EQ(parsed->fingerprint, c.fingerprint);
        EXPECT_EQ(parsed->key.primary.pub.algo, c.primary_algo);
        std::vector<int> subs;
        for (const auto& s : parsed->key.subkeys)
            subs.push_back(s.key.pub.algo);
        // Compares order as well as content, so the subkeys must come out in the order listed in
        // the case. The later tests rely on this when they pick Gina's signing subkey by index 0.
        EXPECT_EQ(subs, c.sub_algos);

        auto secret = parse_secret_key(fixture(c.sec));
        ASSERT_TRUE(secret) << secret.error().text();
        EXPECT_EQ(secret->fingerprint, parsed->fingerprint);
        // The fixtures carry no passphrase, which is why the tests below unlock them with an empty
        // one.
        EXPECT_EQ(secret_key_is_protected(fixture(c.sec)), false);

        auto imported = import_public_key(fixture(c.pub));
        ASSERT_TRUE(imported);
        // Import writes the key out again, so its output is parsed once more to show that it is
        // still the same key.
        EXPECT_EQ(parse_public_key(imported->key_armored)->fingerprint, parsed->fingerprint);
    }
}

TEST(PgpGnupgFixtures, DecryptsWhatGnupgSignedAndEncrypted) {
    // GnuPG compresses the signed message (compressed: one-pass signature,
    // literal, signature), and signs with the signing subkey when there is one.
    struct Case {
        const char* message;
        const char* secret;
        const char* signer;
    } cases[] = {
        {"gina_signed_to_gina.asc", "gina_secret.asc", "gina_public.asc"},
        {"rosa_signed_to_rosa.asc", "rosa_secret.asc", "rosa_public.asc"},
        {"nina_signed_to_nina.asc", "nina_secret.asc", "nina_public.asc"},
    };
    for (const auto& c : cases) {
        auto signer = fixture(c.signer);
        // Each message is encrypted to its own signer, so one key pair serves both for decrypting
        // and for checking the signature.
        auto got = decrypt_message(fixture(c.secret), "", fixture(c.message), signer);
        ASSERT_TRUE(got) << c.message << ": " << got.error().text();
        EXPECT_EQ(got->plaintext, "Hello from GnuPG\nzweite Zeile\n");
        EXPECT_EQ(got->signature_state, "verified") << c.message;
        // The expected value is the fingerprint parse_public_key gives for the whole key, even
        // where a subkey made the signature, as with Gina.
        EXPECT_EQ(got->signer_fingerprint, parse_public_key(signer)->fingerprint);

        // Alice did not sign this message. Decryption must still succeed and hand over the text,
        // with only the signature state telling that her key does not match.
        got = decrypt_message(fixture(c.secret), "", fixture(c.message), alice().public_armored);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->signature_state, "invalid");
        // With no signer key there is nothing to check against, which must be told apart from a
        // failed check: "unverified", not "invalid".
        got = decrypt_message(fixture(c.secret), "", fixture(c.message), std::nullopt);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->signature_state, "unverified");
    }
}

TEST(PgpGnupgFixtures, EncryptsToOlderKeyTypesAndSignsWithThem) {
    // Our output to the older Curve25519 ECDH and RSA subkeys, signed with the
    // older EdDSA and RSA primary keys, reads back with the same keys.
    for (auto [pub, sec] : {std::pair{"gina_public.asc", "gina_secret.asc"},
                            std::pair{"rosa_public.asc", "rosa_secret.asc"},
                            std::pair{"nina_public.asc", "nina_secret.asc"}}) {
        // The same person is recipient and signer, so one call exercises both the encryption
        // subkey and the signing key of each type.
        auto message = encrypt_and_sign("to the old key\n", {fixture(pub)}, fixture(sec), "");
        ASSERT_TRUE(message) << pub << ": " << message.error().text();
        auto got = decrypt_message(fixture(sec), "", *message, fixture(pub));
        ASSERT_TRUE(got) << got.error().text();
        // The line ending went in as LF and comes back as CRLF, unlike in the GnuPG messages
        // above, whose text keeps its LF.
        EXPECT_EQ(got->plaintext, "to the old key\r\n");
        EXPECT_EQ(got->signature_state, "verified");
    }
}

namespace {

Bytes be32(std::uint32_t v) {
    Bytes out;
    put_u32(out, v);
    return out;
}

// A primary-key binding (back-)signature over Gina's signing subkey, made by
// `by` (the subkey itself when it is genuine).
Bytes back_signature(const TransferableKey& gina, const KeyPacket& by, std::uint32_t created) {
    // Index 0 is the signing subkey. The hashed data names the primary key and this subkey whoever
    // `by` is, so a forged back-signature differs from a genuine one only in its maker.
    const auto& sub = gina.subkeys.at(0).key;
    return make_signature(by, unlock_secret(by, "").value(), kSigPrimaryBinding, kSha256,
                          {issuer_fingerprint_subpacket(by.pub), {kSubCreated, be32(created)}}, {},
                          key_hash_data(gina.primary.pub, nullptr, &sub.pub))
        .value();
}

} // namespace

TEST(PgpGnupgFixtures, SignsWithTheSigningSubkeyWhenThePrimaryMayOnlyCertify) {
    // Gina's primary key may only certify (key flags 01); her first subkey
    // signs (02, with a back-signature), her second encrypts. Each case
    // changes her key by adding newer self-signatures and says which key
    // must then sign: other implementations refuse data signatures by a
    // primary key that may not sign.
    const auto original = key_of(fixture("gina_secret.asc"), true);
    // Ten seconds after the first certification, so that signatures added by the cases count as
    // newer than it. Taking the time from the key keeps the test independent of the clock.
    const std::uint32_t later = original.users.at(0).sigs.at(0).created.value() + 10;
    const auto& primary = original.primary;
    const auto& signing = original.subkeys.at(0);
    // A new binding of the signing subkey made by the primary key. The creation time is put in
    // front here, so the cases list only what they vary.
    auto binding = [&](std::vector<Subpacket> hashed) {
        hashed.insert(hashed.begin(), {kSubCreated, be32(later)});
        return key_signature(original, original, kSigSubkeyBinding, hashed, nullptr, &signing);
    };
    // The same for the first user ID. An empty list yields a certification with a creation time
    // and no key flags, which one case below needs.
    auto certification = [&](std::vector<Subpacket> hashed) {
        hashed.insert(hashed.begin(), {kSubCreated, be32(later)});
        return key_signature(original, original, kSigCertPositive, hashed, &original.users.at(0),
                             nullptr);
    };
    const Subpacket sign_flag{kSubKeyFlags, {0x02}};
    // Made by the subkey itself over the unchanged key, so every case that wants a valid
    // back-signature can share it.
    const Subpacket genuine_back{kSubEmbeddedSignature,
                                 back_signature(original, signing.key, later)};
    enum Signer { kSubkey, kPrimary, kStubError };
    struct Case {
        const char* name;
        std::function<void(TransferableKey&)> change;
        Signer signer;
        const char* passphrase = "";
    } cases[] = {
        {"as GnuPG made it", [](TransferableKey&) {}, kSubkey},
        {"newer certification lets the primary sign",
         [&](TransferableKey& k) {
             // 0x03 is certify (01) plus sign (02), where the original certification had 01 alone.
             k.users[0].sigs.push_back(certification({{kSubKeyFlags, {0x03}}}));
         },
         kPrimary},
        {"newer certification states no key flags",
         [&](TransferableKey& k) { k.users[0].sigs.push_back(certification({})); }, kPrimary},
        {"newer direct-key signature lets the primary sign",
         [&](TransferableKey& k) {
             // The user ID's certification still says certify only; the newer direct-key signature
             // has to win over it.
             k.direct_sigs.push_back(key_signature(
                 original, original, kSigDirectKey,
                 {{kSubCreated, be32(later)}, {kSubKeyFlags, {0x03}}}, nullptr, nullptr));
         },
         kPrimary},
        {"signing subkey revoked",
         [&](TransferableKey& k) {
             k.subkeys[0].sigs.push_back(key_signature(original, original, kSigSubkeyRevocation,
                                                       {{kSubCreated, be32(later)}}, nullptr,
                                                       &signing));
         },
         kPrimary},
        {"current binding has expired",
         [&](TransferableKey& k) {
             // Key expiry counts seconds from the key's creation, so a value of 1 has long passed.
             // The sign flag and back-signature stay valid, leaving expiry as the only reason to
             // reject the subkey.
             k.subkeys[0].sigs.push_back(
                 binding({sign_flag, {kSubKeyExpiry, be32(1)}, genuine_back}));
         },
         kPrimary},
        {"current binding expires in a century",
         [&](TransferableKey& k) {
             // This is 3,153,600,000 seconds, which fits 32 unsigned bits but not a signed int,
             // hence 100u. Added to a creation time after 2006 it exceeds 32 bits, so the case
             // also catches a sum that wraps round into the past.
             k.subkeys[0].sigs.push_back(
                 binding({sign_flag, {kSubKeyExpiry, be32(100u * 365 * 86400)}, genuine_back}));
         },
         kSubkey},
        {"current binding lacks the back-signature",
         [&](TransferableKey& k) { k.subkeys[0].sigs.push_back(binding({sign_flag})); }, kPrimary},
        {"current back-signature made by the primary, not the subkey",
         [&](TransferableKey& k) {
             // The back-signature is well formed and covers the right keys, but the primary made
             // it. It must not count as the subkey's own consent.
             k.subkeys[0].sigs.push_back(binding(
                 {sign_flag, {kSubEmbeddedSignature, back_signature(original, primary, later)}}));
         },
         kPrimary},
        {"current binding no longer allows signing",
         [&](TransferableKey& k) {
             // The back-signature is genuine here, so the missing sign flag alone decides.
             k.subkeys[0].sigs.push_back(binding({{kSubKeyFlags, {0x01}}, genuine_back}));
         },
         kPrimary},
        {"signing subkey's secret is a stub",
         [](TransferableKey& k) {
             // The subkey's public half and bindings are untouched, so it remains the key that
             // should sign. The result must be an error, not a fallback to the primary.
             k.subkeys[0].key.secret_part = {254, 0, 101, 0, 'G', 'N', 'U', 1};
         },
         kStubError},
        {"both secrets under one passphrase",
         [](TransferableKey& k) {
             // Locks the primary and both subkeys, since the same passphrase must serve for
             // signing and, further down, for decrypting.
             for (KeyPacket* kp : {&k.primary, &k.subkeys[0].key, &k.subkeys[1].key})
                 kp->secret_part =
                     protect_secret(unlock_secret(*kp, "").value().view(), "pw").value();
         },
         kSubkey, "pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that changes do not pile up.
        auto key = original;
        c.change(key);
        const auto secret = armor("PGP PRIVATE KEY BLOCK", serialize_key(key, false));
        // Taken from the changed key, so the verifier sees the same added signatures on which the
        // signer's choice rests.
        const auto pub = armor_public(key);
        auto message = encrypt_and_sign("from Gina\n", {pub}, secret, c.passphrase);
        if (c.signer == kStubError) {
            ASSERT_FALSE(message);
            EXPECT_NE(message.error().text().find("stub key"), std::string::npos)
                << message.error().text();
            continue;
        }
        ASSERT_TRUE(message) << message.error().text();

        // The one-pass packet and both issuer subpackets name the signer.
        const auto& want = (c.signer == kSubkey ? signing.key : primary).pub;
        // The cases change signatures and the protection of secrets, not the key pairs, so the
        // unprotected original still opens the message. Inside are the one-pass packet, the
        // literal data and the signature.
        auto inner = open_with(original, *message, 1);
        ASSERT_EQ(inner.size(), 3u);
        ASSERT_EQ(inner[0].tag, kOnePassSignature);
        // Octets 4 to 11 hold the key ID and octet 3 the algorithm. Gina's primary and signing
        // subkey share an algorithm, so it is the key ID that tells them apart.
        EXPECT_EQ(Bytes(inner[0].body.begin() + 4, inner[0].body.begin() + 12), want.key_id());
        EXPECT_EQ(inner[0].body[3], want.algo);
        auto sig = parse_signature(inner[2].body).value();
        EXPECT_EQ(sig.issuer_fingerprint, want.fingerprint());
        EXPECT_EQ(sig.issuer_key_id, want.key_id());

        // Reading the message back with the changed key shows that verification accepts the very
        // key that signing chose.
        auto got = decrypt_message(secret, c.passphrase, *message, pub);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->signature_state, "verified");
    }

    // A signing subkey that the passphrase does not open is an error, not a
    // quiet signature by the primary key that recipients would refuse.
    auto locked = original;
    // Only the signing subkey is locked; the primary stays unprotected and could be used, which is
    // what makes a silent fallback possible.
    locked.subkeys[0].key.secret_part =
        protect_secret(unlock_secret(signing.key, "").value().view(), "pw").value();
    auto message =
        encrypt_and_sign("x", {fixture("gina_public.asc")},
                         armor("PGP PRIVATE KEY BLOCK", serialize_key(locked, false)), "wrong");
    ASSERT_FALSE(message);
    // Checks the reason too, since a failure for some other cause would also leave no message.
    EXPECT_NE(message.error().text().find("wrong passphrase"), std::string::npos)
        << message.error().text();
}
