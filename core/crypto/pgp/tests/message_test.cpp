/*
 * Exercises OpenPGP message encryption and decryption at two levels: through calls that take and
 * return armored text, and packet by packet after the armor or the encryption is taken off. The
 * encryption tests look at the packet layout, the recipient subkey that was picked, or the error
 * text. The decryption tests start from freshly encrypted messages, stored fixtures or hand-built
 * packets sealed to Bob, and compare plaintext, signature state and the stage named in an error.
 * Parsed keys are shared constants that tests copy before altering. Tests that count work reset
 * the shared decryption_work() counters just before the call they measure.
 */
#include "common/time.hpp"
#include "crypto/pgp/message.hpp"
#include "crypto/pgp/session.hpp"
#include "pgp/tests/test_util.hpp"

#include <ctime>
#include <functional>
#include <zlib.h>

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp;
using namespace orvan::crypto::pgp::test;

namespace {

// The key is parsed on first use and kept in a function-local static, so the returned reference,
// and references to its subkeys, stay valid until the program ends. The flag passed to key_of
// separates the secret form (true) from the public one (false).
const TransferableKey& alice_secret() {
    static const auto key = key_of(alice().secret_armored, true);
    return key;
}
const TransferableKey& bob_secret() {
    static const auto key = key_of(bob().secret_armored, true);
    return key;
}
const TransferableKey& bob_public() {
    static const auto key = key_of(bob().public_armored, false);
    return key;
}

// Leaves the primary key and whatever else the parsed key holds, then armors it again. Tests use
// the result as a recipient that has nothing but its primary key to offer.
std::string strip_subkeys(const std::string& armored) {
    auto key = key_of(armored, false);
    key.subkeys.clear();
    return armor_public(key);
}

} // namespace

TEST(PgpEncrypt, UnsignedMessageLayout) {
    // Taken before encrypting and cut to whole seconds, so the date stored in the message cannot
    // be smaller unless the clock is set back.
    const auto before = std::uint32_t(now_unix_ms() / 1000);
    // The text mixes a bare LF with a CR LF, to show that the first is widened and the second is
    // not doubled.
    auto message =
        encrypt_and_sign("line one\nline two\r\nend", {bob().public_armored}, std::nullopt, "");
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_TRUE(message->starts_with("-----BEGIN PGP MESSAGE-----\n"));

    auto outer = packets_of(*message);
    // One session-key packet for the single recipient, then the encrypted data packet.
    ASSERT_EQ(outer.size(), 2u);
    auto pkesk = parse_pkesk(outer[0].body).value();
    EXPECT_EQ(outer[0].body[0], 3);
    EXPECT_EQ(pkesk.pub_algo, kX25519);
    // The packet must name the encryption subkey, not the primary key, because that is the ID a
    // reader looks up among its own keys.
    EXPECT_EQ(pkesk.key_id, bob_public().subkeys[0].key.pub.key_id());
    EXPECT_EQ(outer[1].tag, kSeipd);
    EXPECT_EQ(outer[1].body[0], 1);

    auto inner = open_with(bob_secret(), *message);
    ASSERT_EQ(inner.size(), 1u);
    ASSERT_EQ(inner[0].tag, kLiteral);
    // The literal body is read strictly in order: format byte, name length, name, four-byte date,
    // then the text up to the end. Reading the name length wrongly would shift everything after
    // it.
    Reader r(inner[0].body);
    EXPECT_EQ(r.u8().value(), 'u');
    EXPECT_EQ(as_text(r.take(r.u8().value()).value()), "message.txt");
    auto date = r.u32().value();
    EXPECT_GE(date, before);
    // Five seconds of slack allow for a slow run between taking the time and building the packet.
    EXPECT_LE(date, before + 5);
    EXPECT_EQ(as_text(r.rest()), "line one\r\nline two\r\nend");
}

// A lone LF, a lone CR and a CR LF pair each count as one break. In "\r\r\n" the first CR stands
// alone and the other two characters form a pair, so two breaks come out, not three. Empty text
// stays empty.
TEST(PgpEncrypt, LineBreaksBecomeCrLf) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\nb", "a\r\nb"},   {"a\r", "a\r\n"}, {"a\r\nb\rc\n", "a\r\nb\r\nc\r\n"},
        {"\n\n", "\r\n\r\n"}, {"", ""},         {"\r\r\n", "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto message = encrypt_and_sign(c.in, {bob().public_armored}, std::nullopt, "").value();
        // No sender key is passed, yet the state is "unsigned" and not "unverified": the latter is
        // kept for messages that do carry a signature.
        auto got = decrypt_message(bob().secret_armored, "", message, std::nullopt);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->plaintext, c.out);
        EXPECT_EQ(got->signature_state, "unsigned");
        EXPECT_FALSE(got->signer_fingerprint);
    }
}

