/*
 * Tests the binary secrets file at three levels: its byte layout and parser, its replacement on
 * disk, and the wrapping of the data key inside it. Most parser tests start from bytes made by the
 * encoder, then patch, extend or cut them at fixed offsets. Those offsets follow from the layout:
 * version at 6, wrap kind at 35, wrapped length at 60, and the entry count right after the wrapped
 * bytes. A change to the layout therefore means changing these numbers too.
 */
#include "crypto/secrets_file.hpp"

#include "common/hex.hpp"
#include "crypto/aead.hpp"
#include "crypto/file_io.hpp"
#include "crypto/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace orvan;
using namespace orvan::crypto;
using orvan::crypto::testing::TempDir;

namespace {

// Cheap parameters: these tests are about the file, not the derivation.
constexpr KdfParams kFast{64, 1, 1};

// The wrapped bytes are filler that would not decrypt, which is enough for parsing. The entries
// cover awkward cases: one name is a prefix of another, one value is empty, and one name is not
// ASCII.
SecretsFile sample_file() {
    SecretsFile f;
    f.kdf = {65536, 3, 1};
    for (std::size_t i = 0; i < f.salt.size(); ++i)
        f.salt[i] = static_cast<std::uint8_t>(i);
    f.wrap_kind = WrapKind::Kek;
    f.nonce.fill(0xAB);
    f.wrapped = Bytes(48, 0x5A);
    f.entries["cred:01B"] = Bytes{1, 2, 3};
    f.entries["cred:01"] = Bytes{};
    f.entries["cred:密码"] = Bytes(41, 9);
    return f;
}

Bytes encoded(const SecretsFile& f) {
    return *encode_secrets_file(f);
}

// Overwrites four bytes in little-endian order, so 0x01020304 is stored as 04 03 02 01. The buffer
// must already reach at least four bytes past the offset.
void put_u32_at(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends name length, name, value length and value, but leaves the entry count alone. The caller
// has to set the count itself, and the buffer must end where the next entry belongs.
void append_entry(Bytes& b, std::string_view name, const Bytes& value) {
    Bytes len(4);
    put_u32_at(len, 0, static_cast<std::uint32_t>(name.size()));
    b.insert(b.end(), len.begin(), len.end());
    b.insert(b.end(), name.begin(), name.end());
    put_u32_at(len, 0, static_cast<std::uint32_t>(value.size()));
    b.insert(b.end(), len.begin(), len.end());
    b.insert(b.end(), value.begin(), value.end());
}

// A header with no entries and the given wrapped length; the count sits at
// offset 64 + wrapped_len.
Bytes header_only(std::size_t wrapped_len = 0) {
    SecretsFile f;
    f.kdf = {8, 1, 1};
    f.wrapped = Bytes(wrapped_len, 7);
    return encoded(f);
}

} // namespace

TEST(SecretsFile, EncodesTheDocumentedLayout) {
    SecretsFile f;
    // Four different bytes make the byte order visible; a repeated value would look the same
    // either way round.
    f.kdf = {0x01020304, 3, 1};
    f.salt.fill(0x11);
    f.wrap_kind = WrapKind::Dpapi;
    f.nonce.fill(0x22);
    f.wrapped = {0xAA, 0xBB};
    // Inserted as b, a, ab but expected as a, ab, b, so the output must follow the names and not
    // the order of insertion.
    f.entries["b"] = {0x02};
    f.entries["a"] = {};
    f.entries["ab"] = {0x03};
    const std::string expected_hex = "4f5253454331"                     // "ORSEC1"
                                     "01"                               // version
                                     "04030201"                         // m_cost
                                     "03000000"                         // t_cost
                                     "01000000"                         // p_cost
                                     "11111111111111111111111111111111" // salt
                                     "01"                               // wrap kind
                                     "222222222222222222222222222222222222222222222222"
                                     "02000000aabb" // wrapped
                                     "03000000"     // entries, sorted by name bytes
                                     "0100000061"
                                     "00000000"
                                     "020000006162"
                                     "0100000003"
                                     "0100000062"
                                     "0100000002";
    EXPECT_EQ(hex_encode(encoded(f)), expected_hex);
}

TEST(SecretsFile, RoundTripsAndEncodesDeterministically) {
    auto f = sample_file();
    auto bytes = encoded(f);
    auto back = parse_secrets_file(bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, f);

    // The same content built in another order encodes to the same bytes.
    SecretsFile g = f;
    // Emptied and refilled in a different order, while the header fields stay equal to those of
    // the first file.
    g.entries.clear();
    g.entries["cred:密码"] = Bytes(41, 9);
    g.entries["cred:01"] = Bytes{};
    g.entries["cred:01B"] = Bytes{1, 2, 3};
    EXPECT_EQ(encoded(g), bytes);

    SecretsFile empty = f;
    empty.entries.clear();
    // 68 is the fixed part: 60 bytes up to the end of the nonce, 4 for the wrapped length and 4
    // for the entry count. The other 48 are the wrapped bytes.
    EXPECT_EQ(encoded(empty).size(), 68u + 48u);
}

TEST(SecretsFile, RefusesMalformedInput) {
    auto valid = encoded(sample_file());
    // Changes a single byte in a copy, so the cases don't affect one another.
    auto with_byte = [&](std::size_t at, std::uint8_t v) {
        Bytes b = valid;
        b[at] = v;
        return b;
    };
    // With no wrapped bytes the count sits at 64. A count this large must end in a truncation
    // error once the data runs out.
    Bytes huge_count = header_only();
    put_u32_at(huge_count, 64, 0xFFFFFFFF);
    // Offset 60 holds the wrapped length, which here claims about 4 GiB that the buffer does not
    // have.
    Bytes huge_wrapped = header_only();
    put_u32_at(huge_wrapped, 60, 0xFFFFFFFF);
    Bytes bad_name = header_only();
    put_u32_at(bad_name, 64, 1);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
    append_entry(bad_name, "cred:\xC3\x28", {});
    // The name is checked before its value is read.
    Bytes bad_name_no_value = header_only();
    put_u32_at(bad_name_no_value, 64, 1);
    // These bytes would encode U+D800, a surrogate, which UTF-8 forbids even though the bit
    // pattern looks well formed.
    const std::string_view surrogate = "\xED\xA0\x80";
    // A little-endian name length of 3. No value length follows the name, so a parser that read on
    // before checking the name would report truncation instead.
    bad_name_no_value.insert(bad_name_no_value.end(), {3, 0, 0, 0});
    bad_name_no_value.insert(bad_name_no_value.end(), surrogate.begin(), surrogate.end());

    struct Case {
        const char* label;
        Bytes input;
        const char* text;
    };
    // Five bytes are too short to hold the magic and count as truncated, while six wrong bytes are
    // a magic mismatch. The correct magic alone is truncated again, because the version byte is
    // absent.
    const Case cases[] = {
        {"empty", {}, "format: secrets.enc 截断"},
        {"five bytes", to_bytes("ORSEC"), "format: secrets.enc 截断"},
        {"magic only", to_bytes("ORSEC1"), "format: secrets.enc 截断"},
        {"other six bytes", to_bytes("ORSEC2"), "format: secrets.enc 魔数不符"},
        {"other start", to_bytes("PK\x03\x04 not ours at all"), "format: secrets.enc 魔数不符"},
        {"version 2", with_byte(6, 2), "format: secrets.enc 版本不支持: 2"},
        {"version 0", with_byte(6, 0), "format: secrets.enc 版本不支持: 0"},
        {"wrap kind 2", with_byte(35, 2), "format: 未知 wrap_kind: 2"},
        {"wrap kind 255", with_byte(35, 255), "format: 未知 wrap_kind: 255"},
        {"entry count beyond the data", huge_count, "format: secrets.enc 截断"},
        {"wrapped length beyond the data", huge_wrapped, "format: secrets.enc 截断"},
        {"name not UTF-8", bad_name, "format: cred_ref 非 UTF-8"},
        {"surrogate name, value cut", bad_name_no_value, "format: cred_ref 非 UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = parse_secrets_file(c.input);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().text(), c.text) << c.label;
    }
}

TEST(SecretsFile, EveryCutOfAValidFileIsTruncated) {
    auto valid = encoded(sample_file());
    // Starts at 7, where magic and version are whole, and stops one byte short of the full file.
    // Some cuts fall inside the non-ASCII name, so its length must be checked against the
    // remaining data before its UTF-8 is; otherwise the error text would differ.
    for (std::size_t len = 7; len < valid.size(); ++len) {
        Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len));
        auto r = parse_secrets_file(cut);
        ASSERT_FALSE(r) << len;
        ASSERT_EQ(r.error().text(), "format: secrets.enc 截断") << len;
    }
}

