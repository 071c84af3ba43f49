#include "crypto/aead.hpp"
#include "crypto/random.hpp"
#include "store/blob_store.hpp"
#include "test_db.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <zstd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;
namespace fs = std::filesystem;

namespace {

Bytes test_key(std::uint8_t start = 0) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = std::uint8_t(start + i);
    return key;
}

Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, ByteView data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes zstd_frame(std::string_view text) {
    Bytes out(ZSTD_compressBound(text.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

class BlobTest : public ::testing::Test {
protected:
    TempDir dir_;
    BlobStore store_ = BlobStore::create(dir_.path() / "blobs", test_key()).value();

    // A file in the store's format around chosen sealed bytes.
    Bytes file_with(ByteView plaintext, std::uint8_t version = 1) {
        Bytes file = to_bytes("ORVN1");
        file.push_back(version);
        auto sealed = crypto::aead_seal(test_key(), plaintext).value();
        file.insert(file.end(), sealed.begin(), sealed.end());
        return file;
    }
    // Writes leave no temporary anywhere: files are written without a name
    // and named when whole, or (where a file system cannot) as temporaries in
    // their own folder, removed when a write fails.
    bool no_temporaries() const {
        const fs::path temps = store_.root() / "tmp";
        return !fs::exists(temps) || fs::is_empty(temps);
    }
    std::string place(ByteView file) {
        std::string ref = BlobStore::blob_ref(1, to_bytes("placed"));
        write_bytes(store_.root() / ref, file);
        return ref;
    }
};

} // namespace

TEST_F(BlobTest, WriteReadAndDeleteOneFilePerAccountAndContent) {
    const Bytes content = to_bytes(std::string(5000, 'x') + "尾");
    auto ref = store_.write_blob(3, content);
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_TRUE(ref->starts_with("3/"));
    EXPECT_TRUE(is_valid_blob_ref(*ref));
    EXPECT_EQ(store_.write_blob(3, content).value(), *ref);
    auto other = store_.write_blob(4, content).value();
    EXPECT_NE(other, *ref);

    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(store_.root()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2u);

    fs::path path = store_.root() / *ref;
    Bytes raw = read_bytes(path);
    EXPECT_EQ(as_text(ByteView(raw).first(6)), std::string_view("ORVN1\x01", 6));
    EXPECT_LT(raw.size(), content.size()); // compressed before sealing
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(store_.read_blob(*ref).value(), content);
    EXPECT_TRUE(store_.blob_exists(*ref));
    EXPECT_TRUE(store_.delete_blob(*ref));
    EXPECT_FALSE(store_.blob_exists(*ref));
    EXPECT_FALSE(store_.delete_blob(*ref));
    auto gone = store_.read_blob(*ref);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "io: No such file or directory");
    EXPECT_TRUE(store_.blob_exists(other));
}

TEST_F(BlobTest, ContentsRoundTrip) {
    const Bytes magic_first = {0x28, 0xB5, 0x2F, 0xFD, 1, 2, 3};
    // Sizes around whole multiples of the 64 KiB the reader decompresses at
    // a time: a frame that ends exactly on one must still read back.
    const Bytes cases[] = {{},
                           magic_first,
                           to_bytes("short"),
                           Bytes(100000, 0),
                           Bytes(65535, 'a'),
                           Bytes(65536, 'b'),
                           Bytes(65537, 'c'),
                           Bytes(131072, 'd')};
    for (const auto& content : cases) {
        auto ref = store_.write_blob(1, content);
        ASSERT_TRUE(ref) << ref.error().text();
        auto read = store_.read_blob(*ref);
        ASSERT_TRUE(read) << content.size() << ": " << read.error().text();
        EXPECT_EQ(*read, content) << content.size();
    }
    // Two frames one after the other, the first ending on a chunk boundary.
    Bytes two = zstd_frame(std::string(65536, 'x'));
    Bytes second = zstd_frame("tail");
    two.insert(two.end(), second.begin(), second.end());
    auto read = store_.read_blob(place(file_with(two)));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(as_text(*read), std::string(65536, 'x') + "tail");
}

// The sync's reading threads write blobs at the same time through one store,
// each compressing with a context it keeps between blobs.
TEST_F(BlobTest, ThreadsWritingAtOnceEachReadBackTheirOwnContents) {
    constexpr int kThreads = 4;
    constexpr int kEach = 24;
    auto content_of = [](int thread, int k) {
        // Sizes from a few bytes to a few hundred KiB, so that a context is
        // reused for frames both larger and smaller than its last one.
        const std::size_t size = std::size_t(1) << (3 + (k * 5 + thread) % 16);
        Bytes content(size);
        for (std::size_t i = 0; i < size; ++i)
            content[i] = std::uint8_t((i * 31 + std::size_t(thread) * 7 + std::size_t(k)) % 251);
        return content;
    };
    std::vector<std::vector<std::string>> refs(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                auto ref = store_.write_blob(1, content_of(t, k), BlobStore::Flush::Later);
                refs[std::size_t(t)].push_back(ref ? *ref : "failed: " + ref.error().text());
            }
        });
    for (auto& writer : writers)
        writer.join();
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kEach; ++k) {
            const std::string& ref = refs[std::size_t(t)][std::size_t(k)];
            auto read = store_.read_blob(ref);
            ASSERT_TRUE(read) << ref << ": " << read.error().text();
            EXPECT_EQ(*read, content_of(t, k)) << t << " " << k;
        }
}

