// Keys and messages made by GnuPG 2.2 (older key types: legacy EdDSA with
// a signing subkey and Curve25519 ECDH; RSA; NIST P-256 ECDSA with P-384
// ECDH), kept as files so that these
// checks need no gpg at run time.
#include "crypto/pgp/message.hpp"
#include "pgp/tests/test_util.hpp"

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp;
using namespace orvan::crypto::pgp::test;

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
        EXPECT_EQ(subs, c.sub_algos);

        auto secret = parse_secret_key(fixture(c.sec));
        ASSERT_TRUE(secret) << secret.error().text();
        EXPECT_EQ(secret->fingerprint, parsed->fingerprint);
        EXPECT_EQ(secret_key_is_protected(fixture(c.sec)), false);

        auto imported = import_public_key(fixture(c.pub));
        ASSERT_TRUE(imported);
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
        auto got = decrypt_message(fixture(c.secret), "", fixture(c.message), signer);
        ASSERT_TRUE(got) << c.message << ": " << got.error().text();
        EXPECT_EQ(got->plaintext, "Hello from GnuPG\nzweite Zeile\n");
        EXPECT_EQ(got->signature_state, "verified") << c.message;
        EXPECT_EQ(got->signer_fingerprint, parse_public_key(signer)->fingerprint);

        got = decrypt_message(fixture(c.secret), "", fixture(c.message), alice().public_armored);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->signature_state, "invalid");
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
        auto message = encrypt_and_sign("to the old key\n", {fixture(pub)}, fixture(sec), "");
        ASSERT_TRUE(message) << pub << ": " << message.error().text();
        auto got = decrypt_message(fixture(sec), "", *message, fixture(pub));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->plaintext, "to the old key\r\n");
        EXPECT_EQ(got->signature_state, "verified");
    }
}
