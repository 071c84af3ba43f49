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

const std::filesystem::path kNodeDir = std::filesystem::path(ORVAN_SOURCE_DIR) / "tests" / "node";

class NodePeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kNodeDir / "node_modules" / "openpgp"))
            << "tests/node/node_modules is missing: run ./scripts/setup (npm ci in tests/node)";
    }

    json ask(const json& request) {
        auto file = dir_.path() / "request.json";
        write_file(file, request.dump());
        auto [out, status] = run("node '" + (kNodeDir / "pgp_peer.mjs").string() + "' '" +
                                 file.string() + "'");
        EXPECT_EQ(status, 0) << out;
        auto answer = json::parse(out, nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << out;
        if (answer.is_discarded())
            return json::object({{"ok", false}, {"error", out}});
        EXPECT_TRUE(answer.value("ok", false)) << answer.value("error", "");
        return answer;
    }

    TempDir dir_;
};

} // namespace

TEST_F(NodePeer, ReadsOurKeys) {
    auto answer = ask({{"op", "inspect"}, {"publicKey", alice().public_armored}});
    EXPECT_EQ(answer["fingerprint"], alice().fingerprint);
    EXPECT_EQ(answer["userId"], "Alice <alice@example.org>");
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

    // The second recipient's own key opens the same message.
    answer = ask({{"op", "decrypt"},
                  {"secretKey", bob().secret_armored},
                  {"passphrase", ""},
                  {"message", *message}});
    EXPECT_EQ(answer["data"], want);
}

TEST_F(NodePeer, WeDecryptAndVerifyWhatItProduces) {
    for (bool compress : {false, true}) {
        auto answer = ask({{"op", "encrypt"},
                           {"recipientKey", bob().public_armored},
                           {"text", "from the peer\nsecond line"},
                           {"signingKey", alice().secret_armored},
                           {"compress", compress}});
        std::string armored = answer.value("message", "");
        auto got = decrypt_message(bob().secret_armored, "", armored, alice().public_armored);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->plaintext, "from the peer\r\nsecond line") << compress;
        EXPECT_EQ(got->signature_state, "verified") << compress;
        EXPECT_EQ(got->signer_fingerprint, alice().fingerprint);

        got = decrypt_message(bob().secret_armored, "", armored, bob().public_armored);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->signature_state, "invalid");
    }

    auto answer = ask({{"op", "encrypt"}, {"recipientKey", bob().public_armored}, {"text", "plain"}});
    auto got = decrypt_message(bob().secret_armored, "", answer.value("message", ""), std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->plaintext, "plain");
    EXPECT_EQ(got->signature_state, "unsigned");
}
