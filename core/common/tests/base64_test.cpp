/*
 * Checks the base64 and hex codecs in both directions. Plain text goes through the base64 encoder,
 * is compared with the expected text, and comes back through the decoder, which must also name the
 * reason for each refusal. The decoders return either a value or an error, so the base64 tables
 * assert which one is held before using it.
 */
#include "common/base64.hpp"
#include "common/hex.hpp"

#include <gtest/gtest.h>

using namespace orvan;

TEST(Base64, RoundTripsRfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
        auto decoded = base64_decode(c.encoded);
        ASSERT_TRUE(decoded.has_value()) << c.encoded;
        EXPECT_EQ(as_text(*decoded), c.plain);
    }
    // 256 is 3 * 85 + 1, so this input has each byte value, zero included, and ends in a padded
    // group.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(Base64, RefusesEverythingButTheOneCanonicalForm) {
    struct Case {
        const char* text;
        Base64Error error;
    };
    // Length is judged before characters: "Zm9v\n" has five, so it is BadLength. In "Zh==" the h
    // is 33, binary 100001, and its low four bits belong to no byte, so they must be zero; g, 32,
    // passes.
    const Case cases[] = {
        {"Zg", Base64Error::BadLength},            // padding missing
        {"Zg=", Base64Error::BadLength},
        {"Zm9v\n", Base64Error::BadLength},        // white space is not skipped
        {"Zm 9", Base64Error::BadCharacter},
        {"Zm-_", Base64Error::BadCharacter},       // URL-safe alphabet
        {"Z===", Base64Error::BadPadding},
        {"====", Base64Error::BadPadding},
        {"Zg==Zm9v", Base64Error::BadPadding},     // padding in the middle
        {"Zm=v", Base64Error::BadPadding},
        {"Zh==", Base64Error::NonZeroTrailingBits},
        {"Zm9=", Base64Error::NonZeroTrailingBits},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
        EXPECT_FALSE(base64_error_text(c.error).empty());
    }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
    Bytes b{0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(hex_encode(b), "007fabff");
    EXPECT_EQ(hex_decode("007FabFF").value(), b);
    // An odd digit count and a non-hex digit are errors, but empty text is a valid empty value.
    EXPECT_FALSE(hex_decode("abc").has_value());
    EXPECT_FALSE(hex_decode("zz").has_value());
    EXPECT_TRUE(hex_decode("").value().empty());
}
