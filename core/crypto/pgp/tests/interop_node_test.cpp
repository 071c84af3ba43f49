// Interoperability with an independent implementation: the "openpgp" npm
// package, run with Node from tests/node.
#include "crypto/pgp/message.hpp"
#include "pgp/tests/test_util.hpp"

#include <nlohmann/json.hpp>

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp::test;
using nlohmann::json;

namespace {

// Both the check in SetUp and the script path in ask() hang off this directory, so moving the Node
// project means changing only this line. ORVAN_SOURCE_DIR must expand to a string literal.
const std::filesystem::path kNodeDir = std::filesystem::path(ORVAN_SOURCE_DIR) / "tests" / "node";

// Each test sends JSON requests to a Node script through ask() and compares the answers with what
// the C++ functions return or expect. Messages cross in both directions: ours are decrypted by the
// peer, and the peer's by decrypt_message.
class NodePeer : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so a missing npm package is
    // reported once with its remedy instead of as a failed node run in each request.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kNodeDir / "node_modules" / "openpgp"))
            << "tests/node/node_modules is missing: run ./scripts/setup (npm ci in tests/node)";
    }

    // Writes the request to a file, passes its path to the script and parses what the script
    // prints as one JSON value. Failures are recorded with EXPECT, since ASSERT cannot be used in
    // a function that returns a value; the caller therefore carries on with whatever answer it
    // gets. Every call overwrites the same request file, so calls within a test must run one after
    // another.
    json ask(const json& request) {
        auto file = dir_.path() / "request.json";
        write_file(file, request.dump());
        auto [out, status] =
            run("node '" + (kNodeDir / "pgp_peer.mjs").string() + "' '" + file.string() + "'");
        EXPECT_EQ(status, 0) << out;
        // With exceptions turned off, output that is not JSON gives a discarded value, which the
        // next lines report together with the raw output.
        auto answer = json::parse(out, nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << out;
        // The substitute is still an object, so a caller's lookup with a default, or operator[] on
        // a missing field, yields the default or null and fails a comparison instead of throwing.
        if (answer.is_discarded())
            return json::object({{"ok", false}, {"error", out}});
        EXPECT_TRUE(answer.value("ok", false)) << answer.value("error", "");
        return answer;
    }

    // GoogleTest constructs a new fixture for every test, so request files are not shared between
    // tests.
    TempDir dir_;
};

} // namespace

TEST_F(NodePeer, ReadsOurKeys) {
    // The nested braces become a JSON object because every element is a pair that starts with a
    // string.
    auto answer = ask({{"op", "inspect"}, {"publicKey", alice().public_armored}});
    EXPECT_EQ(answer["fingerprint"], alice().fingerprint);
    EXPECT_EQ(answer["userId"], "Alice <alice@example.org>");
    // These are OpenPGP algorithm ids: 27 is Ed25519 for the signing primary key, 25 is X25519 for
    // the encryption key.
    EXPECT_EQ(answer["primaryAlgorithm"], 27);
    EXPECT_EQ(answer["encryptionAlgorithm"], 25);
    EXPECT_EQ(answer["signingIsPrimary"], true);
}

TEST_F(NodePeer, DecryptsAndVerifiesOurMessages) {
    // A protected key on the peer's side exercises our key protection too.
    auto carol = generate_keypair("carol@example.org", "Carol", "s3cret").value();
    const std::string text = "Subject: hi\n\n你好, Carol\nline two\n";
    auto message = encrypt_and_sign(text, {carol.public_armored, bob().public_armored},
                                    alice().secret_armored, "");
    ASSERT_TRUE(message) << message.error().text();

    // The peer hands text literals back with its own line ends (LF).
    const std::string want = "Subject: hi\n\n你好, Carol\nline two\n";
    auto answer = ask({{"op", "decrypt"},
                       {"secretKey", carol.secret_armored},
                       {"passphrase", "s3cret"},
                       {"message", *message},
                       {"signerKey", alice().public_armored}});
    EXPECT_EQ(answer["data"], want);
    EXPECT_EQ(answer["signatures"], 1);
    EXPECT_EQ(answer["verified"], true);
    // A version 4 fingerprint has 40 hex digits; dropping the first 24 leaves the last 16, which
    // are the 8-byte key id the peer reports.
    EXPECT_EQ(answer["signer"], alice().fingerprint.substr(24)); // a primary that may sign, signs

    // The second recipient's own key opens the same message.
    answer = ask({{"op", "decrypt"},
                  {"secretKey", bob().secret_armored},
                  {"passphrase", ""},
                  {"message", *message}});
    EXPECT_EQ(answer["data"], want);
}