TEST_F(BlobTest, MalformedOrTamperedFilesAreRefused) {
    Bytes real_file = read_bytes(store_.root() / store_.write_blob(1, to_bytes("real")).value());
    Bytes flipped = real_file;
    flipped[30] ^= 0x01;
    Bytes version_two = real_file;
    version_two[5] = 2;
    Bytes bad_magic = real_file;
    bad_magic[0] = 'X';
    Bytes truncated_frame = zstd_frame("a longer text that compresses into a frame");
    truncated_frame.resize(truncated_frame.size() - 3);
    Bytes two_frames = zstd_frame("one,");
    Bytes second = zstd_frame("two");
    two_frames.insert(two_frames.end(), second.begin(), second.end());
    Bytes header_only = to_bytes("ORVN1");
    header_only.push_back(1);
    header_only.resize(46, 0);

    struct Case {
        const char* what;
        Bytes file;
        std::string want; // error text, or "=" followed by the content read
    };
    const Case cases[] = {
        {"45 bytes", Bytes(45, 'O'), "crypto: format: blob 过短"},
        {"bad magic", bad_magic, "crypto: format: blob 魔数不符"},
        {"version 2", version_two, "crypto: format: blob 版本不支持: 2"},
        {"46 bytes, wrong tag", header_only, "crypto: aead: 密文校验失败或已篡改"},
        {"one bit flipped", flipped, "crypto: aead: 密文校验失败或已篡改"},
        {"plaintext that is not zstd", file_with(to_bytes("plain text")), "=plain text"},
        {"frame cut short", file_with(truncated_frame), "io: zstd 解压失败: incomplete frame"},
        {"two frames", file_with(two_frames), "=one,two"},
    };
    for (const auto& c : cases) {
        std::string ref = place(c.file);
        auto got = store_.read_blob(ref);
        std::string seen = got ? "=" + std::string(as_text(*got)) : got.error().text();
        EXPECT_EQ(seen, c.want) << c.what;
    }

    auto other_key = BlobStore::create(store_.root(), test_key(1)).value();
    auto ref = store_.write_blob(9, to_bytes("secret")).value();
    auto wrong = other_key.read_blob(ref);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is_crypto());
    EXPECT_TRUE(wrong.error().crypto()->is_aead());
}