TEST(PgpEncrypt, SignedMessageLayout) {
    auto message = encrypt_and_sign("signed\n", {bob().public_armored}, alice().secret_armored, "");
    ASSERT_TRUE(message) << message.error().text();
    auto inner = open_with(bob_secret(), *message);
    // The one-pass packet announces the signature ahead of the text, so a reader can hash while it
    // reads; the signature itself closes the sequence.
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_EQ(inner[0].tag, kOnePassSignature);
    EXPECT_EQ(inner[1].tag, kLiteral);
    ASSERT_EQ(inner[2].tag, kSignature);
    const auto& signer = alice_secret().primary.pub;
    // Expected one-pass body, 13 bytes: version 3, signature type, hash, key algorithm, the
    // eight-byte key ID, and a final 1 saying that no further signature is nested inside. Its
    // type, hash and key ID must agree with the signature packet checked below.
    Bytes ops{3, kSigText, kSha256, kEd25519};
    put(ops, signer.key_id());
    ops.push_back(1);
    EXPECT_EQ(inner[0].body, ops);

    auto sig = parse_signature(inner[2].body).value();
    EXPECT_EQ(sig.version, 4);
    EXPECT_EQ(sig.type, kSigText);
    EXPECT_EQ(sig.hash_algo, kSha256);
    EXPECT_EQ(sig.issuer_fingerprint, signer.fingerprint());
    EXPECT_EQ(sig.issuer_key_id, signer.key_id());
    // Hashed: issuer fingerprint, then creation time; unhashed: issuer key ID.
    EXPECT_EQ(sig.body[6], 22);
    EXPECT_EQ(sig.body[7], kSubIssuerFingerprint);
    // The first hashed subpacket starts at byte 6 with its length, 22: one byte of type, one of
    // key version and 20 of fingerprint. It ends at byte 28, so the next one starts at 29, where 5
    // covers a type byte and a four-byte time.
    EXPECT_EQ(sig.body[29], 5);
    EXPECT_EQ(sig.body[30], kSubCreated);
    // The signature covers the text with CR LF line ends, so the hash is fed "signed\r\n" although
    // the caller passed a bare LF.
    auto h = Hasher::create(kSha256).value();
    h.update("signed\r\n");
    EXPECT_TRUE(verify_signature(signer, sig, h));
}

TEST(PgpEncrypt, TwoRecipientsInOrderEachCanRead) {
    auto message =
        encrypt_and_sign("both", {alice().public_armored, bob().public_armored}, std::nullopt, "");
    ASSERT_TRUE(message);
    auto outer = packets_of(*message);
    ASSERT_EQ(outer.size(), 3u);
    // Session-key packets follow the order of the recipient list: Alice was given first, so hers
    // comes first.
    EXPECT_EQ(parse_pkesk(outer[0].body)->key_id, alice_secret().subkeys[0].key.pub.key_id());
    EXPECT_EQ(parse_pkesk(outer[1].body)->key_id, bob_secret().subkeys[0].key.pub.key_id());
    for (const auto* secret : {&alice().secret_armored, &bob().secret_armored})
        EXPECT_EQ(decrypt_message(*secret, "", *message, std::nullopt)->plaintext, "both");

    // Same text and same keys must still give a different message; equal output would mean that no
    // fresh randomness went into it.
    auto again =
        encrypt_and_sign("both", {alice().public_armored, bob().public_armored}, std::nullopt, "");
    EXPECT_NE(*again, *message);
}

TEST(PgpEncrypt, RecipientKeyChoice) {
    // An RSA key with an RSA subkey goes to the subkey.
    auto rosa = key_of(fixture("rosa_public.asc"), false);
    auto message = encrypt_and_sign("x", {fixture("rosa_public.asc")}, std::nullopt, "").value();
    EXPECT_EQ(parse_pkesk(packets_of(message)[0].body)->key_id, rosa.subkeys[0].key.pub.key_id());

    // An RSA primary key left without subkeys could encrypt by its algorithm but is still refused,
    // with an error of its own; Alice's key stripped the same way is reported as having no
    // encryption ability at all.
    const std::string rsa_only = strip_subkeys(fixture("rosa_public.asc"));
    const std::string sign_only = strip_subkeys(alice().public_armored);
    // An asterisk is not a base64 character, so the armor can no longer be decoded.
    auto damaged = bob().public_armored;
    damaged[damaged.size() / 2] = '*';
    // The number in the RSA_ONLY text is the recipient's position counted from zero: 0 when the
    // key stands alone, 1 when it follows Bob's. With a damaged key ahead of a key that cannot
    // encrypt, the parsing error of the first is the one reported.
    struct Case {
        std::vector<std::string> keys;
        std::string want;
    } cases[] = {
        {{}, "至少一个收件人公钥"},
        {{rsa_only},
         "RSA_ONLY：收件人 #0 "
         "仅有可加密主键（多收件人会话不支持混合键型，请按子键导出或单独发送）"},
        {{bob().public_armored, rsa_only},
         "RSA_ONLY：收件人 #1 "
         "仅有可加密主键（多收件人会话不支持混合键型，请按子键导出或单独发送）"},
        {{sign_only}, "密钥无加密能力（无 RSA/ECDH/X25519 加密子键）"},
        {{damaged, sign_only}, "公钥解析: "},
        {{alice().secret_armored}, "公钥解析: unexpected armor block type"},
    };
    for (const auto& c : cases) {
        auto got = encrypt_and_sign("x", c.keys, std::nullopt, "");
        ASSERT_FALSE(got) << c.want;
        EXPECT_TRUE(got.error().is_pgp());
        // Compared by prefix, because for the damaged key the table gives just the stage, not the
        // parser's own wording.
        EXPECT_TRUE(got.error().detail().starts_with(c.want)) << got.error().detail();
    }
}

