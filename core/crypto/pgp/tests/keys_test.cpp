#include "crypto/pgp/keys.hpp"
#include "crypto/pgp/message.hpp"
#include "pgp/tests/test_util.hpp"

#include <functional>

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

// The same key with its secret material in the clear: it decrypts what was
// sent to the protected one, with no passphrase; a wrong passphrase or a
// text that is no secret key gives no key.
TEST(PgpKeygen, UnprotectedCopyOfAProtectedKey) {
    auto pair = generate_keypair("p@example.org", "", "pw").value();
    auto clear = unprotected_secret_key(pair.secret_armored, "pw");
    ASSERT_TRUE(clear) << clear.error().text();
    EXPECT_EQ(secret_key_is_protected(*clear), false);
    auto key = key_of(*clear, true);
    EXPECT_EQ(fingerprint_text(key.primary.pub), pair.fingerprint);
    EXPECT_EQ(key.subkeys.at(0).key.s2k_usage(), 0);
    auto message = encrypt_and_sign("hi\n", {pair.public_armored}, *clear, "").value();
    auto opened = decrypt_message(*clear, "", message, pair.public_armored);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->plaintext, "hi\r\n");
    EXPECT_EQ(opened->signature_state, "verified");

    EXPECT_EQ(unprotected_secret_key(alice().secret_armored, "").value(), alice().secret_armored);
    for (auto [armored, passphrase] : {std::pair{pair.secret_armored, std::string("wrong")},
                                       std::pair{pair.secret_armored, std::string()},
                                       std::pair{pair.public_armored, std::string("pw")}}) {
        auto got = unprotected_secret_key(armored, passphrase);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().detail().starts_with("私钥解析: ")) << got.error().detail();
    }
}

TEST(PgpKeygen, TwoCallsGiveTwoKeys) {
    auto a = generate_keypair("x@example.org", "X", "").value();
    auto b = generate_keypair("x@example.org", "X", "").value();
    EXPECT_NE(a.fingerprint, b.fingerprint);
}

namespace {

// The armored public key of alice with its packets changed by `edit`.
std::string edited_alice(const std::function<void(TransferableKey&)>& edit) {
    auto key = key_of(alice().public_armored, false);
    edit(key);
    return armor_public(key);
}

std::string with_body(std::string_view type, Bytes data) {
    return armor(type, data);
}

} // namespace

TEST(PgpParse, RefusedPublicKeyTexts) {
    auto raw = unarmor(alice().public_armored);
    auto truncated = raw;
    truncated.resize(raw.size() - 10);
    auto unknown_algo = packets_of(alice().public_armored);
    unknown_algo[0].body[5] = 99;
    auto bad_crc = alice().public_armored;
    bad_crc[bad_crc.find("\n=") + 2] ^= 1;
    auto bad_base64 = alice().public_armored;
    bad_base64[bad_base64.find("\n\n") + 5] = '*';
    auto no_end = alice().public_armored.substr(0, alice().public_armored.find("-----END"));
    auto bob_cert = [](TransferableKey& k) {
        k.users[0].sigs = {key_signature(key_of(bob().secret_armored, true), k, kSigCertPositive,
                                         {}, &k.users[0], nullptr)};
    };
    auto forged_cert = [](TransferableKey& k) {
        // Names Alice as its issuer, signed by Bob.
        k.users[0].sigs.push_back(key_signature(key_of(bob().secret_armored, true), k,
                                                kSigCertPositive, {}, &k.users[0], nullptr,
                                                &k.primary.pub));
    };
    auto tampered = [](TransferableKey& k) {
        auto& body = k.subkeys[0].sigs[0].body;
        body[body.size() - 5] ^= 0x40;
    };
    auto tampered_hash = [](TransferableKey& k) { k.users[0].body.push_back('!'); };

    struct Case {
        std::string name;
        std::string text;
        std::string prefix;
        std::string detail;
    } cases[] = {
        {"empty", "", "公钥解析: ", "no armor header"},
        {"prose", "just some text", "公钥解析: ", "no armor header"},
        {"secret key block", alice().secret_armored, "公钥解析: ", "unexpected armor block type"},
        {"message block", "-----BEGIN PGP MESSAGE-----\n\nAAAA\n-----END PGP MESSAGE-----\n",
         "公钥解析: ", "unexpected armor block type: PGP MESSAGE"},
        {"signature block", "-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n",
         "公钥解析: ", "unexpected armor block type"},
        {"PKCS #8", "-----BEGIN PRIVATE KEY-----\nMC4CAQA=\n-----END PRIVATE KEY-----\n",
         "公钥解析: ", "unsupported key format"},
        {"PKCS #1", "-----BEGIN RSA PRIVATE KEY-----\nMC4CAQA=\n-----END RSA PRIVATE KEY-----\n",
         "公钥解析: ", "unsupported key format"},
        {"OpenSSH",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----\n",
         "公钥解析: ", "unsupported key format"},
        {"no end line", no_end, "公钥解析: ", "end line missing"},
        {"bad checksum", bad_crc, "公钥解析: ", "checksum"},
        {"bad base64", bad_base64, "公钥解析: ", "base64"},
        {"truncated packet", with_body("PGP PUBLIC KEY BLOCK", truncated),
         "公钥解析: ", "truncated"},
        {"unknown algorithm", armor_packets("PGP PUBLIC KEY BLOCK", unknown_algo),
         "公钥解析: ", "unsupported public-key algorithm 99"},
        {"no key", with_body("PGP PUBLIC KEY BLOCK", {}), "公钥解析: ", "no key packet"},
        {"user id first", armor_packets("PGP PUBLIC KEY BLOCK", {packet(kUserId, to_bytes("x"))}),
         "公钥解析: ", "no matching key packet"},
        {"not a packet", with_body("PGP PUBLIC KEY BLOCK", {0x00, 0x01}),
         "公钥解析: ", "invalid packet header"},
        {"uid without certification", edited_alice([](auto& k) { k.users[0].sigs.clear(); }),
         "公钥自签验证: ", "user ID without a self-certification"},
        {"subkey without binding", edited_alice([](auto& k) { k.subkeys[0].sigs.clear(); }),
         "公钥自签验证: ", "subkey without a binding"},
        {"certified by another key only", edited_alice(bob_cert),
         "公钥自签验证: ", "user ID without a self-certification"},
        {"another key's certification claiming the primary", edited_alice(forged_cert),
         "公钥自签验证: ", "does not verify"},
        {"tampered binding", edited_alice(tampered), "公钥自签验证: ", "does not verify"},
        {"altered user id", edited_alice(tampered_hash), "公钥自签验证: ", "does not verify"},
    };
    for (const auto& c : cases) {
        auto got = parse_public_key(c.text);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().is_pgp()) << c.name;
        EXPECT_TRUE(got.error().detail().starts_with(c.prefix))
            << c.name << ": " << got.error().detail();
        EXPECT_NE(got.error().detail().find(c.detail), std::string::npos)
            << c.name << ": " << got.error().detail();
        EXPECT_EQ(got.error().text(), "pgp: " + got.error().detail());
        auto imported = import_public_key(c.text);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(), got.error());
    }
}

