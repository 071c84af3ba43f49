/*
 * Checks how a received message becomes text, HTML, a charset and a list of attachments, both from
 * one raw string and from a header and a body handed over separately. Most of the later tests
 * build small messages by hand and go through the two-argument form. The rest exercise the steps
 * beneath it directly: header lines and parameters, raw header bytes, address lists, envelope
 * addresses, and lenient base64 with its size count. The tests share no state and can run in any
 * order.
 */
#include "mail/header_words.hpp"
#include "mail/mailbox_list.hpp"
#include "mail/message_reader.hpp"
#include "mail/mime_structure.hpp"
#include "mail/transfer_encoding.hpp"
#include "tests/support/received_fixtures.hpp"

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

// Keeps the order of the attachments and gives an empty string for one without a name, so
// comparing the lists also compares their number.
std::vector<std::string> names_of(const MessageContent& content) {
    std::vector<std::string> names;
    for (const auto& a : content.attachments)
        names.push_back(a.filename);
    return names;
}

// Holds both ways of reading a fixture to the same expectations. Of the HTML only its presence is
// compared, not its content.
void expect_case(const orvan::testing::ReceivedCase& c, const MessageContent& m) {
    orvan::testing::expect_received_body(c, m.text);
    EXPECT_EQ(names_of(m), std::vector<std::string>(c.attachments.begin(), c.attachments.end()));
    EXPECT_EQ(m.html.has_value(), c.html);
}

TEST(MessageReader, ReceivedFixturesWholeAndAsFetched) {
    for (const auto& c : orvan::testing::received_cases()) {
        SCOPED_TRACE(std::string(c.file));
        std::string raw = orvan::testing::read_received(c.file);
        // An empty fixture would test nothing. The assertion leaves the whole test, so the cases
        // after it don't run either.
        ASSERT_FALSE(raw.empty());
        expect_case(c, read_message(raw));
        // The same message again, now cut in two, must give the same body, attachments and HTML
        // flag as the whole one did.
        auto [header, text] = orvan::testing::split_header(raw);
        expect_case(c, read_message(header, text));
    }
}

TEST(MessageReader, HeaderParams) {
    // The ";" inside the quotes must not end the boundary, and each backslash before a quote is
    // dropped. Parameter names are found in lower case however they were written.
    auto p = parse_header_params(
        "multipart/mixed;\t BOUNDARY=\"a;b \\\"c\\\"\" ; Charset=GBK; junk; name*0=x");
    EXPECT_EQ(p.value, "multipart/mixed");
    EXPECT_EQ(p.param("boundary"), "a;b \"c\"");
    EXPECT_EQ(p.param("charset"), "GBK");
    // A numbered piece such as name*0 stays under its literal name here; it is not joined into
    // "name".
    EXPECT_EQ(p.param("name*0"), "x");
    // A word without "=" is skipped and does not disturb the parameter after it.
    EXPECT_EQ(p.param("junk"), std::nullopt);
    EXPECT_EQ(parse_header_params("text/plain").params.size(), 0u);
}

TEST(MessageReader, HeaderSectionAndFields) {
    const std::string header = "Subject: one\r\n two\r\nX-Odd : v\r\nFrom: a@b\r\n\r\nBody: no\r\n";
    auto lines = header_section_lines(header);
    // Four lines stand before the empty one, as the folded half of Subject is a line of its own.
    // The empty line ends the section, which keeps "Body: no" from passing as a field.
    ASSERT_EQ(lines.size(), 4u);
    // The continuation is joined to its field with a single blank, and the name matches in any
    // letter case.
    EXPECT_EQ(header_field(lines, "subject"), "one two");
    EXPECT_EQ(header_field(lines, "X-Odd"), "v");
    EXPECT_EQ(header_field(lines, "Body"), std::nullopt);
    // A field is named whole: a longer name that opens with it is another
    // field, blanks before the colon are no part of the name.
    const auto named = header_section_lines("To-Do: a\r\nX-Odd-2: b\r\nTo\t : c\r\nX-Od: d\r\n");
    // To-Do comes first, so a search by prefix would give "a" here instead of "c".
    EXPECT_EQ(header_field(named, "To"), "c");
    EXPECT_EQ(header_field(named, "to-do"), "a");
    EXPECT_EQ(header_field(named, "X-Odd"), std::nullopt);
    // X-Odd-2 also opens with "X-Od" and stands earlier, so a prefix match would give "b".
    EXPECT_EQ(header_field(named, "X-Od"), "d");
    // A line that is no field ends the header: an mbox "From " line, text.
    EXPECT_TRUE(header_section_lines("hello world\r\nSubject: x\r\n").empty());
}

