/*
 * Checks how the text and HTML of a message are picked out of its raw source, and how a stored
 * body that is really MIME source is recognised and repaired. Whole messages go through
 * extract_text_body and extract_html_body, which may differ in what they find in the same input.
 * decode_part_body is tested alone on hand-filled parts, then the two detectors, then
 * repair_raw_body, and last the limit on nesting. The only shared data is one constant message, so
 * the tests do not depend on their order.
 */
#include "mail/body.hpp"

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

using namespace std::literals;

// The spaces around "Hello plain" are there to be trimmed, and =E4=BD=A0 is one UTF-8 character,
// so reading the HTML right takes both quoted-printable and charset decoding.
const std::string kAlternative = "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
                                 "\r\n"
                                 "--alt\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "\r\n"
                                 "  Hello plain  \r\n"
                                 "--alt\r\n"
                                 "Content-Type: text/html; charset=utf-8\r\n"
                                 "Content-Transfer-Encoding: quoted-printable\r\n"
                                 "\r\n"
                                 "<p>Hello =E4=BD=A0</p>\r\n"
                                 "--alt--\r\n";

TEST(Body, ChoosesTextAndHtmlOfAlternative) {
    EXPECT_EQ(extract_text_body(kAlternative), "Hello plain");
    EXPECT_EQ(extract_html_body(kAlternative), "<p>Hello 你</p>");
}

TEST(Body, FallsBackToTextOfHtml) {
    std::string only_html = "--a\nContent-Type: text/html\n\n<p>Tom &amp; Jerry</p>\n--a--\n";
    // With no plain part the text is made from the HTML: tags go and &amp; becomes "&". The HTML
    // itself, checked next, keeps its entity.
    EXPECT_EQ(extract_text_body(only_html), "Tom & Jerry");
    EXPECT_EQ(extract_html_body(only_html), "<p>Tom &amp; Jerry</p>");
}

TEST(Body, WalksNestedParts) {
    std::string mixed = "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
                        "--inner\nContent-Type: text/plain\n\nnested text\n"
                        "--inner\nContent-Type: text/html\n\n<b>nested</b>\n--inner--\n"
                        "--outer\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n"
                        "iVBORw0KGgo=\n--outer--\n";
    // Neither outer part is text itself, so both results must come from the inner multipart; the
    // image adds nothing.
    EXPECT_EQ(extract_text_body(mixed), "nested text");
    EXPECT_EQ(extract_html_body(mixed), "<b>nested</b>");

    std::string two_plain = "--b\nContent-Type: text/plain\n\n first \n"
                            "--b\nContent-Type: text/plain\nContent-Disposition: attachment; "
                            "filename=a.txt\n\n second \n--b--\n";
    // Plain parts are trimmed one by one and joined with CRLF, and an attachment disposition does
    // not keep a part out.
    EXPECT_EQ(extract_text_body(two_plain), "first\r\nsecond");

    std::string html_attachment = "--b\nContent-Type: text/html\nContent-Disposition: attachment\n"
                                  "\n<i>attached</i>\n--b\nContent-Type: text/html\n\n<b>x</b>\n"
                                  "--b--\n";
    // For HTML the first part wins and nothing is joined, even when that part is marked as an
    // attachment.
    EXPECT_EQ(extract_html_body(html_attachment), "<i>attached</i>");
}

TEST(Body, PlainPartsMeanNoHtml) {
    std::string plain_with_tags = "--b\nContent-Type: text/plain\n\n<p>not html</p>\n--b--\n";
    // The declared text/plain decides here, so the tags inside it do not make the body HTML.
    EXPECT_EQ(extract_html_body(plain_with_tags), std::nullopt);

    // The nested level has a plain part and so gives nothing; the whole input
    // then goes through the marker search, which finds "<p".
    std::string nested_plain = "--o\nContent-Type: multipart/alternative\n\n"
                               "--i\nContent-Type: text/plain\n\n<p>tagged</p>\n--i--\n"
                               "--o\nContent-Type: image/gif\n\nGIF\n--o--\n";
    auto html = extract_html_body(nested_plain);
    ASSERT_TRUE(html);
    EXPECT_EQ(*html, nested_plain);
}