TEST(PgpEncrypt, SkipsSubkeysThatMustNotBeUsed) {
    // Bob's key gains a second X25519 subkey; the first one is made unusable
    // in turn (revoked, expired, flagged for signing only) and the message
    // must go to the second.
    auto make = [](const std::function<void(TransferableKey&, Subkey&)>& spoil, bool spoil_second) {
        // Works on a copy, since bob_public() is shared with the other tests.
        auto pub = bob_public();
        // A throwaway key pair is made just to borrow its X25519 subkey.
        auto extra = generate_keypair("spare@example.org", "", "").value();
        Subkey second = key_of(extra.public_armored, false).subkeys[0];
        // The borrowed subkey is still bound to the key it came from, so its signatures are
        // replaced by a binding made with Bob's primary key. The flags 0x0C are the two encryption
        // bits, 0x04 and 0x08, together.
        second.sigs = {key_signature(bob_secret(), pub, kSigSubkeyBinding, {{kSubKeyFlags, {0x0C}}},
                                     nullptr, &second)};
        pub.subkeys.push_back(second);
        // Must come after the push_back: growing the vector can move its elements, and a reference
        // to the first subkey taken earlier would dangle.
        spoil(pub, pub.subkeys[0]);
        if (spoil_second)
            spoil(pub, pub.subkeys[1]);
        return pub;
    };
    auto revoke = [](TransferableKey& k, Subkey& s) {
        // Added next to the binding signature, which stays in place, so the subkey is refused
        // because of the revocation and not for want of a binding.
        s.sigs.push_back(key_signature(bob_secret(), k, kSigSubkeyRevocation, {}, nullptr, &s));
    };
    auto expire = [](TransferableKey& k, Subkey& s) {
        // Created in 1970 and valid for one second.
        s.key.pub = parse_public_body([&] {
                        // Bytes 1 to 4 of a public key body hold its creation time, high byte
                        // first; 0, 0, 0, 100 means 100 seconds into 1970. Parsing the changed
                        // body again, instead of patching fields, keeps the values derived from
                        // it, such as the key ID, in step.
                        Bytes body = s.key.pub.body;
                        body[1] = body[2] = body[3] = 0;
                        body[4] = 100;
                        return body;
                    }())
                        .value();
        Bytes one;
        put_u32(one, 1);
        // The old binding covered the old key body and would no longer verify, so it is replaced,
        // not added to. Lifetime counts from the key's creation: 100 plus 1 puts the end at second
        // 101 of 1970.
        s.sigs = {key_signature(bob_secret(), k, kSigSubkeyBinding,
                                {{kSubKeyFlags, {0x0C}}, {kSubKeyExpiry, one}}, nullptr, &s)};
    };
    // Flag 0x02 is signing alone. Unlike a revocation or expiry, it merely ranks a subkey lower:
    // when both carry it, the last case still expects a message, addressed to the first.
    auto sign_only = [](TransferableKey& k, Subkey& s) {
        s.sigs = {key_signature(bob_secret(), k, kSigSubkeyBinding, {{kSubKeyFlags, {0x02}}},
                                nullptr, &s)};
    };
    // Shows that a revocation has to be verified with the primary key, not accepted because of the
    // issuer it names. The expected subkey therefore stays the first, index 0.
    auto forged_revocation = [](TransferableKey& k, Subkey& s) {
        // Names Bob as its issuer, signed by Alice.
        s.sigs.push_back(key_signature(alice_secret(), k, kSigSubkeyRevocation, {}, nullptr, &s,
                                       &k.primary.pub));
    };
    struct Case {
        const char* name;
        std::function<void(TransferableKey&, Subkey&)> spoil;
        bool spoil_second;
        std::size_t want;
    } cases[] = {
        {"revoked", revoke, false, 1},
        {"expired", expire, false, 1},
        {"signing only", sign_only, false, 1},
        {"forged revocation is ignored", forged_revocation, false, 0},
        {"both flagged for signing only: the first", sign_only, true, 0},
    };
    for (const auto& c : cases) {
        // The key is built anew for each case, so one case's spoiling does not reach the next. It
        // is kept in a variable because want is an index into its subkeys.
        auto pub = make(c.spoil, c.spoil_second);
        auto message = encrypt_and_sign("x", {armor_public(pub)}, std::nullopt, "");
        ASSERT_TRUE(message) << c.name << ": " << message.error().text();
        EXPECT_EQ(parse_pkesk(packets_of(*message)[0].body)->key_id,
                  pub.subkeys[c.want].key.pub.key_id())
            << c.name;
    }
}

// Keys made by GnuPG and openpgp.js (tests/data/make_fixtures.sh) and keys of
// ours spoiled here: a revoked or expired key, or one whose every encryption
// subkey is, is refused by its address.
TEST(PgpEncrypt, RefusesRevokedAndExpiredRecipients) {
    // Refusals have three causes with distinct texts: the whole key revoked, the whole key
    // expired, or a good primary key with no encryption subkey left to use.
    const std::string revoked_key = "的公钥已吊销，不能用于加密";
    const std::string expired_key = "的公钥已过期，不能用于加密";
    const std::string no_subkey = "的加密子键均已吊销或过期，不能用于加密";
    auto spoiled_bob = [](const std::function<void(TransferableKey&)>& spoil) {
        auto pub = bob_public();
        spoil(pub);
        return armor_public(pub);
    };
    auto bob_revoked = spoiled_bob([](TransferableKey& k) {
        // A revocation of the whole key belongs with the signatures on the primary key, while the
        // subkey revocation below is stored with the subkey it applies to.
        k.direct_sigs.push_back(
            key_signature(bob_secret(), k, kSigKeyRevocation, {}, nullptr, nullptr));
    });
    auto bob_subkey_revoked = spoiled_bob([](TransferableKey& k) {
        auto& s = k.subkeys[0];
        s.sigs.push_back(key_signature(bob_secret(), k, kSigSubkeyRevocation, {}, nullptr, &s));
    });
    struct Case {
        std::string name;
        std::string key;
        std::string want;
    } cases[] = {
        {"gpg: primary revoked", fixture("gpg_rex_public.asc"), "rex@example.org " + revoked_key},
        {"node: primary revoked", fixture("node_rex_public.asc"), "rex@example.org " + revoked_key},
        {"ours: primary revoked", bob_revoked, "bob@example.org " + revoked_key},
        {"gpg: primary expired", fixture("gpg_ida_public.asc"), "ida@example.org " + expired_key},
        {"gpg: subkey revoked", fixture("gpg_sue_public.asc"), "sue@example.org " + no_subkey},
        {"node: subkey revoked", fixture("node_sue_public.asc"), "sue@example.org " + no_subkey},
        {"ours: subkey revoked", bob_subkey_revoked, "bob@example.org " + no_subkey},
        {"gpg: subkey expired", fixture("gpg_eve_public.asc"), "eve@example.org " + no_subkey},
        {"node: subkey expired", fixture("node_eve_public.asc"), "eve@example.org " + no_subkey},
    };
    for (const auto& c : cases) {
        // Importing must still work, which shows that the refusal comes from encrypting and not
        // from the parser.
        ASSERT_TRUE(parse_public_key(c.key)) << c.name << ": still imports";
        // Also behind a good recipient: one bad key stops the whole message.
        for (const auto& keys : {std::vector{c.key}, std::vector{alice().public_armored, c.key}}) {
            auto got = encrypt_and_sign("x", keys, std::nullopt, "");
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().is_pgp());
            // Compared in full, unlike the prefix checks elsewhere: the text names the recipient
            // by address and is the same whether the bad key stands first or second.
            EXPECT_EQ(got.error().detail(), "收件人 " + c.want) << c.name;
        }
    }
}

