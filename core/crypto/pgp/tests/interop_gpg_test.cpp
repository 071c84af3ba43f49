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

    // Makes an unprotected key for `email`: a primary key of `primary` (algorithm
    // and usage, as gpg's quick commands take them) and a subkey for each of
    // `subkeys`. Returns the armored public key; empty when gpg failed.
    std::string make_key(const std::string& email, const std::string& primary,
                         const std::vector<std::string>& subkeys) {
        auto [gen, gen_status] =
            gpg("--passphrase '' --quick-gen-key '<" + email + ">' " + primary + " never");
        if (gen_status != 0) {
            ADD_FAILURE() << gen;
            return "";
        }
        auto colons = gpg("--list-keys --with-colons " + email).first;
        auto fpr_at = colons.find("\nfpr:::::::::");
        if (fpr_at == std::string::npos) {
            ADD_FAILURE() << colons;
            return "";
        }
        auto primary_fpr = colons.substr(fpr_at + 13, 40);
        for (const auto& usage : subkeys) {
            auto [add, add_status] =
                gpg("--passphrase '' --quick-add-key " + primary_fpr + " " + usage + " never");
            if (add_status != 0) {
                ADD_FAILURE() << add;
                return "";
            }
        }
        return gpg("--armor --export " + email).first;
    }

    // The secret key exported with `how` (--export-secret-keys or
    // --export-secret-subkeys).
    std::string export_secret(const std::string& email, const std::string& how) {
        return gpg("--pinentry-mode loopback --passphrase '' --armor " + how + " " + email).first;
    }

    std::string file(const std::string& name, std::string_view data) {
        auto path = home_.path() / name;
        write_file(path, data);
        return "'" + path.string() + "'";
    }

    TempDir home_;
};

std::string upper(std::string text) {
    for (auto& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Whether gpg's status output holds a VALIDSIG line for a signature by
// `signer`, a key of the certificate whose primary key is `primary`.
bool valid_signature_by(const std::string& status, const pgp::PublicKey& signer,
                        const pgp::PublicKey& primary) {
    auto at = status.find("[GNUPG:] VALIDSIG " + upper(pgp::fingerprint_text(signer)) + " ");
    if (at == std::string::npos)
        return false;
    auto line = status.substr(at, status.find('\n', at) - at);
    return line.ends_with(" " + upper(pgp::fingerprint_text(primary)));
}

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
    auto pub = make_key("gus@example.org", "ed25519 sign", {"cv25519 encr"});
    ASSERT_FALSE(pub.empty());
    auto sec = export_secret("gus@example.org", "--export-secret-keys");

    auto parsed = parse_public_key(pub);
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto listed = gpg("--list-keys --with-colons gus@example.org").first;
    EXPECT_NE(listed.find("fpr:::::::::" + upper(parsed->fingerprint) + ":"), std::string::npos)
        << listed;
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
    // Gina's primary key may only certify, so she signs with her signing
    // subkey; Rosa and Nina sign with their primary keys.
    for (const char* name : {"gina", "rosa", "nina"}) {
        SCOPED_TRACE(name);
        auto pub = fixture((std::string(name) + "_public.asc").c_str());
        auto sec = fixture((std::string(name) + "_secret.asc").c_str());
        auto parsed = parse_public_key(pub).value();
        const auto& signer =
            std::string(name) == "gina" ? parsed.key.subkeys.at(0).key.pub : parsed.key.primary.pub;
        auto [imported, import_status] = gpg("--import " + file(std::string(name) + ".asc", sec));
        ASSERT_EQ(import_status, 0) << imported;
        auto message = encrypt_and_sign(std::string("to ") + name + "\n", {pub}, sec, "");
        ASSERT_TRUE(message) << message.error().text();
        auto [out, status] = gpg("--status-fd 1 --trust-model always --decrypt " +
                                 file(std::string(name) + "_msg.asc", *message));
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("[GNUPG:] GOODSIG"), std::string::npos) << out;
        EXPECT_TRUE(valid_signature_by(out, signer, parsed.key.primary.pub)) << out;
        EXPECT_NE(out.find("[GNUPG:] GOODMDC"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("to ") + name), std::string::npos) << out;
    }
}

TEST_F(Gnupg, ItsKeysWithACertifyOnlyPrimarySignWithTheirSigningSubkey) {
    // The usual layout of a GnuPG key kept with care: a primary key that only
    // certifies, one subkey to sign, one to encrypt; often exported with the
    // primary's secret left out (a stub), which leaves nothing else to sign
    // with.
    auto pub = make_key("cora@example.org", "ed25519 cert", {"ed25519 sign", "cv25519 encr"});
    ASSERT_FALSE(pub.empty());
    auto parsed = parse_public_key(pub);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ(parsed->key.subkeys.size(), 2u);
    const auto& signing = parsed->key.subkeys[0].key.pub;

    for (const char* exported : {"--export-secret-keys", "--export-secret-subkeys"}) {
        SCOPED_TRACE(exported);
        auto sec = export_secret("cora@example.org", exported);
        auto message = encrypt_and_sign("an Cora\n", {pub}, sec, "");
        ASSERT_TRUE(message) << message.error().text();
        auto [out, status] =
            gpg("--status-fd 1 --trust-model always --decrypt " + file("to_cora.asc", *message));
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("[GNUPG:] GOODSIG " + upper(pgp::fingerprint_text(signing).substr(24))),
                  std::string::npos)
            << out;
        EXPECT_TRUE(valid_signature_by(out, signing, parsed->key.primary.pub)) << out;

        auto ours = decrypt_message(sec, "", *message, pub);
        ASSERT_TRUE(ours) << ours.error().text();
        EXPECT_EQ(ours->signature_state, "verified");
        EXPECT_EQ(ours->signer_fingerprint, parsed->fingerprint);
    }
}
