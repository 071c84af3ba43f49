#include "mail/charset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvan::mail {
namespace {

using namespace std::literals;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Inputs and expected texts produced by Python's codecs (and checked against
// Node's TextDecoder) with fixtures/charset/make_fixtures.py.
TEST(Charset, MatchesIndependentDecoders) {
    const std::filesystem::path dir =
        std::filesystem::path(ORVAN_SOURCE_DIR) / "core/mail/tests/fixtures/charset";
    std::istringstream cases(read_file(dir / "cases.tsv"));
    std::string line;
    int count = 0;
    while (std::getline(cases, line)) {
        auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::string name = line.substr(0, tab), label = line.substr(tab + 1);
        EXPECT_EQ(decode_with_label(read_file(dir / (name + ".bin")), label),
                  read_file(dir / (name + ".txt")))
            << name << " as " << label;
        ++count;
    }
    EXPECT_GE(count, 20);
}

// Every single-byte table is found in ICU's data (a missing one would fall
// back to UTF-8 and give U+FFFD): byte E4 as Python's codecs read it.
TEST(Charset, EverySingleByteTableLoads) {
    struct Case {
        std::string_view label, e4;
    };
    const Case cases[] = {
        {"ibm866", "ф"},         {"iso-8859-2", "ä"},   {"iso-8859-3", "ä"},
        {"iso-8859-4", "ä"},     {"iso-8859-5", "ф"},   {"iso-8859-6", "ل"},
        {"iso-8859-7", "δ"},     {"iso-8859-8", "ה"},   {"iso-8859-8-i", "ה"},
        {"iso-8859-10", "ä"},    {"iso-8859-13", "ä"},  {"iso-8859-14", "ä"},
        {"iso-8859-15", "ä"},    {"iso-8859-16", "ä"},  {"koi8-r", "Д"},
        {"koi8-u", "Д"},         {"macintosh", "‰"},    {"windows-874", "ไ"},
        {"windows-1250", "ä"},   {"windows-1251", "д"}, {"windows-1252", "ä"},
        {"windows-1253", "δ"},   {"windows-1254", "ä"}, {"windows-1255", "ה"},
        {"windows-1256", "ن"},   {"windows-1257", "ä"}, {"windows-1258", "ä"},
        {"x-mac-cyrillic", "д"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_with_label("\xE4", c.label), c.e4) << c.label;
}

TEST(Charset, ResolvesLabelsLikeTheWeb) {
    struct Case {
        std::string_view label;
        std::optional<Encoding> expected;
    };
    const Case cases[] = {
        {"utf-8", Encoding::Utf8},
        {" \tUTF8\r\n", Encoding::Utf8},
        {"gb2312", Encoding::Gbk},
        {"GB_2312-80", Encoding::Gbk},
        {"iso-8859-1", Encoding::Windows1252},
        {"US-ASCII", Encoding::Windows1252},
        {"latin1", Encoding::Windows1252},
        {"iso-8859-9", Encoding::Windows1254},
        {"ks_c_5601-1987", Encoding::EucKr},
        {"x-sjis", Encoding::ShiftJis},
        {"big5-hkscs", Encoding::Big5},
        {"utf-16", Encoding::Utf16Le},
        {"iso-2022-kr", Encoding::Replacement},
        {"x-user-defined", Encoding::XUserDefined},
        {"utf-7", std::nullopt},
        {"xyz", std::nullopt},
        {"", std::nullopt},
        {"utf\xC2\xA0"
         "8",
         std::nullopt}, // only ASCII white space is ignored
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_label(c.label), c.expected) << c.label;
    EXPECT_EQ(encoding_name(Encoding::Gbk), "GBK");
}

TEST(Charset, Utf8ReplacesEachMaximalSubpart) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE4\xBD\xA0", "你"},
        {"\xE4\xBD", "\uFFFD"}, // truncated at the end
        {"\xE4\xBD"
         "A",
         "\uFFFD"
         "A"},                                  // one replacement for the prefix
        {"\xC0\x80", "\uFFFD\uFFFD"},           // overlong lead is never valid
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xFF"
         "a\x80",
         "\uFFFD"
         "a\uFFFD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Charset, DecodesEdgesOfTheStandard) {
    struct Case {
        std::string_view bytes;
        std::optional<std::string_view> label;
        std::string_view out;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBFhi", "gbk", "hi"},              // UTF-8 BOM overrides
        {"\xFF\xFEh\x00i\x00"sv, "utf-8", "hi"},      // UTF-16LE BOM overrides
        {"\xFE\xFF\x00h\x00i"sv, std::nullopt, "hi"}, // UTF-16BE BOM overrides
        {"\xC4\xE3\x80", "gb2312", "你€"},            // lone 0x80 is the euro sign
        {"\xC4", "gbk", "\uFFFD"},                    // truncated double byte
        {"\x81\x8D\x8F\x90\x9D", "windows-1252", "\u0081\u008D\u008F\u0090\u009D"},
        {"\x80", "iso-8859-1", "€"},
        {"\xE9", "unknown-charset", "\uFFFD"}, // unknown label means UTF-8
        {"\xE9", std::nullopt, "\uFFFD"},
        {"abc", "iso-2022-kr", "\uFFFD"}, // the replacement encoding
        {"", "iso-2022-kr", ""},
        {"h\x00i"sv, "utf-16le", "h\uFFFD"}, // odd byte at the end
        {"\x00\xD8"
         "a\x00"sv,
         "utf-16le",
         "\uFFFD"
         "a"}, // unpaired surrogate
        {"a\x80\xFF", "x-user-defined", "a\uF780\uF7FF"},
        {"\x1B$B$3$s\x1B(B!", "ISO-2022-JP", "こん!"},
        // Where ICU's vendor tables and the web's differ on bytes outside the
        // common repertoire, the web wins.
        {"\x80", "shift_jis", "\u0080"},
        {"\x80|\xFF", "euc-kr", "\uFFFD|\uFFFD"},
        {"\x80", "euc-jp", "\uFFFD"},
        {"\xDB", "windows-874", "\uFFFD"},
        {"\xF0", "macintosh", "\uF8FF"},
        {"\xF0\x40", "shift_jis", "\uE000"}, // the user-defined area is private use
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_with_label(c.bytes, c.label), c.out)
            << testing::PrintToString(c.bytes) << " as " << c.label.value_or("(none)");
}

} // namespace
} // namespace orvan::mail