TEST(PgpEncrypt, SigningFailures) {
    // The secret key is protected with "pw". The empty passphrase fails at the signing stage, and
    // the same call with "pw" succeeds, so the passphrase is the sole difference.
    auto prot = generate_keypair("p@example.org", "", "pw").value();
    auto got = encrypt_and_sign("x", {bob().public_armored}, prot.secret_armored, "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().detail().starts_with("签名: ")) << got.error().detail();
    EXPECT_TRUE(encrypt_and_sign("x", {bob().public_armored}, prot.secret_armored, "pw"));

    // An unreadable signing key is reported under its own prefix, distinct from a readable key
    // that cannot be unlocked.
    got = encrypt_and_sign("x", {bob().public_armored}, std::string("garbage"), "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().detail().starts_with("私钥解析: ")) << got.error().detail();
}

TEST(PgpDecrypt, SignatureStates) {
    auto message =
        encrypt_and_sign("hi\n", {bob().public_armored}, alice().secret_armored, "").value();
    // One signed message, three views of it: the signer's key gives "verified", somebody else's
    // gives "invalid", and no key at all gives "unverified". The text is returned in all three;
    // the fingerprint is filled in for the verified one alone.
    struct Case {
        std::optional<std::string> sender;
        const char* state;
        std::optional<std::string> fingerprint;
    } cases[] = {
        {alice().public_armored, "verified", alice().fingerprint},
        {bob().public_armored, "invalid", std::nullopt},
        {std::nullopt, "unverified", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decrypt_message(bob().secret_armored, "", message, c.sender);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->plaintext, "hi\r\n");
        EXPECT_EQ(got->signature_state, c.state);
        EXPECT_EQ(got->signer_fingerprint, c.fingerprint);
    }
    auto damaged = alice().public_armored;
    // Cuts the armor off before its end marker. A sender key that was given but cannot be read is
    // an error, and must not quietly turn into "unverified".
    damaged.erase(damaged.find("-----END"));
    auto got = decrypt_message(bob().secret_armored, "", message, damaged);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().detail().starts_with("公钥解析: ")) << got.error().detail();
}

// A signature made while the key was good counts as not verified once the
// key, or the subkey that made it, is revoked; the same key without its
// revocation, or with a revocation someone else forged, verifies.
TEST(PgpDecrypt, SignaturesByRevokedKeysAreNotVerified) {
    auto without_revocations = [](const std::string& armored) {
        auto key = key_of(armored, false);
        // Revocations live in two places, on the primary key and on the subkeys, and both are
        // cleared so that the helper serves signers of either kind.
        std::erase_if(key.direct_sigs, [](auto& s) { return s.type == kSigKeyRevocation; });
        for (auto& sub : key.subkeys)
            std::erase_if(sub.sigs, [](auto& s) { return s.type == kSigSubkeyRevocation; });
        return armor_public(key);
    };
    struct Case {
        const char* message;
        const char* secret;
        const char* signer;
    } cases[] = {
        {"gpg_rex_signed.asc", "gpg_carl_secret.asc", "gpg_rex_public.asc"},
        {"node_rex_signed.asc", "node_carl_secret.asc", "node_rex_public.asc"},
        {"gpg_sid_signed.asc", "gpg_carl_secret.asc", "gpg_sid_public.asc"},
    };
    for (const auto& c : cases) {
        auto revoked = fixture(c.signer);
        auto good = without_revocations(revoked);
        // Guards the test itself: if nothing had been stripped, the second half would prove
        // nothing. The fixture is parsed and armored again before comparing, so mere differences
        // in armor layout do not count as a change.
        ASSERT_NE(good, armor_public(key_of(revoked, false))) << c.signer << " has a revocation";
        auto got = decrypt_message(fixture(c.secret), "", fixture(c.message), revoked);
        ASSERT_TRUE(got) << c.message << ": " << got.error().text();
        // The message still opens and its text is returned; the revocation changes just the
        // signature state and withholds the fingerprint.
        EXPECT_EQ(got->signature_state, "invalid") << c.message;
        EXPECT_FALSE(got->signer_fingerprint);
        EXPECT_NE(got->plaintext.find("Signed by"), std::string::npos) << got->plaintext;

        // Same message and same secret key, with the revocation as the one thing removed, so the
        // change to "verified" can be put down to it.
        got = decrypt_message(fixture(c.secret), "", fixture(c.message), good);
        ASSERT_TRUE(got) << c.message << ": " << got.error().text();
        EXPECT_EQ(got->signature_state, "verified") << c.message;
    }

    auto message =
        encrypt_and_sign("hi\n", {bob().public_armored}, alice().secret_armored, "").value();
    auto forged = key_of(alice().public_armored, false);
    // Names Alice as its issuer, signed by Bob.
    forged.direct_sigs.push_back(key_signature(bob_secret(), forged, kSigKeyRevocation, {}, nullptr,
                                               nullptr, &forged.primary.pub));
    auto got = decrypt_message(bob().secret_armored, "", message, armor_public(forged));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->signature_state, "verified");
}

