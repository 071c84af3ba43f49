/*
 * Exercises an image cache that keeps each image sealed in a file of its own under a 64-character
 * name, together with the account that loaded it. The tests call put, get and remove_account, then
 * look into the cache folder itself to see what was written, kept or deleted. The fixture supplies
 * a fresh temporary folder, and every cache it builds uses the same key unless a test passes
 * another.
 */
#include "store/image_cache.hpp"
#include "test_db.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

using namespace orvan;
using namespace orvan::store;
namespace fs = std::filesystem;

namespace {

// Key bytes count up from `start`: key_of(1) is 1 to 32 and key_of(9) is 9 to 40, so the two
// differ at every position.
Bytes key_of(std::uint8_t start) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = std::uint8_t(start + i);
    return key;
}

std::string name_of(char c) {
    return std::string(64, c);
}

// Only the eight signature bytes are real PNG; they are enough for the cache to name the type.
// `pad` sets the file size for the eviction test.
Bytes png(std::string_view tail, std::size_t pad = 0) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), pad, 'p');
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ImageCacheTest : public ::testing::Test {
protected:
    fs::path dir() const { return tmp_.path() / "img-cache"; }
    ImageCache cache(std::uint64_t max = ImageCache::kDefaultMaxTotalBytes) const {
        return ImageCache(dir(), key_of(1), max);
    }
    test::TempDir tmp_;
};

TEST_F(ImageCacheTest, StoresSealedAndServesTheTypeOfTheBytes) {
    const auto c = cache();
    const auto image = png("secret-pixels-of-a-newsletter");
    ASSERT_TRUE(c.put(name_of('a'), image, 7));
    // Nothing of the image is readable on disk.
    const auto raw = read_text(dir() / name_of('a'));
    EXPECT_TRUE(raw.starts_with("ORVIMG\x01"));
    EXPECT_EQ(raw.find("secret-pixels"), std::string::npos);
    EXPECT_EQ(raw.find("PNG"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto got = c.get(name_of('a'));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, image);
    EXPECT_EQ(got->content_type, "image/png");

    // Another key, another name, a non-image: none is served.
    EXPECT_FALSE(ImageCache(dir(), key_of(9)).get(name_of('a')));
    EXPECT_FALSE(fs::exists(dir() / name_of('a'))); // unreadable files go
    ASSERT_TRUE(c.put(name_of('b'), image, 7));
    // The sealed bytes are intact and the key is right, so the refusal shows that a file is bound
    // to the name it was stored under.
    fs::copy_file(dir() / name_of('b'), dir() / name_of('c'));
    EXPECT_FALSE(c.get(name_of('c')));
    // put accepts these bytes; the type is judged when get reads them back.
    ASSERT_TRUE(c.put(name_of('d'), as_bytes(std::string_view("<svg onload=x>")), 7));
    EXPECT_FALSE(c.get(name_of('d')));
    // "../" plus 61 letters is again 64 characters, so the length alone cannot be what refuses
    // this name.
    EXPECT_FALSE(c.get("../" + name_of('b').substr(3)));
    EXPECT_FALSE(c.put("../x", image, 7));

    // A file left in clear by anything else is never served and is removed.
    std::ofstream(dir() / name_of('e'), std::ios::binary) << "\x89PNG\r\n\x1a\nplain";
    EXPECT_FALSE(c.get(name_of('e')));
    EXPECT_FALSE(fs::exists(dir() / name_of('e')));
}

TEST_F(ImageCacheTest, EvictsTheLeastRecentlyUsedBeyondTheBound) {
    // Each file is the image plus about 130 bytes of framing.
    const auto c = cache(3 * 1200);
    // Each file takes about 9 + 1000 + 130 = 1139 bytes: three make 3417, under the bound of 3600,
    // and a fourth makes 4556, so exactly one has to go.
    for (char n : {'1', '2', '3'}) {
        ASSERT_TRUE(c.put(name_of(n), png("x", 1000), 1));
        // The pauses keep the times of use apart; files with equal times would leave the order of
        // eviction open.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(c.get(name_of('1'))); // now the most recently used
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.put(name_of('4'), png("x", 1000), 1));
    EXPECT_TRUE(fs::exists(dir() / name_of('1')));
    EXPECT_FALSE(fs::exists(dir() / name_of('2')));
    EXPECT_TRUE(fs::exists(dir() / name_of('3')));
    EXPECT_TRUE(fs::exists(dir() / name_of('4')));
}

TEST_F(ImageCacheTest, PurgeRemovesTheAccountsImagesAndThoseOfNoKnownAccount) {
    const auto c = cache();
    ASSERT_TRUE(c.put(name_of('a'), png("a"), 1));
    ASSERT_TRUE(c.put(name_of('b'), png("b"), 2));
    ASSERT_TRUE(c.put(name_of('c'), png("c"), 1));
    ASSERT_TRUE(c.put(name_of('c'), png("c"), 2)); // loaded by both
    ASSERT_TRUE(c.put(name_of('d'), png("d"), std::nullopt));
    ASSERT_TRUE(c.put(name_of('e'), png("e"), 2));
    ASSERT_TRUE(c.put(name_of('e'), png("e"), std::nullopt)); // stays unknown
    // The four are a, c (shared with account 2), d (no account) and e (once stored without one).
    // Only b is left.
    EXPECT_EQ(c.remove_account(1), 4u);
    EXPECT_FALSE(fs::exists(dir() / name_of('a')));
    EXPECT_TRUE(fs::exists(dir() / name_of('b')));
    EXPECT_FALSE(fs::exists(dir() / name_of('c')));
    EXPECT_FALSE(fs::exists(dir() / name_of('d')));
    EXPECT_FALSE(fs::exists(dir() / name_of('e')));
    EXPECT_EQ(c.remove_account(1), 0u);
    EXPECT_EQ(c.remove_account(2), 1u);
}

} // namespace