TEST_F(NodePeer, VerifiesWhatAKeyWithACertifyOnlyPrimarySigns) {
    // GnuPG made Gina's key: her primary key may only certify, so a
    // signature by it would be refused; her signing subkey signs instead.
    const auto pub = fixture("gina_public.asc"), sec = fixture("gina_secret.asc");
    auto message = encrypt_and_sign("from Gina\n", {pub}, sec, "");
    ASSERT_TRUE(message) << message.error().text();
    auto answer = ask({{"op", "decrypt"},
                       {"secretKey", sec},
                       {"passphrase", ""},
                       {"message", *message},
                       {"signerKey", pub}});
    EXPECT_EQ(answer["data"], "from Gina\n");
    EXPECT_EQ(answer["verified"], true);
    // The expected id comes from the first subkey, so a signature made by the primary key would
    // fail here even if the peer accepted it.
    EXPECT_EQ(answer["signer"],
              pgp::fingerprint_text(parse_public_key(pub)->key.subkeys.at(0).key.pub).substr(24));
}

TEST_F(NodePeer, VersionSixKeys) {
    auto v6 = ask({{"op", "generate"}, {"email", "six@example.org"}, {"v6", true}});
    const std::string pub = v6.value("publicKey", ""), sec = v6.value("privateKey", "");

    auto parsed = parse_public_key(pub);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->fingerprint, v6.value("fingerprint", ""));
    // Version 6 fingerprints are SHA-256 digests: 32 bytes, hence 64 hex digits, against 40 for
    // version 4.
    EXPECT_EQ(parsed->fingerprint.size(), 64u);
    EXPECT_EQ(parse_secret_key(sec)->fingerprint, parsed->fingerprint);
    EXPECT_EQ(import_public_key(pub)->fingerprint, parsed->fingerprint);

    // It reads what we encrypt to its key and sign with it.
    auto message = encrypt_and_sign("six\n", {pub}, sec, "");
    ASSERT_TRUE(message) << message.error().text();
    auto answer = ask({{"op", "decrypt"},
                       {"secretKey", sec},
                       {"passphrase", ""},
                       {"message", *message},
                       {"signerKey", pub}});
    EXPECT_EQ(answer["data"], "six\n");
    EXPECT_EQ(answer["verified"], true);
    auto ours = decrypt_message(sec, "", *message, pub);
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(ours->signature_state, "verified");

    // We verify what it signs with that key.
    answer = ask({{"op", "encrypt"},
                  {"recipientKey", bob().public_armored},
                  {"text", "signed by six"},
                  {"signingKey", sec}});
    auto got = decrypt_message(bob().secret_armored, "", answer.value("message", ""), pub);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->plaintext, "signed by six");
    EXPECT_EQ(got->signature_state, "verified");
    // The signer is reported by full fingerprint here, not by the 16-digit key id the peer
    // returns.
    EXPECT_EQ(got->signer_fingerprint, parsed->fingerprint);

    // A second key, this time with a passphrase: "pw" has to unlock it both for signing and for
    // decrypting below.
    auto locked =
        ask({{"op", "generate"}, {"email", "six@example.org"}, {"v6", true}, {"passphrase", "pw"}});
    const std::string locked_sec = locked.value("privateKey", "");
    EXPECT_EQ(secret_key_is_protected(locked_sec), true);
    message = encrypt_and_sign("locked", {locked.value("publicKey", "")}, locked_sec, "pw");
    ASSERT_TRUE(message) << message.error().text();
    ours = decrypt_message(locked_sec, "pw", *message, locked.value("publicKey", ""));
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(ours->signature_state, "verified");
}

TEST_F(NodePeer, WeDecryptAndVerifyWhatItProduces) {
    // Compression adds a layer around the signed content, yet text, state and signer must come out
    // the same.
    for (bool compress : {false, true}) {
        auto answer = ask({{"op", "encrypt"},
                           {"recipientKey", bob().public_armored},
                           {"text", "from the peer\nsecond line"},
                           {"signingKey", alice().secret_armored},
                           {"compress", compress}});
        std::string armored = answer.value("message", "");
        auto got = decrypt_message(bob().secret_armored, "", armored, alice().public_armored);
        ASSERT_TRUE(got) << got.error().text();
        // The request had a bare LF, but the plaintext is expected with CRLF, the line end OpenPGP
        // uses for text; "peer\nsecond" comes back as "peer\r\nsecond".
        EXPECT_EQ(got->plaintext, "from the peer\r\nsecond line") << compress;
        EXPECT_EQ(got->signature_state, "verified") << compress;
        EXPECT_EQ(got->signer_fingerprint, alice().fingerprint);

        // Checking Alice's signature against Bob's key must not block decryption: the call still
        // succeeds, and only the signature state tells of the mismatch.
        got = decrypt_message(bob().secret_armored, "", armored, bob().public_armored);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->signature_state, "invalid");
    }

    // Without a signing key the state has to be "unsigned", distinct from the "invalid" of a
    // signature that does not match the given key.
    auto answer =
        ask({{"op", "encrypt"}, {"recipientKey", bob().public_armored}, {"text", "plain"}});
    auto got = decrypt_message(bob().secret_armored, "", answer.value("message", ""), std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->plaintext, "plain");
    EXPECT_EQ(got->signature_state, "unsigned");
}
