// Files written by tests/fixtures/make_fixtures.py with PyNaCl and argon2-cffi,
// read back by our code.
#include "common/async_runtime.hpp"
#include "common/fs.hpp"
#include "common/hex.hpp"
#include "crypto/aead.hpp"
#include "crypto/portable_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace orvan;
using namespace orvan::crypto;

namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(ORVAN_SOURCE_DIR) / "core/crypto/tests/fixtures";

// Parses the manifest afresh on each call. The parser throws on missing or malformed JSON, which
// fails the calling test.
nlohmann::json expected() {
    std::ifstream in(kFixtures / "expected.json");
    return nlohmann::json::parse(in);
}

} // namespace

TEST(IndependentFixtures, SecretsFilesOpenWithTheirPasswordsWhateverTheLaneCount) {
    AsyncRuntime rt(1, 1);
    auto all = expected();
    // Without this check an empty list would skip the loop below and the test would pass having
    // compared nothing.
    ASSERT_EQ(all["files"].size(), 2u);
    for (const auto& f : all["files"]) {
        SCOPED_TRACE(f["folder"].get<std::string>());
        auto dir = kFixtures / f["folder"].get<std::string>();
        auto password = f["password"].get<std::string>();

        // The file is also parsed directly, apart from the store, so its header fields and wrapped
        // key can be compared with the manifest.
        auto file = read_secrets_file(dir / "secrets.enc");
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_EQ(file->kdf, (KdfParams{f["m_cost"], f["t_cost"], f["p_cost"]}));
        EXPECT_EQ(file->wrap_kind, WrapKind::Kek);

        auto store = open_portable_store(dir, as_bytes(password), rt.blocking_pool());
        ASSERT_TRUE(store) << store.error().text();
        // The store's own key-encryption key unwraps the data key from the separately parsed file,
        // which shows that the password derivation and the unwrapping both agree with the Python
        // side.
        auto key = unwrap_data_key(*file, (*(*store)->kek()).view());
        ASSERT_TRUE(key);
        EXPECT_EQ(hex_encode(key->view()), f["db_key"].get<std::string>());

        for (const auto& [ref, secret] : f["entries"].items()) {
            auto got = rt.block_on((*store)->get(ref));
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->text(), secret.get<std::string>());
        }
        // Our encoder writes the same bytes back.
        EXPECT_EQ(*encode_secrets_file(*file), *read_whole_file(dir / "secrets.enc"));

        // One added space makes a different password. The derivation still succeeds, so the
        // mistake shows up as a failed authentication, not as a format or kdf error.
        auto wrong = open_portable_store(dir, as_bytes(password + " "), rt.blocking_pool());
        ASSERT_FALSE(wrong);
        EXPECT_TRUE(wrong.error().is_aead());
    }
}

TEST(IndependentFixtures, SealedValueOpensUnderItsKey) {
    auto sealed = expected()["sealed"];
    auto key = hex_decode(sealed["key"].get<std::string>());
    // The key and the file are checked before they are dereferenced, so a damaged fixture stops
    // the test here.
    ASSERT_TRUE(key);
    auto bytes = read_whole_file(kFixtures / "sealed.bin");
    ASSERT_TRUE(bytes);
    auto plain = aead_open(*key, *bytes);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(as_text(*plain), sealed["plaintext"].get<std::string>());
}