// A key retired or superseded still vouches for what it signed before the
// revocation; not for what it signed after, and a key revoked for any other
// reason (compromised, none given) vouches for nothing it ever signed.
TEST(PgpDecrypt, SoftRevocationKeepsEarlierSignatures) {
    // Signed once, here. The cases vary the revocation on the sender's key and leave the message
    // alone.
    auto message =
        encrypt_and_sign("hi\n", {bob().public_armored}, alice().secret_armored, "").value();
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    auto at = [](std::uint32_t t) {
        Bytes b;
        put_u32(b, t);
        return b;
    };
    // Times lie an hour to either side of the signature, so a slow run cannot tip a case over.
    // Codes 1 and 3 are weighed against the signing time. Code 2, code 0 and a missing reason make
    // the signature invalid even with a revocation dated an hour ahead, so for them the date does
    // not help.
    struct Case {
        const char* name;
        std::optional<std::uint8_t> reason;
        std::uint32_t revoked_at;
        const char* state;
    } cases[] = {
        {"superseded after signing", 1, now + 3600, "verified"},
        {"retired after signing", 3, now + 3600, "verified"},
        {"superseded before signing", 1, now - 3600, "invalid"},
        {"retired before signing", 3, now - 3600, "invalid"},
        {"compromised after signing", 2, now + 3600, "invalid"},
        {"no reason code after signing", 0, now + 3600, "invalid"},
        {"no reason subpacket after signing", std::nullopt, now + 3600, "invalid"},
    };
    for (const auto& c : cases) {
        // The creation time is given explicitly to backdate or postdate the revocation. With
        // std::nullopt the reason subpacket is left out altogether, which is a different input
        // from reason code 0.
        std::vector<Subpacket> hashed{{kSubCreated, at(c.revoked_at)}};
        if (c.reason)
            hashed.push_back({kSubRevocationReason, {*c.reason}});
        // Starts from an unrevoked key on each pass; otherwise the revocations would pile up and
        // an earlier case could decide a later one.
        auto primary = key_of(alice().public_armored, false);
        primary.direct_sigs.push_back(
            key_signature(alice_secret(), primary, kSigKeyRevocation, hashed, nullptr, nullptr));
        auto got = decrypt_message(bob().secret_armored, "", message, armor_public(primary));
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->signature_state, c.state) << c.name << " (primary key)";
    }
}

TEST(PgpDecrypt, ContentShapes) {
    // Building blocks for the table: Alice's one-pass packet, the literal and her signature over
    // the same "body". Sealing hand-made sequences reaches shapes that encrypt_and_sign does not
    // produce, such as a signature ahead of the text.
    const auto& a = alice_secret();
    auto lit = packet(kLiteral, literal("body"));
    auto ops = packet(kOnePassSignature, one_pass_for(a));
    auto sig = packet(kSignature, sign_data(a, "body"));
    auto signed_seq = concat({ops, lit, sig});
    // Nested signatures close in reverse order: Alice opens, Bob opens, then Bob's signature comes
    // before Alice's. The sender key passed is Alice's, so her outer signature is the one that
    // must match. A signed message without any literal is "invalid", not "unsigned", and an
    // encrypted packet inside is not opened: it yields empty text.
    struct Case {
        const char* name;
        Bytes inner;
        const char* text;
        const char* state;
    } cases[] = {
        {"literal", concat({lit}), "body", "unsigned"},
        {"compressed literal", concat({packet(kCompressed, compressed(concat({lit})))}), "body",
         "unsigned"},
        {"one-pass signed", signed_seq, "body", "verified"},
        {"signature first", concat({sig, lit}), "body", "verified"},
        {"compressed, then signed inside", concat({packet(kCompressed, compressed(signed_seq))}),
         "body", "verified"},
        {"signed content compressed",
         concat({ops, packet(kCompressed, compressed(concat({lit}))), sig}), "body", "verified"},
        {"nested signatures",
         concat({ops, packet(kOnePassSignature, one_pass_for(bob_secret())), lit,
                 packet(kSignature, sign_data(bob_secret(), "body")), sig}),
         "body", "verified"},
        {"signed, no literal", concat({ops, sig}), "", "invalid"},
        {"text signature over CR LF",
         concat({packet(kOnePassSignature, one_pass_for(a, kSigText)),
                 packet(kLiteral, literal("a\r\nb")),
                 packet(kSignature, sign_data(a, "a\r\nb", kSigText))}),
         "a\r\nb", "verified"},
        {"signature over other data", concat({ops, lit, packet(kSignature, sign_data(a, "other"))}),
         "body", "invalid"},
        {"invalid UTF-8",
         concat({packet(kLiteral, literal("a\xff"
                                          "b\xc3"))}),
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd",
         "unsigned"},
        // One replacement per character cut short or per stray byte; a
        // surrogate's bytes are three strays.
        {"cut-short characters",
         concat({packet(kLiteral, literal("a\xe4\xb8"
                                          "b\xf0\x9f\x98 \xed\xa0\x80"))}),
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "unsigned"},
        {"nothing", {}, "", "unsigned"},
        {"encrypted inside", concat({packet(kSeipd, {1, 2, 3})}), "", "unsigned"},
    };
    for (const auto& c : cases) {
        auto got = decrypt_message(bob().secret_armored, "", seal_to(bob_public(), c.inner),
                                   alice().public_armored);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        // EF BF BD is the replacement character in UTF-8. E4 B8 lacks its third byte and F0 9F 98
        // its fourth, so each gives one replacement, while ED A0 80 gives three.
        EXPECT_EQ(got->plaintext, c.text) << c.name;
        EXPECT_EQ(got->signature_state, c.state) << c.name;
    }
}

