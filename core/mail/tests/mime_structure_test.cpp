/*
 * Pins down the line-based reading of MIME structure, from single lines up to whole messages.
 * Lines are split first, header fields are matched on them, and the fields yield type, charset,
 * encoding and disposition. A boundary is then guessed from the delimiter lines alone and handed
 * to split_multipart, which returns the closed parts. Text without a boundary goes through
 * single_part_fields or whole_body_part instead.
 */
#include "mail/mime_structure.hpp"

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

using Lines = std::vector<std::string_view>;

TEST(MimeStructure, SplitsLines) {
    EXPECT_EQ(split_lines("a\r\nb\nc"), (Lines{"a", "b", "c"}));
    EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
    // A line break ends a line and does not start another, so two breaks give two lines, not
    // three.
    EXPECT_EQ(split_lines("a\n\n"), (Lines{"a", ""}));
    EXPECT_EQ(split_lines("a\r"), (Lines{"a"}));
    // One CR is taken off before the LF; a second one is part of the line.
    EXPECT_EQ(split_lines("a\r\r\nb"), (Lines{"a\r", "b"}));
    EXPECT_EQ(split_lines(""), Lines{});
}

TEST(MimeStructure, MatchesHeaderFields) {
    EXPECT_EQ(header_value("Content-Type:  text/plain ", "content-type"), "text/plain");
    // An empty value means the field is there, which differs from nullopt for a line that is not
    // this field. A blank before the colon makes the line not match.
    EXPECT_EQ(header_value("content-type:", "Content-Type"), "");
    EXPECT_EQ(header_value("Content-Type : text/plain", "Content-Type"), std::nullopt);
    EXPECT_EQ(header_value("Content-Typo: x", "Content-Type"), std::nullopt);
    EXPECT_EQ(header_value("Content-Type", "Content-Type"), std::nullopt);
}

TEST(MimeStructure, ReadsPartFields) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> type, charset, encoding;
    };
    // The charset parameter is found in all-lower or all-upper case but not as "Charset", and the
    // last one on a line wins. A second Content-Type replaces the first completely: gbk is gone
    // once text/html takes over. The encoding is lowered, while the type keeps its case. An
    // indented first line continues nothing and is no field.
    const Case cases[] = {
        {{"Content-Type: text/plain; charset=\"gbk\"", "Content-Transfer-Encoding: BASE64"},
         "text/plain",
         "gbk",
         "base64"},
        {{"Content-Type: text/plain; Charset=gbk"}, "text/plain", std::nullopt, std::nullopt},
        {{"Content-Type: text/plain; CHARSET=utf-8"}, "text/plain", "utf-8", std::nullopt},
        {{"Content-Type: text/plain; charset=a; charset=b"}, "text/plain", "b", std::nullopt},
        {{"Content-Type: text/plain; charset=gbk", "Content-Type: text/html"},
         "text/html",
         std::nullopt,
         std::nullopt},
        {{"Content-Type: Text/HTML;", " charset=big5"}, "Text/HTML", "big5", std::nullopt},
        {{"Content-Type: ; charset=x"}, std::nullopt, "x", std::nullopt},
        {{" Content-Type: text/plain"}, std::nullopt, std::nullopt, std::nullopt},
        {{"Content-Type : text/plain"}, std::nullopt, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = read_part_fields(c.lines);
        EXPECT_EQ(f.content_type, c.type) << testing::PrintToString(c.lines);
        EXPECT_EQ(f.charset, c.charset) << testing::PrintToString(c.lines);
        EXPECT_EQ(f.transfer_encoding, c.encoding) << testing::PrintToString(c.lines);
    }
    EXPECT_TRUE(disposition_is_attachment({"Content-Disposition: ATTACHMENT; filename=a"}));
    EXPECT_TRUE(
        disposition_is_attachment({"Content-Disposition: inline; filename=attachment.png"}));
    // The value is read from the field's own line, so a folded one does not count.
    EXPECT_FALSE(disposition_is_attachment({"Content-Disposition:", " attachment"}));
    EXPECT_FALSE(disposition_is_attachment({"X-Note: attachment"}));
}

TEST(MimeStructure, DetectsBoundaryFromDelimiterLines) {
    struct Case {
        std::string_view input;
        std::optional<std::string> boundary;
    };
    // A boundary is what follows "--" at the start of a line, without trailing white space, and it
    // must be seen twice; a closing "--b1--" counts as a sighting of b1. An indented delimiter
    // does not count, which leaves " --b" and "--b" with one sighting. A bare "--" names nothing,
    // so the "---" lines win with "-".
    const Case cases[] = {
        {"--b1\r\n\r\none\r\n--b1\r\n\r\ntwo\r\n--b1--\r\n", "b1"},
        // The parameter does not count; the delimiter lines do.
        {"Content-Type: multipart/mixed; boundary=zzz\r\n\r\n--b1\r\n\r\nx\r\n--b1--\r\n", "b1"},
        {"text\n--xyz\nmore\n--xyz\n", "xyz"},
        {"-----Original-----\nx\n-----Original-----\n", "---Original-----"},
        {"--once\r\n\r\nbody\r\n", std::nullopt},
        {"--b  \r\nx\r\n--b\r\r\n", "b"},
        {" --b\n--b\n", std::nullopt},
        {"--\n--\n---\n---\n", "-"},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_boundary(c.input), c.boundary) << c.input;
}

