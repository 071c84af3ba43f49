/*
 * Tests the AEAD functions by sealing and opening short messages in memory. Together the tests fix
 * the sealed form, a 24-byte nonce followed by ciphertext and a 16-byte tag, and the kind of error
 * each bad input gets: format for a wrong key size or too short an input, aead for a failed check
 * or an oversized message.
 */
#include "crypto/aead.hpp"

#include "common/hex.hpp"

#include "tests/support/result_checks.hpp"

#include <gtest/gtest.h>

using orvan::testing::error_of;

using namespace orvan;
using namespace orvan::crypto;

namespace {

Bytes key_of(std::uint8_t fill) {
    return Bytes(32, fill);
}

} // namespace

TEST(Aead, RoundTripsAndIsFortyBytesLonger) {
    // Covers the empty message and both sides of a 64-byte boundary.
    for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 4096u}) {
        Bytes plain(len);
        // The pattern wraps at 256 (i = 37 gives 259, stored as 3), so neighbouring bytes differ
        // and misplaced ones show.
        for (std::size_t i = 0; i < len; ++i)
            plain[i] = static_cast<std::uint8_t>(i * 7);
        auto sealed = aead_seal(key_of(1), plain);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), len + 40);
        auto opened = aead_open(key_of(1), *sealed);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(*opened, plain);
        auto secret = aead_open_secret(key_of(1), *sealed);
        ASSERT_TRUE(secret);
        EXPECT_TRUE(
            std::equal(plain.begin(), plain.end(), secret->view().begin(), secret->view().end()));
    }
}

TEST(Aead, SealsTheSamePlaintextDifferentlyEachTime) {
    auto a = aead_seal(key_of(2), as_bytes("same"));
    auto b = aead_seal(key_of(2), as_bytes("same"));
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(std::equal(a->begin(), a->begin() + 24, b->begin()));    // nonce
    EXPECT_FALSE(std::equal(a->begin() + 24, a->end(), b->begin() + 24)); // ciphertext and tag
}

TEST(Aead, RefusesShortOrAlteredDataAndWrongKeys) {
    auto sealed = aead_seal(key_of(3), as_bytes("attack at dawn"));
    ASSERT_TRUE(sealed);

    // One byte below the 40 that an empty message seals to, so the length check answers.
    auto short_input = aead_open(key_of(3), Bytes(39));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().text(), "format: aead 载荷过短");
    EXPECT_FALSE(aead_open(key_of(3), Bytes{}));

    // Exactly 40 bytes pass the length check and must fail at the tag instead.
    auto zeros = aead_open(key_of(3), Bytes(40));
    ASSERT_FALSE(zeros);
    EXPECT_TRUE(zeros.error().is_aead());

    auto wrong_key = aead_open(key_of(4), *sealed);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().text(), "aead: 密文校验失败或已篡改");

    // Every bit of nonce, ciphertext and tag is covered.
    for (std::size_t byte = 0; byte < sealed->size(); ++byte) {
        // The 14-byte message seals to 54 bytes, so this tries 432 single-bit changes.
        for (int bit = 0; bit < 8; ++bit) {
            Bytes altered = *sealed;
            altered[byte] ^= static_cast<std::uint8_t>(1u << bit);
            auto r = aead_open(key_of(3), altered);
            ASSERT_FALSE(r) << "byte " << byte << " bit " << bit;
            ASSERT_TRUE(r.error().is_aead());
        }
    }
    // Cutting the tag short is also a failed check, not a crash.
    Bytes cut(sealed->begin(), sealed->end() - 1);
    // At 53 bytes the input is still long enough to reach the tag check, hence an aead error and
    // not a format one.
    EXPECT_TRUE(error_of(aead_open(key_of(3), cut)).is_aead());
}

TEST(Aead, RefusesKeysThatAreNot32Bytes) {
    EXPECT_TRUE(error_of(aead_seal(Bytes(31), as_bytes("x"))).is_format());
    // The 40-byte input is long enough, so the format error can only be about the key.
    EXPECT_TRUE(error_of(aead_open(Bytes(33), Bytes(40))).is_format());
}

TEST(Aead, RefusesMessagesBeyondTheCipherLimitWithoutTouchingThem) {
    // The length is checked before any byte is read, so a view that only
    // claims the size is enough.
    std::uint8_t byte = 0;
    ByteView huge(&byte, static_cast<std::size_t>(kAeadMessageLimit));
    auto sealed = aead_seal(key_of(5), huge);
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().is_aead());
    // 40 bytes more than the limit, so that the message inside would be as long as the one refused
    // above.
    ByteView huge_sealed(&byte, static_cast<std::size_t>(kAeadMessageLimit + 40));
    EXPECT_TRUE(error_of(aead_open(key_of(5), huge_sealed)).is_aead());
}
