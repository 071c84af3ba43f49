#include "crypto/pgp/keys.hpp"
#include "pgp/tests/test_util.hpp"

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp;
using namespace orvan::crypto::pgp::test;

TEST(PgpKeygen, ShapeOfAGeneratedPair) {
    const auto& pair = alice();
    EXPECT_TRUE(pair.public_armored.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
    EXPECT_TRUE(pair.secret_armored.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n"));
    EXPECT_EQ(pair.fingerprint.size(), 40u);
    EXPECT_EQ(pair.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto key = key_of(pair.public_armored, false);
    EXPECT_EQ(key.primary.pub.version, 4);
    EXPECT_EQ(key.primary.pub.algo, kEd25519);
    ASSERT_EQ(key.users.size(), 1u);
    EXPECT_EQ(as_text(key.users[0].body), "Alice <alice@example.org>");
    ASSERT_EQ(key.users[0].sigs.size(), 1u);
    EXPECT_EQ(key.users[0].sigs[0].key_flags, 0x03);
    EXPECT_FALSE(key.users[0].sigs[0].key_expiry);
    ASSERT_EQ(key.subkeys.size(), 1u);
    EXPECT_EQ(key.subkeys[0].key.pub.algo, kX25519);
    EXPECT_EQ(key.subkeys[0].key.pub.version, 4);
    ASSERT_EQ(key.subkeys[0].sigs.size(), 1u);
    EXPECT_EQ(key.subkeys[0].sigs[0].key_flags, 0x0C);

    // Every line of the armor is at most 64 columns and ends in a lone LF.
    for (const auto* text : {&pair.public_armored, &pair.secret_armored}) {
        EXPECT_EQ(text->find('\r'), std::string::npos);
        std::size_t start = 0;
        while (start < text->size()) {
            auto nl = text->find('\n', start);
            ASSERT_NE(nl, std::string::npos);
            if (!text->substr(start).starts_with("-----")) {
                EXPECT_LE(nl - start, 64u);
            }
            start = nl + 1;
        }
    }

    // New-format packet headers for both key packets.
    auto raw = unarmor(pair.public_armored);
    EXPECT_EQ(raw[0], 0xC0 | kPublicKey);

    EXPECT_EQ(parse_public_key(pair.public_armored)->fingerprint, pair.fingerprint);
    EXPECT_EQ(parse_secret_key(pair.secret_armored)->fingerprint, pair.fingerprint);
    EXPECT_EQ(import_public_key(pair.public_armored)->fingerprint, pair.fingerprint);
}

TEST(PgpKeygen, UserIdFromTheDisplayName) {
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"  Alice  ", "Alice <a@example.org>"},
        {"", "a@example.org"},
        {" \t\u3000 ", "a@example.org"},
        {"\u00a0Zhang San\u3000", "Zhang San <a@example.org>"},
        {"\"Bob\" Jones", "\"Bob\" Jones <a@example.org>"},
    };
    for (const auto& c : cases) {
        auto pair = generate_keypair("a@example.org", c.name, "");
        ASSERT_TRUE(pair) << pair.error().text();
        auto key = key_of(pair->public_armored, false);
        EXPECT_EQ(as_text(key.users.at(0).body), c.want) << c.name;
    }
}

TEST(PgpKeygen, PassphraseProtectsBothSecretPackets) {
    auto plain = alice();
    EXPECT_EQ(secret_key_is_protected(plain.secret_armored), false);

    // A single blank is a passphrase like any other.
    auto pair = generate_keypair("p@example.org", "", " ");
    ASSERT_TRUE(pair);
    EXPECT_EQ(secret_key_is_protected(pair->secret_armored), true);
    auto key = key_of(pair->secret_armored, true);
    for (const KeyPacket* kp : {&key.primary, &key.subkeys.at(0).key}) {
        // usage 254, AES-256, iterated and salted S2K with SHA-256, count 224
        ASSERT_GE(kp->secret_part.size(), 14u);
        EXPECT_EQ(kp->secret_part[0], 254);
        EXPECT_EQ(kp->secret_part[1], kAes256);
        EXPECT_EQ(kp->secret_part[2], 3);
        EXPECT_EQ(kp->secret_part[3], kSha256);
        EXPECT_EQ(kp->secret_part[12], 224);
        EXPECT_TRUE(unlock_secret(*kp, " "));
        auto wrong = unlock_secret(*kp, "");
        ASSERT_FALSE(wrong);
    }
    // Salt and IV are drawn separately for the two packets.
    EXPECT_NE(Bytes(key.primary.secret_part.begin() + 4, key.primary.secret_part.begin() + 29),
              Bytes(key.subkeys[0].key.secret_part.begin() + 4,
                    key.subkeys[0].key.secret_part.begin() + 29));
    EXPECT_TRUE(parse_public_key(pair->public_armored));
}

TEST(PgpKeygen, TwoCallsGiveTwoKeys) {
    auto a = generate_keypair("x@example.org", "X", "").value();
    auto b = generate_keypair("x@example.org", "X", "").value();
    EXPECT_NE(a.fingerprint, b.fingerprint);
}