TEST(MimeStructure, DetectsBoundaryInLinearTime) {
    // Many distinct "--" lines, each a candidate that occurs once: counting
    // every candidate against every line would not finish.
    std::string input;
    for (int i = 0; i < 300000; ++i)
        input += "--candidate-" + std::to_string(i) + "\n";
    input += "--real\n--real--\n";
    EXPECT_EQ(detect_boundary(input), "real");
}

TEST(MimeStructure, SplitsMultipart) {
    // Preamble and epilogue belong to no part, and blanks after a delimiter are ignored. The
    // delimiter "--b1   " followed by an empty line opens a part with neither headers nor body,
    // which still counts as one of the three.
    auto parts = split_multipart("preamble\n--b1\nContent-Type: text/plain; charset=gbk\n"
                                 "Content-Transfer-Encoding: Quoted-Printable\n\nline 1\n\nline 3\n"
                                 "--b1   \n\n--b1\nContent-Type: image/png\n"
                                 "Content-Disposition: attachment\n\nPNG\n--b1--\nepilogue\n",
                                 "b1");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].header_lines,
              (std::vector<std::string>{"Content-Type: text/plain; charset=gbk",
                                        "Content-Transfer-Encoding: Quoted-Printable"}));
    // Body lines are joined with CRLF whatever the input used, with none after the last line.
    EXPECT_EQ(parts[0].body, "line 1\r\n\r\nline 3");
    EXPECT_EQ(parts[0].content_type, "text/plain");
    EXPECT_EQ(parts[0].charset, "gbk");
    EXPECT_EQ(parts[0].transfer_encoding, "quoted-printable");
    EXPECT_TRUE(is_text_plain(parts[0]));
    EXPECT_FALSE(parts[0].is_attachment);
    // A part with no header lines has no fields and passes no type test.
    EXPECT_TRUE(parts[1].header_lines.empty());
    EXPECT_EQ(parts[1].body, "");
    EXPECT_EQ(parts[1].content_type, std::nullopt);
    EXPECT_FALSE(is_text_plain(parts[1]) || is_text_html(parts[1]) || is_multipart(parts[1]));
    EXPECT_EQ(parts[2].body, "PNG");
    EXPECT_TRUE(parts[2].is_attachment);
}

TEST(MimeStructure, DropsPartsNoDelimiterCloses) {
    auto parts = split_multipart("--b\n\nfirst\n--b\n\nsecond, never closed\n", "b");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].body, "first");
    // Indented delimiters are not recognised, so no part is ever opened.
    EXPECT_TRUE(split_multipart("  --b\n\nx\n  --b--\n", "b").empty());

    // A reply chain whose separator line occurs twice reads as multipart.
    std::string_view chain = "Hi\n\n-----Original-----\nFrom: a\nSent: b\n\nquoted\n"
                             "-----Original-----\nolder\n";
    // The boundary is "---Original-----", the separator without its first two dashes. The second
    // separator closes the quoted part, and "older" is dropped because nothing closes it.
    auto boundary = detect_boundary(chain);
    ASSERT_TRUE(boundary);
    auto chain_parts = split_multipart(chain, *boundary);
    ASSERT_EQ(chain_parts.size(), 1u);
    EXPECT_EQ(chain_parts[0].header_lines, (std::vector<std::string>{"From: a", "Sent: b"}));
    EXPECT_EQ(chain_parts[0].body, "quoted");
    EXPECT_EQ(chain_parts[0].content_type, std::nullopt);
}

TEST(MimeStructure, SinglePartView) {
    auto f = single_part_fields("Content-Type: text/html; charset=big5\n"
                                "Content-Transfer-Encoding: base64\n\nPGI+\n");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->content_type, "text/html");
    EXPECT_EQ(f->charset, "big5");
    EXPECT_EQ(f->transfer_encoding, "base64");

    auto part = whole_body_part("Note: hi\n\nline a\nline b");
    EXPECT_EQ(part.header_lines, std::vector<std::string>{"Note: hi"});
    // Unlike a body from split_multipart, this one ends in CRLF even though the input has no final
    // line break.
    EXPECT_EQ(part.body, "line a\r\nline b\r\n");

    // Nine header lines before the blank line are accepted and ten are refused, so the two strings
    // sit on either side of the limit.
    std::string nine_headers, ten_headers;
    for (int i = 0; i < 9; ++i)
        nine_headers += "X-H" + std::to_string(i) + ": v\n";
    ten_headers = nine_headers + "X-H9: v\n";
    EXPECT_TRUE(single_part_fields(nine_headers + "\nbody"));
    EXPECT_FALSE(single_part_fields(ten_headers + "\nbody"));

    // In order: nothing at all, a first line without a colon, a line that looks like a delimiter,
    // a field name with a space, an empty field name, and headers that no blank line ends.
    const std::string_view rejected[] = {
        "",
        "just text\n\nmore",
        "--b: x\n\nbody",
        "Two words: x\n\nbody",
        " : x\n\nbody",
        "Subject: no blank line",
    };
    for (auto r : rejected)
        EXPECT_FALSE(single_part_fields(r)) << r;
}

} // namespace
} // namespace orvan::mail
