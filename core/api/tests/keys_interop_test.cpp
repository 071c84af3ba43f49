// Public keys made by other implementations (the "openpgp" npm package and
// GnuPG) imported, refused and exported again, as the key commands do it.

#include "api/core.hpp"
#include "api/keys.hpp"
#include "api/open.hpp"
#include "crypto/pgp/armor.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kNodeDir = fs::path(ORVAN_SOURCE_DIR) / "tests" / "node";

// Standard output (and error) and exit status of a shell command whose
// arguments are paths and names this test made.
std::pair<std::string, int> shell(const std::string& command) {
    // popen reads only standard output, so the added 2>&1 is what brings error text into the
    // result for failure messages.
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return {"", -1};
    char buf[4096];
    std::size_t n;
    // Read up to end of file before pclose, or a command with much output could still be writing
    // when the pipe closes.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    // A shell ended by a signal has no exit status. It gives -1, like a failed popen, and so never
    // passes for success.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Gives each test its own temporary directory holding a core's data, a gpg home and the files
// passed to commands. Import and export run in this process, while node and gpg run as child
// processes that judge the same keys from outside.
class KeysInterop : public ::testing::Test {
protected:
    void SetUp() override {
        auto templ = (fs::temp_directory_path() / "orvan-keys-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the mutable buffer of
        // templ.
        dir_ = ::mkdtemp(templ.data());
        fs::create_directory(dir_ / "gnupg");
        // gpg warns about a home that other users can read, and that text would land in the
        // captured output.
        fs::permissions(dir_ / "gnupg", fs::perms::owner_all);
        auto opened = open_ephemeral_core(dir_ / "data");
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
    }
    void TearDown() override {
        // gpg leaves an agent running for each home, so it is stopped while the home still exists.
        // "fresh" is made only by the GnuPG test.
        for (const char* home : {"gnupg", "fresh"})
            if (fs::exists(dir_ / home))
                shell("GNUPGHOME='" + (dir_ / home).string() + "' gpgconf --kill gpg-agent");
        // The core is released before the directory that holds its data is deleted. After a failed
        // SetUp the pointer is null and reset does nothing.
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Blocks the test thread until the coroutine has finished on the core's runtime, so tests read
    // as plain sequences of calls.
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }
    ApiResult<PgpImportResultDto> import(const std::string& email, const std::string& armored) {
        return run(import_key(*core_, email, armored, "manual"));
    }

    std::string write(const std::string& name, std::string_view data) {
        auto path = dir_ / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a command opens it.
        std::ofstream(path, std::ios::binary) << data;
        // The path is returned in single quotes, ready to be joined into a command for shell().
        return "'" + path.string() + "'";
    }

    json node(const json& request) {
        // The request travels in a file, so the quotes in its JSON need no escaping for the shell.
        auto [out, status] = shell("node '" + (kNodeDir / "pgp_peer.mjs").string() + "' " +
                                   write("request.json", request.dump()));
        EXPECT_EQ(status, 0) << out;
        // With false as the last argument a parse error gives a discarded value instead of an
        // exception. The caller then gets an empty object, on which value() returns its defaults.
        auto answer = json::parse(out, nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << out;
        return answer.is_discarded() ? json::object() : answer;
    }

    std::pair<std::string, int> gpg(const std::string& args, const std::string& home = "gnupg") {
        // Batch mode without a terminal makes gpg fail rather than wait for an answer nobody can
        // give.
        return shell("GNUPGHOME='" + (dir_ / home).string() + "' gpg --batch --no-tty " + args);
    }

    // An unprotected key of gpg's for `email`: a primary key of `primary`
    // (algorithm and usage) and one subkey per entry of `subkeys`.
    std::string gpg_key(const std::string& email, const std::string& primary,
                        const std::vector<std::string>& subkeys) {
        // The user ID is the bare address in angle brackets. The single quotes keep the shell from
        // reading those brackets as redirections.
        auto [made, status] =
            gpg("--passphrase '' --quick-gen-key '<" + email + ">' " + primary + " never");
        EXPECT_EQ(status, 0) << made;
        auto colons = gpg("--list-keys --with-colons " + email).first;
        // The primary key is listed before its subkeys, so the first fpr record is the primary's.
        // The newline, "fpr" and nine colons make 13 characters, and the 40 hex digits after them
        // are the fingerprint.
        auto at = colons.find("\nfpr:::::::::");
        if (at == std::string::npos) {
            ADD_FAILURE() << colons;
            return "";
        }
        auto fpr = colons.substr(at + 13, 40);
        for (const auto& usage : subkeys) {
            auto [added, added_status] =
                gpg("--passphrase '' --quick-add-key " + fpr + " " + usage + " never");
            EXPECT_EQ(added_status, 0) << added;
        }
        return gpg("--armor --export " + email).first;
    }

    fs::path dir_;
    std::shared_ptr<AppCore> core_;
};

TEST_F(KeysInterop, KeysOfTheOpenpgpPackage) {
    ASSERT_TRUE(fs::exists(kNodeDir / "node_modules" / "openpgp"))
        << "tests/node/node_modules is missing: run ./scripts/setup";
    // Each round uses its own address, so the second import does not meet the key stored by the
    // first.
    for (bool v6 : {false, true}) {
        const std::string email = v6 ? "six@example.org" : "four@example.org";
        auto made = node({{"op", "generate"}, {"email", email}, {"v6", v6}});
        const std::string pub = made.value("publicKey", "");

        // The same key is accepted below under its own address, so the address alone causes this
        // refusal.
        auto refused = import("other@example.org", pub);
        ASSERT_FALSE(refused) << v6;
        EXPECT_EQ(refused.error().text(),
                  "密钥层: pgp: 公钥校验: 密钥的用户 ID 中没有地址 other@example.org");

        // The spaces around the address must not matter: the import succeeds, and the export below
        // finds the key by the bare address.
        auto imported = import(" " + email + " ", pub);
        ASSERT_TRUE(imported) << v6 << " " << imported.error().text();
        EXPECT_EQ(imported->fingerprint, made.value("fingerprint", ""));

        // What export answers reads back in the package as the same key.
        auto exported = run(export_public_key(*core_, email));
        ASSERT_TRUE(exported) << exported.error().text();
        auto seen = node({{"op", "inspect"}, {"publicKey", exported->key_armored}});
        EXPECT_EQ(seen.value("fingerprint", ""), made.value("fingerprint", ""));
        EXPECT_EQ(seen.value("userId", ""), "<" + email + ">");
    }
    // A secret key is not a public key.
    auto made = node({{"op", "generate"}, {"email", "s@example.org"}, {"v6", false}});
    auto secret = import("s@example.org", made.value("privateKey", ""));
    ASSERT_FALSE(secret);
    // Only the prefix is compared. It shows that the refusal came from parsing, not from the later
    // user ID check.
    EXPECT_TRUE(secret.error().text().starts_with("密钥层: pgp: 公钥解析: "))
        << secret.error().text();
}

TEST_F(KeysInterop, KeysOfGnupg) {
    ASSERT_EQ(shell("command -v gpg").second, 0) << "gpg is missing: run ./scripts/setup";
    const std::string rsa = gpg_key("rsa@example.org", "rsa2048 cert,sign", {"rsa2048 encr"});
    const std::string ecc = gpg_key("ecc@example.org", "ed25519 cert,sign", {"cv25519 encr"});
    const std::string sign_only = gpg_key("sign@example.org", "ed25519 cert,sign", {});
    const std::string sign_sub = gpg_key("signsub@example.org", "ed25519 cert", {"ed25519 sign"});

    for (const auto& [email, key] : {std::pair{"rsa@example.org", rsa}, {"ecc@example.org", ecc}}) {
        auto imported = import(email, key);
        ASSERT_TRUE(imported) << email << " " << imported.error().text();
        // The export imports into a fresh gpg home as the same key.
        auto exported = run(export_public_key(*core_, email));
        ASSERT_TRUE(exported);
        // On the second pass the directory exists already and this call does nothing, so the ECC
        // key joins the RSA key there. The listing below is therefore narrowed by address.
        fs::create_directory(dir_ / "fresh");
        fs::permissions(dir_ / "fresh", fs::perms::owner_all);
        auto [out, status] = gpg("--import " + write("export.asc", exported->key_armored), "fresh");
        EXPECT_EQ(status, 0) << out;
        auto listed = gpg("--list-keys --with-colons " + std::string(email), "fresh").first;
        // gpg lists fingerprints in upper-case hex, so the imported one is raised to match. The
        // cast to unsigned char is needed because toupper is undefined for negative values.
        std::string upper = imported->fingerprint;
        for (auto& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(listed.find("fpr:::::::::" + upper), std::string::npos) << listed;
    }

    const std::string no_encryption = "密钥层: pgp: 公钥校验: 密钥无可用的加密子键（无有效的 "
                                      "RSA/ECDH/X25519 加密子键）";
    // A user id that does not match: refused, checked before storage.
    struct Case {
        const char* what;
        std::string email;
        std::string armored;
        std::string refusal; // a prefix of the error text
    };
    // The end line is put back after the cut, so the damage lies in the key data and not in a
    // missing footer.
    std::string truncated =
        ecc.substr(0, ecc.size() / 2) + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
    // A user id changed after it was signed.
    auto binary = crypto::pgp::dearmor(ecc);
    ASSERT_TRUE(binary);
    std::string bytes(binary->data.begin(), binary->data.end());
    auto at = bytes.find("ecc@example.org");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'x';
    std::string forged = crypto::pgp::armor(
        "PGP PUBLIC KEY BLOCK",
        ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::string huge = ecc;
    // Doubling stops at the first size above the limit. The text still begins with a valid key, so
    // its size is what gets it refused.
    while (huge.size() <= kMaxImportedKeyBytes)
        huge += huge;
    const std::vector<Case> cases = {
        {"sign-only primary", "sign@example.org", sign_only, no_encryption},
        {"signing subkey only", "signsub@example.org", sign_sub, no_encryption},
        {"another address", "rsa@example.net", rsa,
         "密钥层: pgp: 公钥校验: 密钥的用户 ID 中没有地址 rsa@example.net"},
        {"truncated", "ecc@example.org", truncated, "密钥层: pgp: 公钥解析: "},
        {"armoured garbage", "ecc@example.org",
         "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAECAwQFBgcICQ==\n-----END PGP PUBLIC KEY "
         "BLOCK-----\n",
         "密钥层: pgp: 公钥解析: "},
        {"plain text", "ecc@example.org", "hello", "密钥层: pgp: 公钥解析: "},
        {"forged user id", "xcc@example.org", forged, "密钥层: pgp: 公钥自签验证: "},
        {"huge", "ecc@example.org", huge, "密钥层: pgp: 公钥解析: 密钥文本过大"},
    };
    // The two keys imported above are already stored. Comparing counts around the loop shows that
    // no refused key left an entry behind.
    auto before = run(list_keys(*core_));
    ASSERT_TRUE(before);
    for (const auto& c : cases) {
        auto refused = import(c.email, c.armored);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_TRUE(refused.error().text().starts_with(c.refusal))
            << c.what << ": " << refused.error().text();
    }
    auto after = run(list_keys(*core_));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
}

} // namespace
} // namespace orvan::api