TEST(Body, DecodesPartBodies) {
    struct Case {
        std::optional<std::string> charset, encoding;
        std::string body, text;
    };
    // A byte order mark beats the declared charset, which is why FF FE under "utf-8" is read as
    // UTF-16; the s suffix keeps that literal's zero bytes. A missing charset is read as UTF-8,
    // and so is an unknown one, where a lone E9 becomes U+FFFD. Text that is not valid base64 is
    // passed through unchanged.
    const Case cases[] = {
        {"gb2312", "quoted-printable", "=C4=E3=BA=C3", "你好"},
        {"utf-8", std::nullopt, "\xFF\xFEh\x00i\x00"s, "hi"},
        {std::nullopt, std::nullopt, "caf\xC3\xA9", "café"},
        {"utf-8", "base64", "5L2g5aW9", "你好"},
        {"utf-8", "base64", "not base64!", "not base64!"},
        {"x-nonsense", "7bit", "caf\xE9", "caf\uFFFD"},
    };
    for (const auto& c : cases) {
        MimePart part;
        part.charset = c.charset;
        part.transfer_encoding = c.encoding;
        part.body = c.body;
        EXPECT_EQ(decode_part_body(part), c.text) << c.body;
    }
}

TEST(Body, ReadsInputsWithoutBoundary) {
    struct Case {
        std::string_view raw;
        std::string text;
        std::optional<std::string> html;
    };
    // A first block like "Note: hi" is taken for a header and dropped. Without a declared type,
    // markers such as "<p" or "<PRE" make the input HTML in either case, but "<em>" does not, and
    // the text then keeps its tags. A declared text/html is converted instead, and its text keeps
    // the trailing line breaks; a declared text/plain gives no HTML whatever it contains.
    const Case cases[] = {
        {"  just a line  \n", "just a line", std::nullopt},
        {"Note: hi\n\n  after the blank  \n", "after the blank", std::nullopt},
        {"<p>Hello</p>", "<p>Hello</p>", "<p>Hello</p>"},
        {"<PRE>x</PRE>", "<PRE>x</PRE>", "<PRE>x</PRE>"},
        {"<em>x</em>", "<em>x</em>", std::nullopt},
        {"Content-Type: text/html; charset=gbk\nContent-Transfer-Encoding: quoted-printable\n\n"
         "<p>=C4=E3&amp;</p>\n",
         "你&\n\n", "<p>你&amp;</p>\r\n"},
        {"Content-Type: text/plain\n\n<p>plain</p>\n", "<p>plain</p>", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_text_body(c.raw), c.text) << c.raw;
        EXPECT_EQ(extract_html_body(c.raw), c.html) << c.raw;
    }
    // A reply chain read as multipart: its only part has no content type.
    std::string chain = "Hi\n-----Original-----\nFrom: a\n\nq\n-----Original-----\nold\n";
    // A part without a type is not taken for plain text, so the result is empty rather than the
    // whole chain.
    EXPECT_EQ(extract_text_body(chain), "");
}