MessageContent read(std::string_view header, std::string_view body) {
    return read_message(header, body);
}

TEST(MessageReader, DeclaredTypeDecidesTheBody) {
    struct Case {
        std::string_view name, header, body, text;
        bool html;
    };
    // The line end that closes a body is not part of the expected text. In the base64 case
    // "aGVsbG8g" gives "hello ", the "!!" line holds no base64 symbols and is skipped, and
    // "d29ybGQ" gives "world" although its padding is missing.
    const Case cases[] = {
        {"plain text is never HTML", "Content-Type: text/plain\r\n",
         "<p>literally</p>\r\n<postmaster@x>\r\n", "<p>literally</p>\r\n<postmaster@x>", false},
        {"no type is plain text, tags and all", "Return-Path: <postmaster@x>\r\n",
         "<div>Hi</div>\r\n", "<div>Hi</div>", false},
        // Unless the whole body is an HTML document: its text is what the
        // page shows, not its markup or the code of its scripts.
        {"no type, a whole HTML document", "Subject: offer\r\n",
         "\r\n<!-- saved from url -->\r\n<HTML><SCRIPT>\r\n<!--\r\nfunction f()\r\n{\r\n"
         "return 0\r\n}\r\n//-->\r\n</SCRIPT>\r\n<CENTER><table><tr><td>Hi there</td></tr>"
         "</table></CENTER></HTML>\r\n",
         "Hi there", true},
        {"no type, a DOCTYPE", "Subject: offer\r\n", "<!doctype html>\r\n<p>x</p>", "x", true},
        {"no type, a document quoted in text", "Subject: page\r\n",
         "The page:\r\n<html><body>x</body></html>\r\n", "The page:\r\n<html><body>x</body></html>",
         false},
        {"declared plain text, a document", "Content-Type: text/plain\r\n", "<html><p>x</p></html>",
         "<html><p>x</p></html>", false},
        {"no type, line breaks and addresses beside a tag", "Subject: report\r\n",
         "Mail to <user@host> bounced.\r\nSee <br> in the log.\r\n",
         "Mail to <user@host> bounced.\r\nSee <br> in the log.", false},
        {"no type, plain text with addresses", "Return-Path: <postmaster@x>\r\n",
         "Write to <p.s@x> or <b@x>.\r\n", "Write to <p.s@x> or <b@x>.", false},
        {"a type without a subtype is no type", "Content-Type: text\r\n", "plain\r\n", "plain",
         false},
        {"base64 without padding and with a stray line",
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: BASE64\r\n",
         "aGVsbG8g\r\n!!\r\nd29ybGQ\r\n", "hello world", false},
        {"charset parameter in any letter case",
         "Content-Type: text/plain; Charset=\"ISO-8859-1\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n",
         "caf=E9\r\n", "caf\u00e9", false},
        {"a lone image is no text", "Content-Type: image/png\r\n", "iVBOR\r\n", "", false},
        {"a multipart without delimiter lines is its text",
         "Content-Type: multipart/mixed; boundary=zz\r\n", "just text\r\n", "just text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto m = read(c.header, c.body);
        EXPECT_EQ(m.text, c.text);
        // HTML is present only where the body was taken as a page; text that merely contains tags
        // must leave it unset.
        EXPECT_EQ(m.html.has_value(), c.html);
    }
}

TEST(MessageReader, DeclaredBoundaryAndUnclosedLastPart) {
    // The separator lines of the text are no boundary: the declared one is.
    const std::string header = "Content-Type: multipart/mixed; boundary=\"real\"\r\n";
    // The two "--fake" lines look like a pair of delimiters, a trap for a reader that guesses the
    // boundary from the body. The last part has no closing "--real--" and must still be listed.
    const std::string body = "--real\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--fake\r\n"
                             "x\r\n--fake\r\n--real\r\nContent-Type: application/zip; "
                             "name=a.zip\r\nContent-Transfer-Encoding: base64\r\n\r\nUEsDBA==";
    auto m = read(header, body);
    // The line break before a delimiter belongs to the delimiter, so the text ends right after the
    // second "--fake".
    EXPECT_EQ(m.text, "first\r\n--fake\r\nx\r\n--fake");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].filename, "a.zip");
    // Part paths count from 1, so the second part of the message is "2".
    EXPECT_EQ(m.attachments[0].part_path, "2");
    // The size is that of the decoded bytes: eight symbols, two of them padding, make 4.
    EXPECT_EQ(m.attachments[0].size, 4);

    // A boundary no line uses: the delimiter lines tell.
    auto guessed = read("Content-Type: multipart/mixed; boundary=nope\r\n",
                        "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--\r\n");
    // No line starts with "--nope", so "--b" is taken from the body itself.
    EXPECT_EQ(guessed.text, "hi");

    // A part that starts without a header block: its first line is body.
    auto headless = read("Content-Type: multipart/mixed; boundary=b\r\n",
                         "--b\r\nHello there\r\n\r\nmore\r\n--b--\r\n");
    // "Hello there" is no header field. Were it taken for a header block, that line would be lost
    // and only "more" would remain.
    EXPECT_EQ(headless.text, "Hello there\r\n\r\nmore");
}