TEST(SecretsFile, KeepsTheLaterOfRepeatedNamesAndRefusesTrailingBytes) {
    Bytes b = header_only(3);
    // Three wrapped bytes push the count to offset 67. It counts stored records, so it is 2
    // although both share a name and only one entry remains after parsing.
    put_u32_at(b, 64 + 3, 2);
    append_entry(b, "cred:x", {1});
    append_entry(b, "cred:x", {2, 2});
    auto r = parse_secrets_file(b);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries.at("cred:x"), (Bytes{2, 2}));
    EXPECT_EQ(r->wrapped, Bytes(3, 7));

    // One stray byte after the last entry, or after a file with no entries.
    for (Bytes damaged : {b, header_only(3)}) {
        damaged.push_back(0xEE);
        auto refused = parse_secrets_file(damaged);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "format: secrets.enc 末尾有多余字节");
    }
}

TEST(SecretsFile, WritesAtomicallyThroughASibling) {
    TempDir dir;
    auto path = dir / "nested/deeper/secrets.enc";
    auto f = sample_file();
    // Neither parent folder exists yet, so the write has to create both.
    ASSERT_TRUE(write_secrets_file(f, path));
    auto back = read_secrets_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
    EXPECT_FALSE(std::filesystem::exists(dir / "nested/deeper/secrets.enc.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the file is for its owner
    // alone, as is the created folder checked below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "nested").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // When the sibling cannot be written the old file stays as it was.
    std::filesystem::create_directory(dir / "nested/deeper/secrets.enc.tmp");
    // The new content must differ from the old, or the last check could not tell an untouched file
    // from a replaced one. A folder now holds the sibling's name, so the sibling cannot be opened
    // for writing.
    auto g = f;
    g.entries.clear();
    auto failed = write_secrets_file(g, path);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_io());
    EXPECT_EQ(*read_secrets_file(path), f);
}

TEST(SecretsFile, ReadingAMissingFileIsAnIoError) {
    TempDir dir;
    auto r = read_secrets_file(dir / "secrets.enc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "io: No such file or directory");
}

TEST(SecretsFile, PortableFileWrapsTheDataKeyUnderThePassword) {
    Bytes db_key(32, 0x42);
    auto made = new_portable_secrets(db_key, as_bytes("master password"), kFast);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->file.wrap_kind, WrapKind::Kek);
    EXPECT_EQ(made->file.kdf, kFast);
    // 32 bytes of data key plus 16 that sealing adds.
    EXPECT_EQ(made->file.wrapped.size(), 48u);
    EXPECT_TRUE(made->file.entries.empty());
    EXPECT_EQ(encoded(made->file).size(), 116u);

    auto kek = derive_kek(as_bytes("master password"), made->file.salt, kFast);
    ASSERT_TRUE(kek);
    // The returned key must equal one derived again from the stored salt, since that is how a
    // later unlock obtains it.
    EXPECT_TRUE(*kek == made->kek);
    auto key = unwrap_data_key(made->file, kek->view());
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::ranges::equal(key->view(), db_key));

    auto wrong = derive_kek(as_bytes("master passworD"), made->file.salt, kFast);
    // Deriving from a wrong password yields a usable but different key, so unwrapping is the step
    // that detects it.
    auto refused = unwrap_data_key(made->file, wrong->view());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_aead());

    // Fresh salt every time.
    auto again = new_portable_secrets(db_key, as_bytes("master password"), kFast);
    EXPECT_NE(again->file.salt, made->file.salt);
}