TEST(PgpParse, RefusedSecretKeyTexts) {
    for (const auto& text :
         {alice().public_armored,
          std::string("-----BEGIN PGP MESSAGE-----\n\nAAAA\n-----END PGP MESSAGE-----"),
          std::string("nothing")}) {
        auto got = parse_secret_key(text);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().detail().starts_with("私钥解析: ")) << got.error().detail();
        auto prot = secret_key_is_protected(text);
        ASSERT_FALSE(prot);
        EXPECT_EQ(prot.error(), got.error());
    }
}

TEST(PgpParse, AcceptedVariants) {
    const auto& fp = alice().fingerprint;
    // Surrounding white space, Unicode included.
    auto spaced = "\n\n  \t" + alice().public_armored + "  \n\u3000";
    EXPECT_EQ(parse_public_key(spaced)->fingerprint, fp);
    EXPECT_EQ(parse_secret_key("\n " + alice().secret_armored + "\n\n")->fingerprint, fp);

    // The generic block type, and armor header lines.
    auto generic = alice().public_armored;
    generic.replace(generic.find("PGP PUBLIC KEY BLOCK"), 20, "PGP ARMORED FILE");
    generic.replace(generic.rfind("PGP PUBLIC KEY BLOCK"), 20, "PGP ARMORED FILE");
    EXPECT_EQ(parse_public_key(generic)->fingerprint, fp);
    auto with_headers = alice().public_armored;
    with_headers.insert(with_headers.find('\n') + 1, "Comment: pasted\nVersion: Other 1.0\n");
    auto imported = import_public_key(with_headers);
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(imported->key_armored.find("Comment"), std::string::npos);
    EXPECT_EQ(imported->key_armored, alice().public_armored);

    // A block with two keys gives the first one alone.
    auto both = concat(packets_of(alice().public_armored));
    put(both, unarmor(bob().public_armored));
    auto first = import_public_key(armor("PGP PUBLIC KEY BLOCK", both));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fingerprint, fp);
    EXPECT_EQ(first->key_armored, alice().public_armored);
}

