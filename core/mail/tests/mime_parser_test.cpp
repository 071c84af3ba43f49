/*
 * Checks how a readable body is picked out of raw mail and how address lists are walked. Literal
 * messages go to plain_text_body and first_html_body, and a cursor is stepped until next_address
 * returns nullopt. The last test feeds both paths address fields with a huge number of colons,
 * then pins which colons defuse_address_fields rewrites.
 */
#include "mail/mime_parser.hpp"

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

TEST(MimeParser, PlainTextBody) {
    struct Case {
        std::string raw;
        std::optional<std::string> text;
    };
    // The first body decodes from base64 to the bytes C4 E3 BA C3, which are 你好 in GBK, so
    // transfer encoding and charset must both be undone. Plain text wins over HTML even when it
    // comes second, and an attached text file is not a body.
    const Case cases[] = {
        {"Subject: x\r\nContent-Type: text/plain; charset=gbk\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nxOO6ww==\r\n",
         "你好"},
        {"Subject: x\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
         "--a\r\nContent-Type: text/html\r\n\r\n<p>rich &amp; bold</p>\r\n"
         "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n--a--\r\n",
         "plain"},
        {"Subject: x\r\nContent-Type: text/html\r\n\r\n<p>Tom &amp; Jerry</p>", "Tom & Jerry\n"},
        {"Subject: x\r\nContent-Type: image/png\r\n\r\nPNG", std::nullopt},
        {"Subject: x\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
         "--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n"
         "\r\nattached\r\n--m--\r\n",
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plain_text_body(c.raw), c.text) << c.raw;
}

TEST(MimeParser, FirstHtmlBody) {
    EXPECT_EQ(first_html_body("Content-Type: text/html; charset=utf-8\r\nMIME-Version: 1.0\r\n"
                              "\r\n<p>Hello</p>"),
              "<p>Hello</p>");
    EXPECT_EQ(first_html_body("Content-Type: text/plain\r\n\r\nx"), std::nullopt);
}

TEST(MimeParser, WalksAddressesThroughGroups) {
    auto cursor = AddressCursor::parse(
        "Ann <ann@x.org>, Team: bob@x.org, \"Carl\" <carl@x.org>;, undisclosed-recipients:;, "
        "=?utf-8?Q?D=C3=A9?= <d@x.org>");
    std::vector<std::string> got;
    while (auto a = next_address(cursor))
        got.push_back(*a);
    EXPECT_EQ(got, (std::vector<std::string>{"ann@x.org", "bob@x.org", "carl@x.org", "d@x.org"}));
    // A cursor that has reached the end can be asked again and stays there.
    EXPECT_EQ(next_address(cursor), std::nullopt);

    auto empty = AddressCursor::parse("");
    EXPECT_EQ(next_address(empty), std::nullopt);
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(MimeParser, DeeplyNestedAddressGroupsDoNotOverflowTheStack) {
    // Each ":" opens a group inside the last one, and GMime recurses once
    // per group: this many overflowed the stack, in an attached message too.
    const std::string groups = repeat("g: ", 100000);
    const std::string top = "To: " + groups + "\r\nSubject: x\r\n\r\nhello\r\n";
    EXPECT_EQ(plain_text_body(top), "hello\r\n");
    // Here the groups sit on a folded line, under a lower-case name with a blank before its colon,
    // inside the attached message.
    const std::string attached =
        "Subject: x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
        "--b\r\nContent-Type: message/rfc822\r\n\r\n"
        "cc : x\r\n " + groups + "\r\n\r\ninner\r\n--b--\r\n";
    // The line break before a delimiter belongs to the delimiter, so this body lacks the CRLF that
    // the single-part one keeps.
    EXPECT_EQ(plain_text_body(attached), "hello");

    auto cursor = AddressCursor::parse(groups + "ann@x.org");
    while (next_address(cursor)) {
    }

    // Only the colons of such a field change, and only there.
    const std::string ordinary = "From: Team: a@x.org;\r\nX-Note: " + repeat(":", 2000) +
                                 "\r\nTo: \"Re: x\" <b@x.org>\r\n\r\nbody: " +
                                 repeat(":", 2000) + "\r\n";
    EXPECT_EQ(defuse_address_fields(ordinary), ordinary);
    // Colons in the value become blanks one for one, on the folded line too; the colon after the
    // field name and the next field stay.
    EXPECT_EQ(defuse_address_fields("Bcc: " + repeat("g:", 1001) + "\n\tg:\nX: y:\n"),
              "Bcc: " + repeat("g ", 1001) + "\n\tg \nX: y:\n");
}

} // namespace
} // namespace orvan::mail