TEST(PgpDecrypt, Failures) {
    auto message = encrypt_and_sign("x", {bob().public_armored}, std::nullopt, "").value();
    auto raw = unarmor(message);
    // Both copies are altered in binary form and armored afterwards. The flipped bit keeps all
    // lengths right, so that message parses and fails during decryption; losing 40 bytes leaves
    // the last packet shorter than its stated length, so the other fails while parsing.
    auto tampered = raw;
    tampered[tampered.size() - 30] ^= 0x01;
    auto truncated = raw;
    truncated.resize(raw.size() - 40);
    auto prot = generate_keypair("p@example.org", "", "pw").value();
    auto to_prot = encrypt_and_sign("x", {prot.public_armored}, std::nullopt, "").value();
    auto unprotected_data = packets_of(message);
    // The 40 zero bytes do not matter: the packet must be refused for its kind, which carries no
    // integrity check.
    unprotected_data[1] = packet(kSymEncrypted, Bytes(40, 0));
    auto other_version = packets_of(message);
    other_version[0].body[0] = 6;
    auto bad_crc = message;
    // The match begins at the line break, with the equals sign next, so offset 3 is the second
    // character of the checksum.
    bad_crc[bad_crc.find("\n=") + 3] ^= 1;
    // A single compressed layer is accepted, as the content shapes above show; a second one inside
    // it is refused.
    auto nested =
        concat({packet(kCompressed, compressed(concat({packet(kCompressed, compressed({}))})))});
    // Algorithm 2 is zlib, and 78 9C is a valid zlib header. The next byte, FF, announces a
    // deflate block of type 3, which does not exist, so inflating fails at the first block.
    auto corrupt = concat({packet(kCompressed, {2, 0x78, 0x9c, 0xff, 0xff, 0x00})});
    // Half a valid stream: the inflater runs out of input before the end mark, which must be
    // reported as truncation and not pass as shorter text.
    auto cut_stream = compressed(concat({packet(kLiteral, literal(std::string(300, 'z')))}));
    cut_stream.resize(cut_stream.size() / 2);
    auto cut = concat({packet(kCompressed, cut_stream)});
    // 257 MiB of zeros deflated to a few hundred kilobytes: refused while
    // inflating instead of exhausting memory.
    Bytes bomb{2};
    {
        // Zeroing the structure leaves the allocator fields null, which tells zlib to use its own.
        z_stream z{};
        EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
        // One megabyte of zeros is fed again and again, so the big input does not have to exist in
        // memory.
        Bytes zeros(1 << 20, 0), chunk(1 << 16);
        for (int i = 0; i < 257; ++i) {
            z.next_in = zeros.data();
            z.avail_in = uInt(zeros.size());
            // Pass 256 is the last of 257 and closes the stream. 257 passes of 1 MiB are one more
            // than the 256 MiB limit.
            int flush = i == 256 ? Z_FINISH : Z_NO_FLUSH;
            int rc;
            do {
                z.next_out = chunk.data();
                z.avail_out = uInt(chunk.size());
                rc = deflate(&z, flush);
                // Keeps just the filled part of the chunk: with 65,000 of 65,536 bytes still free,
                // 536 are appended.
                bomb.insert(bomb.end(), chunk.begin(), chunk.end() - z.avail_out);
            } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        }
        deflateEnd(&z);
    }
    auto bomb_message = concat({packet(kCompressed, bomb)});
    auto part = message;
    // Changes the header here and the footer next, found from the two ends of the text; 11 is the
    // length of "PGP MESSAGE". The two labels must agree, and a one-part message opens like a
    // plain one.
    part.replace(part.find("PGP MESSAGE"), 11, "PGP MESSAGE, PART 1/1");
    part.replace(part.rfind("PGP MESSAGE"), 11, "PGP MESSAGE, PART 1/1");
    EXPECT_TRUE(decrypt_message(bob().secret_armored, "", part, std::nullopt));
    auto padded = packets_of(message);
    // A padding packet after the encrypted data must be passed over, not rejected as an unexpected
    // packet.
    padded.push_back(packet(kPadding, Bytes(16, 0)));
    EXPECT_TRUE(decrypt_message(bob().secret_armored, "", armor_packets("PGP MESSAGE", padded),
                                std::nullopt));

    // The prefix tells at which stage decryption stopped: reading the own key, reading the
    // message, decrypting, or extracting the content. The detail may appear anywhere in the text;
    // an empty one matches any text, so those cases check the prefix alone.
    struct Case {
        const char* name;
        std::string secret;
        std::string passphrase;
        std::string text;
        std::string prefix;
        std::string detail;
    } cases[] = {
        {"own key unreadable", "nope", "", message, "私钥解析: ", ""},
        {"public key as message", bob().secret_armored, "", bob().public_armored,
         "密文解析: ", "unexpected armor block type"},
        {"no armor", bob().secret_armored, "", "hello", "密文解析: ", "no armor header"},
        {"bad checksum", bob().secret_armored, "", bad_crc, "密文解析: ", "checksum"},
        {"truncated", bob().secret_armored, "", armor("PGP MESSAGE", truncated),
         "密文解析: ", "truncated"},
        {"key packet inside", bob().secret_armored, "",
         armor("PGP MESSAGE", unarmor(bob().public_armored)), "密文解析: ", "unexpected packet"},
        {"other recipient", alice().secret_armored, "", message,
         "解密（密钥或口令不匹配）: ", "no session key packet"},
        {"protected key, empty passphrase", prot.secret_armored, "", to_prot,
         "解密（密钥或口令不匹配）: ", "passphrase"},
        {"session key packet of another version", bob().secret_armored, "",
         armor_packets("PGP MESSAGE", other_version),
         "解密（密钥或口令不匹配）: ", "unsupported session key packet version 6"},
        {"tampered", bob().secret_armored, "", armor("PGP MESSAGE", tampered),
         "解密（密钥或口令不匹配）: ", ""},
        {"no integrity protection", bob().secret_armored, "",
         armor_packets("PGP MESSAGE", unprotected_data),
         "解密（密钥或口令不匹配）: ", "without integrity protection"},
        {"not encrypted", bob().secret_armored, "",
         armor_packets("PGP MESSAGE", {packet(kLiteral, literal("x"))}),
         "解密（密钥或口令不匹配）: ", "not encrypted"},
        {"compressed inside compressed", bob().secret_armored, "", seal_to(bob_public(), nested),
         "内容提取: ", "compressed data inside compressed data"},
        {"corrupt compressed data", bob().secret_armored, "", seal_to(bob_public(), corrupt),
         "内容提取: ", "corrupt"},
        {"truncated compressed data", bob().secret_armored, "", seal_to(bob_public(), cut),
         "内容提取: ", "truncated"},
        {"compression bomb", bob().secret_armored, "", seal_to(bob_public(), bomb_message),
         "内容提取: ", "expands beyond 256 MiB"},
        {"bzip2", bob().secret_armored, "",
         seal_to(bob_public(), concat({packet(kCompressed, {3, 'B', 'Z'})})),
         "内容提取: ", "unsupported compression algorithm 3"},
    };
    for (const auto& c : cases) {
        auto got = decrypt_message(c.secret, c.passphrase, c.text, std::nullopt);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().is_pgp());
        EXPECT_TRUE(got.error().detail().starts_with(c.prefix))
            << c.name << ": " << got.error().detail();
        EXPECT_NE(got.error().detail().find(c.detail), std::string::npos)
            << c.name << ": " << got.error().detail();
    }
    // Counterpart to the case with the empty passphrase: the same key and message open once "pw"
    // is given.
    EXPECT_EQ(decrypt_message(prot.secret_armored, "pw", to_prot, std::nullopt)->plaintext, "x");
}