TEST(MessageReader, AttachmentsAndAlternatives) {
    const std::string header = "Content-Type: multipart/mixed; boundary=o\r\n";
    // Six outer parts: an alternative, a named text, an inline page with a file name, an unnamed
    // attachment, a plain footer and an enclosed message.
    const std::string body =
        "--o\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
        "--a\r\nContent-Type: text/plain\r\n\r\nbody text\r\n"
        "--a\r\nContent-Type: text/enriched\r\n\r\n<bold>body</bold>\r\n"
        "--a\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\n"
        "--a\r\nContent-Type: text/html\r\n\r\n<b>body</b>\r\n--a--\r\n"
        "--o\r\nContent-Type: text/plain; name=\"log.txt\"\r\n\r\nlog line\r\n"
        "--o\r\nContent-Type: text/html\r\nContent-Disposition: inline; filename=page.html\r\n\r\n"
        "<p>page</p>\r\n"
        "--o\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nfile\r\n"
        "--o\r\nContent-Type: text/plain\r\n\r\nfooter\r\n"
        "--o\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n--o--\r\n";
    auto m = read(header, body);
    // Plain parts that are neither named nor marked as attachments are joined with a line break.
    // The enriched and calendar alternatives appear neither here nor among the attachments.
    EXPECT_EQ(m.text, "body text\r\nfooter");
    EXPECT_EQ(m.html, "<b>body</b>");
    std::vector<std::string> paths;
    for (const auto& a : m.attachments)
        paths.push_back(a.part_path + " " + a.filename + " " + a.mime_type);
    // Paths count all outer parts, so the alternative (1) and the footer (5) leave gaps. The
    // double blank marks an empty file name.
    EXPECT_EQ(paths, (std::vector<std::string>{"2 log.txt text/plain", "3 page.html text/html",
                                               "4  text/plain", "6  message/rfc822"}));
}

TEST(MessageReader, HtmlOnlyAlternativeGivesConvertedText) {
    auto m = read("Content-Type: multipart/alternative; boundary=a\r\n",
                  "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hi &amp; bye</p>\r\n"
                  "--a--\r\n");
    // Without a plain alternative the text is made from the HTML, with the line end of the
    // paragraph trimmed, while the HTML itself keeps its markup and references.
    EXPECT_EQ(m.text, "Hi & bye");
    EXPECT_EQ(m.html, "<p>Hi &amp; bye</p>");
}

TEST(MessageReader, CharsetOfTheMessage) {
    EXPECT_EQ(read("Content-Type: text/plain; charset=koi8-r\r\n", "x").charset, "koi8-r");
    // The image comes first but names no charset, so the one of the text part behind it is
    // reported.
    EXPECT_EQ(read("Content-Type: multipart/mixed; boundary=b\r\n",
                   "--b\r\nContent-Type: image/gif\r\n\r\nx\r\n--b\r\nContent-Type: text/plain; "
                   "charset=big5\r\n\r\ny\r\n--b--\r\n")
                  .charset,
              "big5");
    // Without a declaration the charset stays empty instead of naming a default.
    EXPECT_EQ(read("", "x").charset, std::nullopt);
}

