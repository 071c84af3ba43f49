// Interoperability with GnuPG 2.2 in a temporary home: its keys of the older
// types import, it reads our packets, and it decrypts and verifies what we
// produce for those keys.
#include "crypto/pgp/message.hpp"
#include "pgp/tests/test_util.hpp"

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp::test;

namespace {

class Gnupg : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run("command -v gpg >/dev/null").second, 0)
            << "gpg is missing: run ./scripts/setup";
    }

    // The agent that key generation started belongs to this home only.
    void TearDown() override {
        run("GNUPGHOME='" + home_.path().string() + "' gpgconf --kill gpg-agent 2>/dev/null");
    }

    // Runs gpg in the temporary home; stderr is folded into the output.
    std::pair<std::string, int> gpg(const std::string& args) {
        return run("GNUPGHOME='" + home_.path().string() + "' gpg --batch --no-tty " + args +
                   " 2>&1");
    }

    std::string file(const std::string& name, std::string_view data) {
        auto path = home_.path() / name;
        write_file(path, data);
        return "'" + path.string() + "'";
    }

    TempDir home_;
};

} // namespace

TEST_F(Gnupg, ListsOurKeysAndMessages) {
    auto pair = generate_keypair("lp@example.org", "L P", "pw").value();
    for (const auto& [name, text] :
         {std::pair{"pub.asc", pair.public_armored}, std::pair{"sec.asc", pair.secret_armored}}) {
        auto [out, status] = gpg("--list-packets " + file(name, text));
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("version 4, algo 27"), std::string::npos) << out;
        EXPECT_NE(out.find("version 4, algo 25"), std::string::npos) << out;
        EXPECT_NE(out.find("key flags: 03"), std::string::npos) << out;
        EXPECT_NE(out.find("key flags: 0C"), std::string::npos) << out;
        EXPECT_EQ(out.find("invalid"), std::string::npos) << out;
    }
    auto message =
        encrypt_and_sign("x", {pair.public_armored, alice().public_armored}, std::nullopt, "");
    ASSERT_TRUE(message);
    // gpg 2.2 cannot decrypt to X25519 keys, but it must read the packets.
    auto [out, status] = gpg("--list-packets " + file("msg.asc", *message));
    EXPECT_NE(out.find(":pubkey enc packet: version 3, algo 25"), std::string::npos) << out;
    EXPECT_NE(out.find(":encrypted data packet:"), std::string::npos) << out;
    EXPECT_NE(out.find("mdc_method: 2"), std::string::npos) << out;
    EXPECT_EQ(out.find("invalid"), std::string::npos) << out;
}

TEST_F(Gnupg, ItsKeysImportAndItReadsWhatWeMakeForThem) {
    auto [gen, gen_status] =
        gpg("--passphrase '' --quick-gen-key 'Gus <gus@example.org>' ed25519 sign never");
    ASSERT_EQ(gen_status, 0) << gen;
    auto colons = gpg("--list-keys --with-colons gus@example.org").first;
    auto fpr_at = colons.find("\nfpr:::::::::");
    ASSERT_NE(fpr_at, std::string::npos) << colons;
    auto primary_fpr = colons.substr(fpr_at + 13, 40);
    auto [add, add_status] =
        gpg("--passphrase '' --quick-add-key " + primary_fpr + " cv25519 encr never");
    ASSERT_EQ(add_status, 0) << add;
    auto pub = gpg("--armor --export gus@example.org").first;
    auto sec =
        gpg("--pinentry-mode loopback --passphrase '' --armor --export-secret-keys gus@example.org")
            .first;

    auto parsed = parse_public_key(pub);
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto listed = gpg("--list-keys --with-colons gus@example.org").first;
    std::string upper = parsed->fingerprint;
    for (auto& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(listed.find("fpr:::::::::" + upper + ":"), std::string::npos) << listed;
    ASSERT_EQ(secret_key_is_protected(sec), false);

    auto message = encrypt_and_sign("Gr\xc3\xbc\xc3\x9f"
                                    "e\nan Gus\n",
                                    {pub}, sec, "");
    ASSERT_TRUE(message) << message.error().text();
    auto [out, status] = gpg("--status-fd 1 --decrypt " + file("to_gus.asc", *message));
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[GNUPG:] GOODSIG"), std::string::npos) << out;
    EXPECT_NE(out.find("[GNUPG:] GOODMDC"), std::string::npos) << out;
    EXPECT_NE(out.find("Gr\xc3\xbc\xc3\x9f"
                       "e"),
              std::string::npos)
        << out;
}

TEST_F(Gnupg, ReadsWhatWeMakeForEachOlderKeyType) {
    // Gina's primary key may only certify (she signs with a subkey), so gpg
    // refuses a data signature made with it; the others must verify.
    for (const char* name : {"gina", "rosa", "nina"}) {
        const bool primary_signs = std::string(name) != "gina";
        auto pub = fixture((std::string(name) + "_public.asc").c_str());
        auto sec = fixture((std::string(name) + "_secret.asc").c_str());
        auto [imported, import_status] = gpg("--import " + file(std::string(name) + ".asc", sec));
        ASSERT_EQ(import_status, 0) << imported;
        auto message = encrypt_and_sign(std::string("to ") + name + "\n", {pub}, sec, "");
        ASSERT_TRUE(message) << name << ": " << message.error().text();
        auto [out, status] = gpg("--status-fd 1 --trust-model always --decrypt " +
                                 file(std::string(name) + "_msg.asc", *message));
        if (primary_signs) {
            EXPECT_EQ(status, 0) << out;
            EXPECT_NE(out.find("[GNUPG:] GOODSIG"), std::string::npos) << name << "\n" << out;
        }
        EXPECT_NE(out.find("[GNUPG:] GOODMDC"), std::string::npos) << name << "\n" << out;
        EXPECT_NE(out.find(std::string("to ") + name), std::string::npos) << out;
    }
}