TEST_F(BlobTest, LegacyReferencesFindAndMoveTheirFiles) {
    const Bytes content = to_bytes("legacy body");
    // A file written under the old layout, at blobs/blobs/<ref>.
    auto staging = BlobStore::create(dir_.path() / "staging", test_key()).value();
    std::string ref = staging.write_blob(2, content).value();
    fs::path legacy_path = store_.root() / "blobs" / ref;
    write_bytes(legacy_path, read_bytes(staging.root() / ref));
    std::string legacy_ref = "blobs/" + ref;

    EXPECT_TRUE(store_.blob_exists(legacy_ref));
    EXPECT_FALSE(store_.blob_exists(ref)); // the plain form has no legacy location
    EXPECT_EQ(store_.read_blob(legacy_ref).value(), content);
    EXPECT_FALSE(fs::exists(legacy_path));
    EXPECT_TRUE(fs::exists(store_.root() / ref));
    EXPECT_EQ(store_.read_blob(legacy_ref).value(), content);
    EXPECT_TRUE(store_.delete_blob(legacy_ref));
    EXPECT_FALSE(store_.blob_exists(legacy_ref));

    // Writing the same content moves the old file instead of writing anew.
    write_bytes(legacy_path, read_bytes(staging.root() / ref));
    EXPECT_EQ(store_.write_blob(2, content).value(), ref);
    EXPECT_FALSE(fs::exists(legacy_path));
    EXPECT_EQ(store_.read_blob(ref).value(), content);
}

TEST_F(BlobTest, ReferencesOfAnyOtherFormNeverReachAFile) {
    const std::string h(64, 'a');
    // A file outside the root that a crafted reference could otherwise name.
    write_bytes(dir_.path() / "outside.zst", to_bytes("do not touch"));
    write_bytes(dir_.path() / "aa" / "aa" / (h + ".zst"), to_bytes("do not touch"));
    const std::string cases[] = {
        "",
        "../outside.zst",
        "blobs/../../outside.zst",
        "../aa/aa/" + h + ".zst",
        "1/../../aa/aa/" + h + ".zst",
        "/etc/passwd",
        "1/aa/ab/" + h + ".zst",                    // folders do not match the digest
        "1/AA/AA/" + std::string(64, 'A') + ".zst", // upper case
        "1/aa/aa/" + h + ".zst/..",
        "1/aa/aa/" + h,
        "x/aa/aa/" + h + ".zst",
        "blobs/blobs/1/aa/aa/" + h + ".zst",
    };
    for (const auto& ref : cases) {
        auto r = store_.read_blob(ref);
        ASSERT_FALSE(r) << ref;
        EXPECT_TRUE(r.error().is_config()) << ref;
        EXPECT_FALSE(store_.blob_exists(ref)) << ref;
        EXPECT_FALSE(store_.delete_blob(ref)) << ref;
    }
    EXPECT_TRUE(fs::exists(dir_.path() / "outside.zst"));
    EXPECT_TRUE(fs::exists(dir_.path() / "aa" / "aa" / (h + ".zst")));
    EXPECT_TRUE(is_valid_blob_ref("-1/aa/aa/" + h + ".zst"));
}

TEST_F(BlobTest, ReadsABlobWrittenByAnIndependentTool) {
    // Made by tests/data/blob_fixture/make_blob.py with PyNaCl and the zstd tool.
    const fs::path fixture =
        fs::path(ORVAN_SOURCE_DIR) / "core" / "store" / "tests" / "data" / "blob_fixture";
    fs::copy(fixture / "root", dir_.path() / "fixture", fs::copy_options::recursive);
    auto store = BlobStore::create(dir_.path() / "fixture", test_key()).value();
    std::string ref(as_text(read_bytes(fixture / "ref.txt")));
    ref = ref.substr(0, ref.find('\n'));
    Bytes content = read_bytes(fixture / "content.txt");
    EXPECT_EQ(BlobStore::blob_ref(7, content), ref);
    auto got = store.read_blob(ref);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, content);
}

TEST(BlobStoreCreate, RefusesAKeyOfTheWrongSize) {
    auto r = BlobStore::create("/nonexistent", Bytes(31));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_config());
}

TEST_F(BlobTest, AFailedWriteLeavesNoFileBehind) {
    // A file-size limit makes the write fail part-way, as a full disk does;
    // the partial temporary file must go, or every retry adds one more.
    Bytes content(200000);
    ASSERT_TRUE(crypto::fill_random(content));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = store_.write_blob(1, content);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is_io()) << written.error().text();
    std::string ref = BlobStore::blob_ref(1, content);
    // The blob's folder is made only when its file is put there.
    fs::path folder = (store_.root() / ref).parent_path();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(no_temporaries());
    EXPECT_FALSE(store_.blob_exists(ref));

    // Nothing left in the way of the next attempt.
    auto again = store_.write_blob(1, content);
    ASSERT_TRUE(again) << again.error().text();
    auto read = store_.read_blob(*again);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, content);
}