TEST(MessageReader, DeepNestingIsBounded) {
    // A text part beside a chain of nested multiparts, and one at the chain's
    // end: the first is always read, the second only while the chain stays
    // within the depth the reader goes down to.
    struct Case {
        int depth;
        bool deep_read;
    };
    // The outermost multipart counts as a level too: with kMaxMimeDepth - 1 nested ones below it
    // the innermost text is still read, and one more level puts it out of reach.
    const Case cases[] = {
        {1, true}, {kMaxMimeDepth - 1, true}, {kMaxMimeDepth, false}, {5000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        std::string header = "Content-Type: multipart/mixed; boundary=b0\r\n";
        std::string body = "--b0\r\nContent-Type: text/plain\r\n\r\nshallow\r\n";
        // Each step opens a part of the level above that is itself a multipart. For a depth of 2
        // the body gets "--b0" declaring b1, then "--b1" declaring b2, and the text part follows
        // "--b2". No level is ever closed.
        for (int i = 1; i <= c.depth; ++i)
            body += "--b" + std::to_string(i - 1) +
                    "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
                    "\r\n\r\n";
        body += "--b" + std::to_string(c.depth) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
        auto m = read(header, body);
        EXPECT_NE(m.text.find("shallow"), std::string::npos) << m.text;
        EXPECT_EQ(m.text.find("deep") != std::string::npos, c.deep_read) << m.text;
    }
}

TEST(MessageReader, HeadersOfRaw8BitBytes) {
    struct Case {
        std::string_view raw;
        // Empty when the message declares no charset.
        std::optional<std::string_view> charset;
        std::string_view text;
    };
    // Some literals are split before the "e" because a hex escape takes in every hex digit that
    // follows: "\x9Fe" would be read as one escape.
    const Case cases[] = {
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         std::nullopt, "Grüße"}, // valid UTF-8 stays
        {"Gr\xFC\xDF"
         "e",
         "iso-8859-1", "Grüße"},                      // the declared charset
        {"\xC4\xE3\xBA\xC3", "gb2312", "你好"},       // GBK under its label
        {"caf\xE9 \x96 x", std::nullopt, "café – x"}, // windows-1252
        {"caf\xE9", "utf-8", "café"},                 // UTF-8 declared but not so
        {"caf\xE9", "no-such-charset", "café"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_header_bytes(c.raw, c.charset), c.text) << c.raw;
}

TEST(MessageReader, MailboxLists) {
    struct Case {
        std::string_view value;
        std::vector<Mailbox> boxes;
    };
    // A comma inside quotes separates nothing, a comment serves as the name when there is no
    // other, and a group gives its members but not its own name. Encoded words stay undecoded at
    // this stage.
    const Case cases[] = {
        {"Jürgen Müller <jm@x.de>", {{"Jürgen Müller", "jm@x.de"}}},
        {"\"Müller, J\\\"ü\\\"\" <jm@x.de>, b@y", {{"Müller, J\"ü\"", "jm@x.de"}, {{}, "b@y"}}},
        {"a@b (Ann (the) Lee)", {{"Ann (the) Lee", "a@b"}}},
        {"Team: c@d, \"E\" <e@f>;, g@h", {{{}, "c@d"}, {"E", "e@f"}, {{}, "g@h"}}},
        {"=?utf-8?B?5byg?= <z@cn>", {{"=?utf-8?B?5byg?=", "z@cn"}}},
        {"undisclosed-recipients:;", {}},
        {"<unclosed@x", {{{}, "unclosed@x"}}},
        {"", {}},
        // A quoted local part stays quoted: without its quotes the address
        // names another mailbox, or none.
        {"\"a@b\"@host", {{{}, "\"a@b\"@host"}}},
        {"\"john doe\" @host (John)", {{"John", "\"john doe\"@host"}}},
        {"\"Doe, J\" <\"j d\"@x>", {{"Doe, J", "\"j d\"@x"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_mailbox_list(c.value), c.boxes) << c.value;
}

TEST(MessageReader, EnvelopeMailboxes) {
    struct Case {
        std::string_view email;
        std::optional<std::string_view> name;
        // An empty optional means there is nothing to show; a Mailbox with an empty address still
        // keeps a name worth showing.
        std::optional<Mailbox> box;
    };
    // The last "@" splits the address: "a@b@host" has the local part "a@b", which needs quotes to
    // be valid. A local part that already has its quotes gets no second pair. Where the domain is
    // the placeholder and no name is given, a local part that is not itself a placeholder becomes
    // the name.
    const Case cases[] = {
        {"a@x.org", std::nullopt, Mailbox{{}, "a@x.org"}},
        {"a.b+c@x.org", "Ann", Mailbox{"Ann", "a.b+c@x.org"}},
        {"用户@例子.中国", std::nullopt, Mailbox{{}, "用户@例子.中国"}},
        // The envelope gives the local part without its quotes.
        {"a@b@host", std::nullopt, Mailbox{{}, "\"a@b\"@host"}},
        {"john doe@host", "John", Mailbox{"John", "\"john doe\"@host"}},
        {"say \"hi\"@host", std::nullopt, Mailbox{{}, "\"say \\\"hi\\\"\"@host"}},
        {".dot@host", std::nullopt, Mailbox{{}, "\".dot\"@host"}},
        {"\"a@b\"@host", std::nullopt, Mailbox{{}, "\"a@b\"@host"}},
        // What a server writes where a header names no address.
        {"MISSING_MAILBOX@MISSING_DOMAIN", std::nullopt, std::nullopt},
        {"MISSING_MAILBOX@MISSING_DOMAIN", "Newsletter", Mailbox{"Newsletter", ""}},
        {"undisclosed-recipients@MISSING_DOMAIN", std::nullopt,
         Mailbox{"undisclosed-recipients", ""}},
        {"MISSING_MAILBOX@x.org", "  ", std::nullopt},
        {"someone@.MISSING-HOST-NAME.", "Some One", Mailbox{"Some One", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(envelope_mailbox(c.email, c.name), c.box) << c.email;
}

TEST(MessageReader, LenientBase64) {
    EXPECT_EQ(decode_base64_lenient("aGVsbG8="), "hello");
    // Seven symbols are a group of four for 3 bytes and a cut group of three for 2 more.
    EXPECT_EQ(decode_base64_lenient("aGVsbG8"), "hello");
    // Blanks and line breaks are skipped, but "=" ends the data, so the letters of "junk" are not
    // decoded although they are base64 symbols.
    EXPECT_EQ(decode_base64_lenient("aGV sbG8\r\n=junk"), "hello");
    EXPECT_EQ(decode_base64_lenient("aGVsb"), "hel"); // a lone symbol carries no byte
    EXPECT_EQ(decode_base64_lenient(""), "");
}

// An attachment's size is counted without decoding it; the count must be
// the size of what decoding gives, padding, stray bytes and a cut last
// group included.
TEST(MessageReader, CountedSizeIsDecodedSize) {
    // The rows carry no expected sizes because the decoder supplies them, so a new row needs only
    // an encoding and a body. The 4116 symbols of the first very long row, for example, are 1029
    // groups of four and must count as 3087 bytes.
    const struct {
        const char* encoding;
        std::string body;
    } cases[] = {
        {"base64", "aGVsbG8="},
        {"base64", "aGVsbG8"},
        {"base64", "aGVsb"},
        {"base64", "aGV sbG8\r\n=junk"},
        {" BASE64 ", "aG\x80Vs*bG8"},
        {"base64", ""},
        {"base64", "===="},
        {"base64", "aGVsbG8gd29ybGQh\r\naGk=\r\n"},
        {"quoted-printable", "a=3Db=\r\nc=ZZ"},
        {"7bit", "plain text\r\n"},
        {"", "no encoding"},
        {"x-unknown", "=3D"},
        // Long enough to be counted in blocks, with the bytes next to each
        // range of symbols.
        {"base64", "+/AZaz09\x80\xff{`@[:-,.QUJD\r\nRA\t==Zm9v"},
        {"base64", std::string(40, 'Q') + "\r\n" + std::string(38, 'w')},
        // Symbols in every byte of more blocks than one count of a byte
        // can add up, then of a few more.
        {"base64", std::string(16 * 256 + 20, 'Q')},
        {"base64", std::string(16 * 600 + 3, '/') + "\r\n" + std::string(16 * 300, 'z')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(declared_decoded_size(c.encoding, c.body),
                  decode_declared_transfer_encoding(c.encoding, c.body).size())
            << c.encoding << ": " << c.body;
}

} // namespace
} // namespace orvan::mail