TEST(Body, RecognisesRawMime) {
    struct Case {
        std::string_view body;
        bool raw;
    };
    // "Content-Type:" in this spelling is enough at the start, after white space. In lower case it
    // needs support from a second MIME field or a boundary parameter. Inside running text it needs
    // a token such as "--ab--" as well; there a one-letter name is too short, though as a line of
    // its own "--b" counts once it recurs.
    const Case cases[] = {
        {"Content-Type: text/plain\n\nx", true},
        {"\n\n  Content-Type: text/plain", true},
        {"MIME-Version: 1.0", true},
        {"content-type: text/plain\n\nhello", false},
        {"content-type: text/plain\ncontent-transfer-encoding: base64\n\naGk=", true},
        {"intro\ncontent-type: multipart/mixed; boundary=x\n", true},
        {"hello\n--b\nx\n--b--\n", true},
        {"We talked about Content-Type: headers --ab-- yesterday", true},
        {"We talked about Content-Type: headers --a-- yesterday", false},
        {"See --ab-- but nothing about headers", false},
        {"Dear all,\nthanks.\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_raw_mime(c.body), c.raw) << c.body;

    // The delimiter line must be among the first 8 lines and recur within 50.
    std::string late = "x\n1\n2\n3\n4\n5\n6\n7\n--late\n--late\n";
    // Eight lines come first, so the delimiter stands on the ninth, one too late.
    EXPECT_FALSE(looks_like_raw_mime(late));
    std::string far;
    far = "--b\n";
    for (int i = 0; i < 60; ++i)
        far += "line\n";
    far += "--b--\n";
    EXPECT_FALSE(looks_like_raw_mime(far));
}

TEST(Body, TellsHtmlFromMimeSourceStoredAsHtml) {
    struct Case {
        std::string_view html;
        bool raw;
    };
    // What comes first decides: a header or a preamble followed by parts is MIME source, while a
    // leading tag means a page, even if it quotes a complete header. The byte order mark and white
    // space in front of "<pre>" must be skipped for that.
    const Case cases[] = {
        {"Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"
         "\r\n\r\n<p>Hi=20there</p>",
         true},
        {"This is a multi-part message in MIME format.\r\n--b1\r\nContent-Type: text/html\r\n"
         "\r\n<p>x</p>\r\n--b1--\r\n",
         true},
        // Markup that quotes MIME headers shows them as text of the page.
        {"<html><body><p>The bounce:</p><pre>\nContent-Type: multipart/report; "
         "boundary=\"x1\"\nContent-Transfer-Encoding: 7bit\n\n--x1\n--x1--\n</pre></body></html>",
         false},
        {"\xEF\xBB\xBF  \r\n<pre>\nContent-Type: text/plain; boundary=q\n</pre>", false},
        {"<div>--ab-- Content-Type: x</div>", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html_is_raw_mime(c.html), c.raw) << c.html;
}

TEST(Body, RepairsRawBodies) {
    auto multipart =
        repair_raw_body("MIME-Version: 1.0\r\n"
                        "Content-Type: multipart/alternative; boundary=x\r\n\r\n"
                        "--x\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                        "--x\r\nContent-Type: text/html\r\n\r\n<b>rich</b>\r\n--x--\r\n");
    EXPECT_EQ(multipart.text, "plain");
    EXPECT_EQ(multipart.html, "<b>rich</b>");

    // The header block goes, and the rest is read without it.
    auto single = repair_raw_body("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
                                  "aGVs\nbG8=\n");
    // The LF inside stays as it was, whereas the last case below, split into header and body,
    // comes back with CRLF.
    EXPECT_EQ(single.text, "aGVs\nbG8=");
    EXPECT_EQ(single.html, std::nullopt);

    // The input starts at a delimiter, so the part's own header must survive for the part to be
    // read as plain text.
    auto delimited = repair_raw_body("--b\nContent-Type: text/plain\n\nkept\n--b--\n");
    EXPECT_EQ(delimited.text, "kept");

    // No MIME field before the blank line: nothing is stripped, and the
    // single-part view then reads "Subject: hi" as the header block.
    auto no_mime_header = repair_raw_body("Subject: hi\n\nContent-Type: text/plain\n\nbody\n");
    EXPECT_EQ(no_mime_header.text, "Content-Type: text/plain\r\n\r\nbody");
}

// Wraps the leaf in the given number of multiparts. Openers run from the highest number down to b0
// and closers from b0 up, so with 2 levels the order is b1, b0, leaf, b0, b1 and the innermost
// closes first. No level declares its boundary, so each has to be found from its delimiter line.
// The leaf needs no final line break, because each closer starts with one.
std::string nested(int levels, std::string_view leaf) {
    std::string out;
    for (int i = levels; i-- > 0;)
        out += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed\n\n";
    out += leaf;
    for (int i = 0; i < levels; ++i)
        out += "\n--b" + std::to_string(i) + "--\n";
    return out;
}

TEST(Body, BoundsNestingDepth) {
    const std::string leaf = "--leaf\nContent-Type: text/html\n\n<b>deep</b>\n--leaf--";
    EXPECT_EQ(extract_text_body(nested(20, leaf)), "deep");
    EXPECT_EQ(extract_html_body(nested(20, leaf)), "<b>deep</b>");
    // Below the bound nothing is read; far below it the stack is never at risk.
    const std::string plain_leaf = "--leaf\nContent-Type: text/plain\n\ndeep\n--leaf--";
    EXPECT_EQ(extract_text_body(nested(20, plain_leaf)), "deep");
    // Together with the check above this places the bound between 20 and 40 levels without fixing
    // its exact value. Past it the result is empty, not the undecoded source.
    EXPECT_EQ(extract_text_body(nested(40, plain_leaf)), "");
    // Recursion that followed all 10000 levels could exhaust the stack, so returning at all is
    // part of what is tested. The leaf holds no markup, so a search of the raw source finds no
    // HTML either.
    const std::string deep = nested(10000, plain_leaf);
    EXPECT_TRUE(extract_text_body(deep).empty());
    EXPECT_FALSE(extract_html_body(deep).has_value());
}

} // namespace
} // namespace orvan::mail