// A key from a keyserver or a web-of-trust keyring carries certifications by
// other people's keys beside its own; they are kept and not taken for broken
// self-signatures, whoever made them.
TEST(PgpParse, CertificationsByOtherKeysAreSkipped) {
    auto bob_secret = key_of(bob().secret_armored, true);
    auto certified = edited_alice([&](TransferableKey& k) {
        k.users[0].sigs.push_back(
            key_signature(bob_secret, k, kSigCertGeneric, {}, &k.users[0], nullptr));
        // One naming no issuer at all cannot be a self-signature either.
        auto fields = unlock_secret(bob_secret.primary, "").value();
        auto anonymous = make_signature(bob_secret.primary, fields, kSigCertPositive, kSha256, {},
                                        {}, key_hash_data(k.primary.pub, &k.users[0], nullptr));
        k.users[0].sigs.push_back(parse_signature(anonymous.value()).value());
    });
    auto imported = import_public_key(certified);
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(imported->fingerprint, alice().fingerprint);
    EXPECT_EQ(key_of(imported->key_armored, false).users[0].sigs.size(), 3u);

    struct Case {
        const char* key;
        const char* secret;
        const char* message;
    } cases[] = {
        {"gpg_carl_public.asc", "gpg_carl_secret.asc", "gpg_carl_signed.asc"},
        {"node_carl_public.asc", "node_carl_secret.asc", "node_carl_signed.asc"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_public_key(fixture(c.key));
        ASSERT_TRUE(parsed) << c.key << ": " << parsed.error().text();
        auto carl = key_of(fixture(c.key), false);
        ASSERT_EQ(carl.users[0].sigs.size(), 2u) << c.key;
        EXPECT_NE(issued_by(carl.users[0].sigs[0], carl.primary.pub),
                  issued_by(carl.users[0].sigs[1], carl.primary.pub))
            << c.key << ": one certification by Carl, one by Tom";

        auto got = decrypt_message(fixture(c.secret), "", fixture(c.message), fixture(c.key));
        ASSERT_TRUE(got) << c.message << ": " << got.error().text();
        EXPECT_EQ(got->signature_state, "verified") << c.message;
        EXPECT_EQ(got->signer_fingerprint, parsed->fingerprint);
        EXPECT_NE(got->plaintext.find("signed by Carl"), std::string::npos) << got->plaintext;
    }
}

TEST(PgpParse, ExpiryAndRevocationAreNotChecked) {
    auto secret = key_of(alice().secret_armored, true);
    Bytes long_ago;
    put_u32(long_ago, 1); // expired one second after creation
    auto expired = edited_alice([&](TransferableKey& k) {
        k.users[0].sigs.push_back(key_signature(secret, k, kSigCertPositive,
                                                {{kSubKeyExpiry, long_ago}}, &k.users[0], nullptr));
    });
    auto revoked = edited_alice([&](TransferableKey& k) {
        k.direct_sigs.push_back(key_signature(secret, k, kSigKeyRevocation, {}, nullptr, nullptr));
    });
    EXPECT_TRUE(parse_public_key(expired)) << parse_public_key(expired).error().text();
    EXPECT_TRUE(parse_public_key(revoked));
}

// A photo with a few certifications is read; the same photo certified
// hundreds of times (cheap to make, one copy of one signature) would have the
// check hash it hundreds of times, and is refused past the bound.
TEST(PgpParse, RefusesKeysWhoseSelfSignaturesHashTooMuch) {
    auto secret = key_of(alice().secret_armored, true);
    auto with_photo = [&](std::size_t certifications) {
        return edited_alice([&](TransferableKey& k) {
            k.users.push_back(UserPacket{kUserAttribute, Bytes(std::size_t{1} << 20, 0x01), {}});
            auto cert = key_signature(secret, k, kSigCertPositive, {}, &k.users.back(), nullptr);
            k.users.back().sigs.assign(certifications, cert);
        });
    };
    auto few = parse_public_key(with_photo(4));
    ASSERT_TRUE(few) << few.error().text();
    EXPECT_EQ(few->fingerprint, alice().fingerprint);
    auto spam = parse_public_key(with_photo(300));
    ASSERT_FALSE(spam);
    EXPECT_TRUE(spam.error().detail().starts_with("公钥自签验证: ")) << spam.error().detail();
}

TEST(PgpParse, SecretKeysAreReadWithoutChecks) {
    auto key = key_of(alice().secret_armored, true);
    key.users[0].sigs[0].body.back() ^= 1; // broken self-signature
    auto text = armor("PGP PRIVATE KEY BLOCK", serialize_key(key, false));
    EXPECT_EQ(parse_secret_key(text)->fingerprint, alice().fingerprint);

    // Only the primary key's protection counts.
    auto prot = key_of(generate_keypair("m@example.org", "", "pw")->secret_armored, true);
    auto fields = unlock_secret(prot.primary, "pw").value();
    prot.primary.secret_part = protect_secret(fields.view(), "").value();
    EXPECT_EQ(secret_key_is_protected(armor("PGP PRIVATE KEY BLOCK", serialize_key(prot, false))),
              false);
    prot = key_of(generate_keypair("m@example.org", "", "")->secret_armored, true);
    fields = unlock_secret(prot.primary, "").value();
    prot.primary.secret_part = protect_secret(fields.view(), "pw").value();
    EXPECT_EQ(secret_key_is_protected(armor("PGP PRIVATE KEY BLOCK", serialize_key(prot, false))),
              true);
}
