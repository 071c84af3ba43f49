#include "mail/header_words.hpp"
#include "mail/transfer_encoding.hpp"

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

using namespace std::literals;

// What a caller shows: decoded only when has_encoded_word says so.
std::string shown(std::string_view v) {
    return has_encoded_word(v) ? decode_encoded_words(v) : std::string(v);
}

TEST(HeaderWords, DecodesEncodedWords) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        // White space between two words is dropped, and only there.
        {"=?UTF-8?B?5L2g5aW9?= =?UTF-8?B?5LiW55WM?=", "你好世界"},
        {"Re: =?utf-8?Q?caf=C3=A9?= ok", "Re: café ok"},
        {"=?utf-8?q?a_b?=", "a b"},
        {"=?ISO-8859-1?Q?=E9?=", "é"},
        {"=?iso-8859-1?q?=80?=", "€"}, // read as windows-1252
        {"=?gb2312?B?xOO6ww==?=", "你好"},
        {"=?x-unknown?Q?caf=C3=A9?=", "café"}, // unknown label: UTF-8
        {"=?utf-8?B?5L2g5a W9?=", "你好"},     // blanks inside B text are dropped
        {"ab=?utf-8?Q?X?=cd", "abXcd"},        // decoded in place
        {"=?utf-8?Q?a?=  \t=?utf-8?Q?b?= c", "ab c"},
        {"x =?utf-8?Q?a?=", "x a"},
        {"=?utf-8?Q?"
         "?=",
         ""}, // empty encoded text
        {"=?utf-8?Q?a?b?=", "a?b"},
        // Left as written.
        {"=?utf-8?B?not*base64?=", "=?utf-8?B?not*base64?="},
        {"=?utf-8?B?5L2g5a?=", "=?utf-8?B?5L2g5a?="}, // unpadded
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"=??Q?abc?=", "=??Q?abc?="},
        {"=?utf-8?Q?abc", "=?utf-8?Q?abc"},
        {"tail  ", "tail  "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_encoded_words(c.in), c.out) << c.in;
}

TEST(HeaderWords, TheFirstCandidateDecidesWhetherToDecode) {
    struct Case {
        std::string_view in;
        bool has;
    };
    const Case cases[] = {
        {"=?utf-8?B?5L2g?=", true},
        {"plain subject", false},
        {"=??Q?x?=", true}, // empty label passes the quick test
        {"=?utf-8?X?x?=", false},
        {"=?utf-8?Q?x", false},
        {"a =? b", false},
        // The first "=?" with two more "?" settles it: here the label runs to
        // "?utf-8", so the encoding field is "utf-8" and the answer is false.
        {"=?not a word =?utf-8?B?5L2g?=", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_encoded_word(c.in), c.has) << c.in;
    EXPECT_EQ(shown("=?not a word =?utf-8?B?5L2g?="), "=?not a word =?utf-8?B?5L2g?=");
}

TEST(TransferEncoding, QuotedPrintable) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"a=3Db=\r\nc=ZZ=", "a=bc=ZZ="},
        {"soft=\nbreak", "softbreak"},
        {"=e9=E9", "\xE9\xE9"},
        {"trailing  \r\n", "trailing  \r\n"},
        {"=4", "=4"},
        {"=\r", "=\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_quoted_printable(c.in), c.out) << c.in;
}

TEST(TransferEncoding, DecodesByName) {
    struct Case {
        std::string_view encoding, body, out;
    };
    const Case cases[] = {
        {"Base64", "aGVs\r\nbG8=", "hello"},
        {"base64", "aGVs\r\nbG8", "aGVs\r\nbG8"}, // unpadded: unchanged
        {"base64", " aGVsbG8=", "hello"},
        {"base64", "aGVs\vbG8=", "aGVs\vbG8="}, // vertical tab is not dropped
        {"QUOTED-PRINTABLE", "caf=C3=A9", "café"},
        {" base64", "aGVsbG8=", "aGVsbG8="}, // not trimmed
        {"7bit", "a=3D", "a=3D"},
        {"", "x", "x"},
        {"x-uuencode", "begin", "begin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_transfer_encoding(c.encoding, c.body), c.out)
            << c.encoding << ": " << c.body;
}

TEST(HeaderWords, FormatsMailbox) {
    EXPECT_EQ(format_mailbox("a@x.org", "   "), "a@x.org");
    EXPECT_EQ(format_mailbox("a@x.org", std::nullopt), "a@x.org");
    EXPECT_EQ(format_mailbox("a@x.org", " Ann "), " Ann  <a@x.org>");
    EXPECT_EQ(format_mailbox("a@x.org", "\xE3\x80\x80"), "a@x.org"); // ideographic space
    EXPECT_EQ(format_mailbox("", "Ann"), "Ann");
}

TEST(HeaderWords, HostileValuesStayLinear) {
    // Many openings, one distant close: each opening used to rescan the tail.
    std::string never_closed, one_close;
    for (int i = 0; i < 100000; ++i) {
        never_closed += "=?x?Q?a ";
        one_close += "=?x?B?AAAA";
    }
    one_close += "!?=";
    EXPECT_EQ(decode_encoded_words(never_closed), never_closed);
    EXPECT_EQ(decode_encoded_words(one_close), one_close);
}

} // namespace
} // namespace orvan::mail