TEST(SecretsFile, DefaultModeFileKeepsTheBlobAndCannotBeUnwrapped) {
    Bytes blob = to_bytes("sealed-for-the-user");
    auto f = new_dpapi_secrets(blob, KdfParams::creators());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->wrap_kind, WrapKind::Dpapi);
    EXPECT_EQ(f->wrapped, blob);
    EXPECT_EQ(f->kdf, KdfParams::creators());
    EXPECT_TRUE(f->entries.empty());
    // The key has a valid length, so the refusal comes from the wrap kind. The result is a format
    // error, not a failed decryption.
    auto r = unwrap_data_key(*f, Bytes(32, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "format: wrap_kind 非 Kek");
}

TEST(SecretsFile, RandomDamageIsAFormatErrorNeverAnOutOfBoundsRead) {
    auto valid = encoded(sample_file());
    std::uint32_t state = 12345; // fixed seed: the same cases every run
    auto next = [&] {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The low 8 bits
        // are dropped below because they repeat after short cycles.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // Damage starts at offset 7 to keep magic and version intact; otherwise many rounds would stop
    // at the first checks. The cut length runs from 7 up to the full size, so some rounds keep the
    // whole file.
    for (int round = 0; round < 3000; ++round) {
        Bytes b = valid;
        int changes = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < changes; ++i)
            b[7 + next() % (b.size() - 7)] = static_cast<std::uint8_t>(next());
        // A fresh buffer of exactly the cut length, so a read past its end
        // is caught by the address sanitizer.
        Bytes cut(b.begin(), b.begin() + 7 + next() % (b.size() - 6));
        auto r = parse_secrets_file(cut);
        // Success is allowed, because a change inside the salt, the nonce or a value still leaves
        // a well-formed file.
        if (!r) {
            ASSERT_TRUE(r.error().is_format()) << r.error().text();
        }
    }
}