TEST_F(BlobTest, OpeningRemovesOnlyStaleTemporariesUnderTheRoot) {
    const std::string h(64, 'a');
    const std::string ref = store_.write_blob(1, to_bytes("kept")).value();
    const fs::path folder = (store_.root() / ref).parent_path();
    const fs::path temps = store_.root() / "tmp";
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto stale = [&](const fs::path& p) {
        write_bytes(p, to_bytes("partial"));
        fs::last_write_time(p, hour_ago);
        return p;
    };
    // Written by this version in the folder of temporaries, or by an earlier
    // one beside the blobs (a store without that folder), where opening
    // looks once.
    for (const bool earlier_layout : {false, true}) {
        SCOPED_TRACE(earlier_layout ? "temporaries beside the blobs" : "folder of temporaries");
        if (earlier_layout)
            fs::remove_all(temps);
        const fs::path at = earlier_layout ? folder : temps;
        fs::create_directories(at);
        const fs::path killed = stale(at / (h + ".0123456789abcdef.tmp"));
        const fs::path legacy = stale(store_.root() / "blobs/1/aa/aa" / (h + ".tmp"));
        // Not ours by name, or written after the open began: left alone.
        const fs::path other = stale(at / "notes.tmp");
        const fs::path short_suffix = stale(at / (h + ".0123.tmp"));
        const fs::path fresh = at / (h + ".fedcba9876543210.tmp");
        write_bytes(fresh, to_bytes("being written"));
        fs::last_write_time(fresh, fs::file_time_type::clock::now() + std::chrono::hours(1));
        // Links are never followed, into a folder or to a file.
        const fs::path outside = dir_.path() / "outside";
        const fs::path outside_temp = stale(outside / (h + ".tmp"));
        const fs::path linked_folder = store_.root() / "linked";
        if (!fs::is_symlink(linked_folder))
            fs::create_directory_symlink(outside, linked_folder);
        const fs::path link = at / (std::string(64, 'b') + ".tmp");
        fs::create_symlink(outside_temp, link);

        auto reopened = BlobStore::create(store_.root(), test_key());
        ASSERT_TRUE(reopened);
        EXPECT_FALSE(fs::exists(killed));
        // The tree beside the folder of temporaries is swept only when the
        // folder is missing.
        EXPECT_EQ(fs::exists(legacy), !earlier_layout);
        for (const fs::path& p : {other, short_suffix, fresh, outside_temp})
            EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_directory(temps));
        EXPECT_EQ(reopened->read_blob(ref).value(), to_bytes("kept"));
        for (const fs::path& p : {legacy, other, short_suffix, fresh, link})
            fs::remove(p);
    }
    // A root that does not exist yet is no error, and gets its folder of
    // temporaries: later opens then never walk the blobs written into it.
    const fs::path none = dir_.path() / "none";
    EXPECT_TRUE(BlobStore::create(none, test_key()));
    EXPECT_TRUE(fs::is_directory(none / "tmp"));
    const fs::path beside = none / "1/aa/aa" / (h + ".tmp");
    stale(beside);
    EXPECT_TRUE(BlobStore::create(none, test_key()));
    EXPECT_TRUE(fs::exists(beside));
}

TEST_F(BlobTest, AWriteLandsAfterTheWholeRootWent) {
    fs::remove_all(store_.root());
    auto ref = store_.write_blob(2, to_bytes("after the root went"));
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(store_.read_blob(*ref).value(), to_bytes("after the root went"));
    EXPECT_TRUE(no_temporaries());
}