// A message may name the reader's key in any number of session-key packets.
// A protected key (the message view always tries the empty passphrase) goes
// through its string-to-key hashing once, not once per packet.
TEST(PgpDecrypt, UnlocksEachKeyOnceWhateverTheSessionKeyPackets) {
    auto prot = generate_keypair("p@example.org", "", "pw").value();
    auto message = encrypt_and_sign("x", {prot.public_armored}, std::nullopt, "").value();
    auto packets = packets_of(message);
    ASSERT_EQ(packets.size(), 2u);
    // Unlocking per packet would hash the passphrase 20,000 times (a quarter of an hour);
    // so many packets are refused before any key is unlocked.
    std::vector<Packet> many(20000, packets[0]);
    // The data packet goes last, since the session-key packets have to come before the data they
    // unlock.
    many.push_back(packets[1]);
    decryption_work() = {};
    auto got_many =
        decrypt_message(prot.secret_armored, "", armor_packets("PGP MESSAGE", many), std::nullopt);
    ASSERT_FALSE(got_many);
    EXPECT_TRUE(got_many.error().detail().starts_with("解密（密钥或口令不匹配）: "))
        << got_many.error().detail();
    // Zero shows that the packets are counted before any unlocking starts.
    EXPECT_EQ(decryption_work().unlocks, 0u);
    // As many as are accepted: still one unlock.
    std::vector<Packet> most(1000, packets[0]);
    most.push_back(packets[1]);
    decryption_work() = {};
    auto got_most =
        decrypt_message(prot.secret_armored, "", armor_packets("PGP MESSAGE", most), std::nullopt);
    ASSERT_FALSE(got_most);
    EXPECT_NE(got_most.error().detail().find("passphrase"), std::string::npos)
        << got_most.error().detail();
    EXPECT_EQ(decryption_work().unlocks, 1u);

    // The key unlocked for a damaged packet serves the next, good one.
    auto damaged = packets[0];
    // Flips a bit at the end of the wrapped session key, so this packet still names the right key
    // but yields nothing. Decryption must go on to the intact copy instead of giving up.
    damaged.body.back() ^= 1;
    auto got = decrypt_message(prot.secret_armored, "pw",
                               armor_packets("PGP MESSAGE", {damaged, packets[0], packets[1]}),
                               std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->plaintext, "x");
}

