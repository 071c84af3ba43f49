#include "common/json_text.hpp"
#include "common/text.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace orvan;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\xe3\x80\x80"
         "中文\xc2\xa0",
         "中文"}, // U+3000 and U+00A0
        {"\xe2\x80\x8b"
         "x",
         "\xe2\x80\x8b"
         "x"}, // U+200B is not White_Space
        {"   ", ""},
        {"", ""},
        {" \xff ", "\xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
}

TEST(Text, AsciiCaseAndUtf8) {
    EXPECT_EQ(ascii_upper("abcÄz"), "ABCÄZ");
    EXPECT_EQ(ascii_lower("ABC-Ä"), "abc-Ä");
    EXPECT_TRUE(ascii_iequals("Nil", "NIL"));
    EXPECT_FALSE(ascii_iequals("Nil", "NILS"));
    EXPECT_TRUE(is_valid_utf8("\xef\xbf\xbd ok 中"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80")); // a surrogate
    // Long ASCII stretches are skipped word by word: a bad byte or a cut
    // sequence at any offset around a word's edge must still be seen.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string text(24, 'a');
        text.insert(at, "\xe4\xb8\xad");
        EXPECT_TRUE(is_valid_utf8(text)) << at;
        for (std::string bad : {"\xff", "\xe4\xb8", "\xc0\xaf", "\x80"}) {
            std::string broken(24, 'a');
            broken.insert(at, bad);
            EXPECT_FALSE(is_valid_utf8(broken)) << at;
        }
        EXPECT_FALSE(is_valid_utf8(text.substr(0, at + 2))) << at;
    }
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xef\xbf\xbd"
              "b");
}

// Written without the JSON library, the strings must be what the library
// writes: every control character, the escaped ASCII, the rest of ASCII and
// text beyond it, kept as it is.
TEST(Text, JsonStringsAreWhatTheJsonLibraryWrites) {
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c)
        every_ascii.push_back(static_cast<char>(c));
    const std::string cases[] = {
        every_ascii,
        "",
        "plain",
        "\"quoted\" \\ back",
        "张三 😀 Zoë \u2028 \xc2\x80",
        std::string("nul \0 inside", 13),
    };
    for (const std::string& text : cases) {
        ASSERT_TRUE(is_valid_utf8(text));
        std::string written = "[";
        append_json_string(written, text);
        EXPECT_EQ(written, "[" + nlohmann::json(text).dump(-1, ' ', false)) << written;
    }
}

TEST(Text, ConcatJoinsPiecesNulsIncluded) {
    EXPECT_EQ(concat({}), "");
    EXPECT_EQ(concat({"%", "", std::string("ab"), std::string_view("c\0d", 3), "%"}),
              std::string("%abc\0d%", 7));
}

TEST(Text, SecondsTextOfLimits) {
    using std::chrono::milliseconds;
    EXPECT_EQ(seconds_text(std::chrono::seconds(60)), "60s");
    EXPECT_EQ(seconds_text(milliseconds(1500)), "1.5s");
    EXPECT_EQ(seconds_text(milliseconds(250)), "0.25s");
    EXPECT_EQ(seconds_text(milliseconds(1001)), "1.001s");
    EXPECT_EQ(seconds_text(milliseconds(0)), "0s");
}