// A blob's folders are made when a write misses them, not looked for before
// each write: one removed behind the store's back, after the store wrote
// into it, is made again (owner only) and the write lands.
TEST_F(BlobTest, AWriteRemakesTheFoldersOfItsBlobRemovedBehindTheStore) {
    const Bytes content = to_bytes("a blob whose folders go");
    const std::string ref = BlobStore::blob_ref(5, content);
    const fs::path file = store_.root() / ref;
    struct Case {
        const char* name;
        fs::path removed;
    };
    const Case cases[] = {
        {"its own folder", file.parent_path()},
        {"its first folder", file.parent_path().parent_path()},
        {"the account's folder", store_.root() / "5"},
        {"the whole root", store_.root()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(store_.write_blob(5, content).value(), ref);
        ASSERT_TRUE(fs::exists(file));
        fs::remove_all(c.removed);
        ASSERT_FALSE(fs::exists(file));
        for (auto flush : {BlobStore::Flush::Each, BlobStore::Flush::Later}) {
            auto again = store_.write_blob(5, content, flush);
            ASSERT_TRUE(again) << again.error().text();
            EXPECT_EQ(*again, ref);
            EXPECT_EQ(store_.read_blob(ref).value(), content);
            struct stat st {};
            ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            fs::remove_all(c.removed);
        }
    }
    // A file standing where the blob's folder belongs is no folder: the
    // write fails and leaves no temporary behind.
    ASSERT_TRUE(fs::create_directories(file.parent_path().parent_path()));
    write_bytes(file.parent_path(), to_bytes("not a folder"));
    auto refused = store_.write_blob(5, content);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(no_temporaries());
}

TEST_F(BlobTest, ContentBeyondTheBoundIsNeitherWrittenNorExpanded) {
    constexpr std::size_t kBound = 64 * 1024;
    auto bounded = BlobStore::create(store_.root(), test_key(), kBound).value();
    EXPECT_EQ(BlobStore::kMaxContentSize, std::size_t{1} << 30);

    const Bytes at_bound(kBound, 'z');
    auto ref = bounded.write_blob(1, at_bound);
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(bounded.read_blob(*ref).value(), at_bound);
    auto over = bounded.write_blob(1, Bytes(kBound + 1, 'z'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "config: blob 超过上限 65536 字节");

    // Small sealed files that expand beyond the bound, with the size in the
    // frame header and without it (streamed frames), and as two frames.
    const std::string expected = "io: blob 解压后超过上限 65536 字节";
    const Bytes big(kBound + 1, 0);
    Bytes declared = zstd_frame(as_text(big));
    Bytes streamed(ZSTD_compressBound(big.size()));
    {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_inBuffer in{big.data(), big.size(), 0};
        ZSTD_outBuffer out{streamed.data(), streamed.size(), 0};
        // Begun without knowing the end, as a stream is: no size in the header.
        ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue)));
        std::size_t left = 0;
        do {
            left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
            ASSERT_FALSE(ZSTD_isError(left));
        } while (left != 0);
        streamed.resize(out.pos);
        ZSTD_freeCCtx(cctx);
    }
    EXPECT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    Bytes two_frames = zstd_frame(std::string(kBound / 2 + 1, 'a'));
    Bytes second = zstd_frame(std::string(kBound / 2, 'b'));
    two_frames.insert(two_frames.end(), second.begin(), second.end());
    for (const Bytes& frame : {declared, streamed, two_frames}) {
        ASSERT_LT(frame.size(), 4096u);
        std::string placed = place(file_with(frame));
        auto r = bounded.read_blob(placed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), expected);
    }
}

TEST_F(BlobTest, WritesLeftForOneFlushAreWholeAndReadable) {
    std::vector<std::string> refs;
    for (int i = 0; i < 3; ++i) {
        auto ref =
            store_.write_blob(5, to_bytes("later " + std::to_string(i)), BlobStore::Flush::Later);
        ASSERT_TRUE(ref) << ref.error().text();
        refs.push_back(*ref);
    }
    ASSERT_TRUE(store_.flush());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(store_.read_blob(refs[std::size_t(i)]).value(),
                  to_bytes("later " + std::to_string(i)));
    auto missing = BlobStore::create(dir_.path() / "none", test_key()).value();
    fs::remove_all(dir_.path() / "none"); // opening made it
    EXPECT_FALSE(missing.flush());
}