// Each session-key packet tried costs a public-key operation, milliseconds
// with RSA, and the sender chooses how many there are: only packets naming
// one of our keys and the first few anonymous ones are tried, and a message
// with more packets than any recipient list needs is refused outright.
TEST(PgpDecrypt, BoundsTheSessionKeyPacketsTried) {
    const auto secret = fixture("rosa_secret.asc"); // RSA primary key and RSA subkey
    const auto rosa_public = fixture("rosa_public.asc");
    auto sealed = packets_of(encrypt_and_sign("x", {rosa_public}, std::nullopt, "").value());
    ASSERT_EQ(sealed.size(), 2u);
    const Packet ours = sealed[0];
    const Packet data = sealed[1];
    // Bytes 1 to 8 hold the key ID, after the version byte. All zeros there mean an anonymous
    // recipient, so a reader has to try its own keys on the packet.
    Packet ours_anonymous = ours;
    std::fill_n(ours_anonymous.body.begin() + 1, 8, 0);
    // An RSA packet for anyone: every key of ours tried on it runs a
    // private-key operation and fails.
    const Packet junk = packet(kPkesk, {3, 0, 0, 0, 0, 0, 0, 0, 0, kRsa, 0, 1, 1});
    // Builds a message from runs of a count and a packet, kept in the given order, which lets the
    // table place our packet before or after the others.
    auto message = [](std::vector<std::pair<std::size_t, Packet>> runs) {
        std::vector<Packet> packets;
        for (const auto& [count, p] : runs)
            packets.insert(packets.end(), count, p);
        return armor_packets("PGP MESSAGE", packets);
    };
    // Both the RSA primary key and the RSA subkey are tried on an anonymous packet, so the first
    // 16 cost up to 32 attempts.
    const std::size_t kKeys = 2;

    // A packet naming our key costs one attempt even behind 999 anonymous ones, because the
    // anonymous ones do not use up its turn. Of 1000 anonymous packets 16 are tried and 984
    // reported as skipped. With 1000 packets naming us the first success ends the search; with
    // 1001 the message is refused though any of them would open it.
    struct Case {
        const char* name;
        std::string text;
        bool opens;
        std::size_t attempts;
        std::string detail;
    } cases[] = {
        {"a few recipients, ours last",
         encrypt_and_sign("x", {alice().public_armored, bob().public_armored, rosa_public},
                          std::nullopt, "")
             .value(),
         true, 1, ""},
        {"ours after 999 anonymous packets", message({{999, junk}, {1, ours}, {1, data}}), true, 1,
         ""},
        {"ours anonymous, first of 1000", message({{1, ours_anonymous}, {999, junk}, {1, data}}),
         true, kKeys, ""},
        {"ours anonymous after 16 others", message({{16, junk}, {1, ours_anonymous}, {1, data}}),
         false, 16 * kKeys, "anonymous session key packets after the first 16 were not tried: 1"},
        {"1000 anonymous packets", message({{1000, junk}, {1, data}}), false, 16 * kKeys,
         "were not tried: 984"},
        // Trying them all would take many minutes.
        {"100,000 anonymous packets", message({{100000, junk}, {1, data}}), false, 0,
         "too many session key packets (100000; at most 1000 are accepted)"},
        {"1001 packets naming us", message({{1001, ours}, {1, data}}), false, 0,
         "too many session key packets (1001"},
        {"1000 packets naming us", message({{1000, ours}, {1, data}}), true, 1, ""},
    };
    for (const auto& c : cases) {
        // The counters add up across calls, so they are cleared for each case.
        decryption_work() = {};
        auto got = decrypt_message(secret, "", c.text, std::nullopt);
        // Checked before the branch on c.opens, so the amount of work is held to the table for
        // successes and refusals alike.
        EXPECT_EQ(decryption_work().session_key_attempts, c.attempts) << c.name;
        EXPECT_LE(decryption_work().unlocks, kKeys) << c.name;
        if (c.opens) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(got->plaintext, "x") << c.name;
            // An opened message carries no error, so the checks on the error text below must be
            // skipped.
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().is_pgp());
        EXPECT_TRUE(got.error().detail().starts_with("解密（密钥或口令不匹配）: "))
            << c.name << ": " << got.error().detail();
        EXPECT_NE(got.error().detail().find(c.detail), std::string::npos)
            << c.name << ": " << got.error().detail();
    }
}

TEST(PgpDetect, ContainsAndExtract) {
    // A minimal block with neither a checksum nor real content: finding and cutting out a block
    // goes by its marker lines, not by decoding.
    const std::string block = "-----BEGIN PGP MESSAGE-----\n\nAAAA\n-----END PGP MESSAGE-----";
    // The header alone is enough for detection, without an end marker. Case matters, and so does
    // the full run of five dashes.
    EXPECT_TRUE(contains_pgp_message("-----BEGIN PGP MESSAGE-----"));
    EXPECT_FALSE(contains_pgp_message("-----begin pgp message-----"));
    EXPECT_FALSE(contains_pgp_message("----BEGIN PGP MESSAGE-----"));

    // The block comes back without the text and line breaks around it. In the second case 30
    // characters take in the 27 of the header, two line breaks and one "A", giving a second,
    // different block; the first must be returned, ending at its own footer. An end marker that
    // stands before the header does not close it.
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"Hello,\r\n" + block + "\r\nBye", block},
        {block + "\n" + block.substr(0, 30) + "B\n-----END PGP MESSAGE-----", block},
        {"-----BEGIN PGP MESSAGE-----\nAAAA\n", std::nullopt},
        {"-----END PGP MESSAGE-----\n-----BEGIN PGP MESSAGE-----\nAAAA", std::nullopt},
        {"no block", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_pgp_message(c.text), c.want) << c.text;
}
