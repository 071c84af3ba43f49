/*
 * Checks the text side of SMTP without a network: replies, the EHLO extension list, the choice of
 * login mechanism, and the bytes a client sends for a message or a PLAIN login. Raw lines go
 * through a builder that hands back a reply once its last line is in, and parsed EHLO lines go on
 * to the mechanism choice. Many error texts are compared in full, so rewording a message breaks
 * these tests.
 */
#include "protocol/smtp_reply.hpp"

#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvan;
using namespace orvan::protocol;

namespace {

// add_line has three outcomes: an error, an empty optional while more lines are due, or the
// finished reply. Running out of lines marks the test as failed but still returns an empty reply,
// so the caller goes on.
std::expected<SmtpReply, ProtocolError> read_reply(const std::vector<std::string>& raw_lines) {
    SmtpReplyBuilder builder;
    for (const auto& l : raw_lines) {
        auto r = builder.add_line(as_bytes(l));
        if (!r)
            return std::unexpected(r.error());
        if (*r)
            return **r;
    }
    ADD_FAILURE() << "reply did not end";
    return SmtpReply{};
}

std::string text_of(const Bytes& b) {
    return std::string(as_text(b));
}

} // namespace

TEST(SmtpReply, ReadsLinesCodesAndTexts) {
    struct Case {
        std::vector<std::string> raw;
        std::uint16_t code;
        std::vector<std::string> lines;
        std::string display;
    };
    // display() is the code, a space and the texts joined by " / ", so an empty first text and
    // "done" give "250  / done". A lone line without text yields no entry, while an empty
    // continuation line keeps one.
    const Case cases[] = {
        {{"250 OK\r\n"}, 250, {"OK"}, "250 OK"},
        {{"220\r\n"}, 220, {}, "220 "},
        {{"220 \r\n"}, 220, {}, "220 "},
        {{"250-\r\n", "250 done\r\n"}, 250, {"", "done"}, "250  / done"},
        {{"250-mx.example\r\n", "250-SIZE 500\r\n", "250 8BITMIME\r\n"},
         250,
         {"mx.example", "SIZE 500", "8BITMIME"},
         "250 mx.example / SIZE 500 / 8BITMIME"},
        // Codes of continuation lines are not compared with the last one.
        {{"451-a\r\n", "250 b\r\n"}, 250, {"a", "b"}, "250 a / b"},
        // Trailing white space of any kind goes; leading text stays.
        {{"554  spaced \t\r\n"}, 554, {" spaced"}, "554  spaced"},
        {{"550 x\xE3\x80\x80\r\n"}, 550, {"x"}, "550 x"},
        // A line cut off by the end of the stream is still read.
        {{"221 bye"}, 221, {"bye"}, "221 bye"},
        // Any fourth character separates a last line.
        {{"250_x\n"}, 250, {"x"}, "250 x"},
    };
    for (const auto& c : cases) {
        auto r = read_reply(c.raw);
        ASSERT_TRUE(r) << c.raw.front();
        EXPECT_EQ(r->code, c.code) << c.raw.front();
        EXPECT_EQ(r->lines, c.lines) << c.raw.front();
        EXPECT_EQ(r->display(), c.display) << c.raw.front();
    }
}

TEST(SmtpReply, RefusesLinesWithoutThreeDigits) {
    for (std::string raw : {" 250 ok\r\n", "2a0 ok\r\n", "25\r\n", "\r\n", "hello\r\n"}) {
        auto r = parse_smtp_reply_line(as_bytes(raw));
        ASSERT_FALSE(r) << raw;
        EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
        // The error shows the line without its CRLF: "hello\r\n" has 7 bytes, and the first 5 are
        // kept.
        std::string shown(raw.substr(0, raw.size() - 2));
        EXPECT_EQ(r.error().detail, "SMTP 回复异常: " + shown) << raw;
    }
}

TEST(SmtpReply, BoundsLineLengthAndLineCount) {
    std::string long_line = "250 " + std::string(kSmtpMaxReplyLine, 'x') + "\r\n";
    EXPECT_FALSE(parse_smtp_reply_line(as_bytes(long_line)));

    SmtpReplyBuilder builder;
    std::expected<std::optional<SmtpReply>, ProtocolError> r;
    // None of these lines ends the reply, so the builder has to refuse by line kSmtpMaxReplyLines
    // + 1 at the latest.
    for (std::size_t i = 0; i <= kSmtpMaxReplyLines; ++i) {
        r = builder.add_line(as_bytes("250-x\r\n"));
        if (!r)
            break;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
}

TEST(SmtpEhlo, ReadsExtensions) {
    auto caps = parse_ehlo({"mx.example greets you", "SIZE 500", "AUTH PLAIN LOGIN", "8BITMIME"});
    EXPECT_EQ(caps.size, 500u);
    EXPECT_EQ(caps.auth, (std::vector{AuthMechanism::Plain, AuthMechanism::Login}));
    EXPECT_TRUE(caps.eightbitmime);
    EXPECT_FALSE(caps.starttls);
    EXPECT_FALSE(caps.pipelining);
    EXPECT_EQ(caps.lines.size(), 4u);
    // PLAIN is listed first, yet LOGIN is chosen: the client's preference beats the server's
    // order.
    EXPECT_EQ(choose_auth_mechanism(caps), AuthMechanism::Login);

    // The AUTH= form counts too. LOGIN appears in both lines but is stored once, at the place
    // where it first came up.
    caps = parse_ehlo({"x", "AUTH=LOGIN", "auth login plain xoauth2", " starttls ", "PIPELINING",
                       "SMTPUTF8", "STARTTLSX"});
    EXPECT_EQ(caps.auth,
              (std::vector{AuthMechanism::Login, AuthMechanism::Plain, AuthMechanism::Xoauth2}));
    EXPECT_TRUE(caps.starttls);
    EXPECT_TRUE(caps.pipelining);
    EXPECT_TRUE(caps.smtputf8);
    EXPECT_EQ(caps.lines[3], "starttls"); // trimmed, case kept

    // SIZE without a number, with letters, or 0 leaves the size unchecked;
    // 0 also clears an earlier limit.
    for (auto lines : std::vector<std::vector<std::string>>{
             {"SIZE"}, {"SIZE abc"}, {"SIZE 0"}, {"SIZE 100", "SIZE 0"}, {"SIZE -5"}})
        EXPECT_FALSE(parse_ehlo(lines).size) << lines.back();
    // A plus sign and trailing words are tolerated. An unreadable SIZE keeps the earlier 7, unlike
    // 0, which clears it.
    EXPECT_EQ(parse_ehlo({"SIZE +42 extra"}).size, 42u);
    EXPECT_EQ(parse_ehlo({"SIZE 7", "SIZE junk"}).size, 7u);
}

TEST(SmtpEhlo, ChoosesOnlyImplementedMechanisms) {
    // XOAUTH2 is recognised when parsed but cannot be chosen. Mechanisms that are offered but
    // unusable give Unsupported; no offer at all gives Auth, with the EHLO lines in the text.
    auto only = parse_ehlo({"x", "AUTH XOAUTH2 CRAM-MD5"});
    auto r = choose_auth_mechanism(only);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtocolErrorKind::Unsupported);
    EXPECT_EQ(
        r.error().detail,
        "服务器仅宣告暂不支持的 AUTH 机制（XOAUTH2 CRAM-MD5）；XOAUTH2 分支预留，CRAM-MD5 未实现");

    r = choose_auth_mechanism(parse_ehlo({"mx.example", "SIZE 10"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtocolErrorKind::Auth);
    EXPECT_EQ(r.error().detail, "服务器未宣告 AUTH 机制（EHLO 扩展清单：mx.example; SIZE 10）");

    r = choose_auth_mechanism(SmtpCapabilities{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "服务器未宣告 AUTH 机制（EHLO 扩展清单：（空））");

    EXPECT_EQ(choose_auth_mechanism(parse_ehlo({"AUTH PLAIN"})), AuthMechanism::Plain);
}

TEST(SmtpData, DotStuffingAndTerminator) {
    struct Case {
        std::string in, stuffed, payload;
    };
    // A dot is doubled at the start of the text and after an LF, with or without a CR before it,
    // but not inside a line. The payload then gets ".\r\n" if the text already ends in CRLF and
    // "\r\n.\r\n" otherwise, so a bare LF at the end is still followed by a full CRLF.
    const Case cases[] = {
        {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {".start\r\n", "..start\r\n", "..start\r\n.\r\n"},
        {"bare\nlf\n.x", "bare\nlf\n..x", "bare\nlf\n..x\r\n.\r\n"},
        {"ends in lf\n", "ends in lf\n", "ends in lf\n\r\n.\r\n"},
        {"mid.dot\r\n..two\r\n", "mid.dot\r\n...two\r\n", "mid.dot\r\n...two\r\n.\r\n"},
        {"", "", "\r\n.\r\n"},
        {"cr only\r", "cr only\r", "cr only\r\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(dot_stuff(as_bytes(c.in))), c.stuffed) << c.in;
        EXPECT_EQ(text_of(smtp_data_payload(as_bytes(c.in))), c.payload) << c.in;
    }
}

TEST(SmtpAuth, PlainResponseAndAddressCheck) {
    auto decoded = base64_decode(smtp_plain_response("me@example.org", "pw"));
    ASSERT_TRUE(decoded);
    // NUL, 14 bytes of user, NUL and 2 bytes of password make 18. The length must be given, since
    // a string built from the literal alone would stop at its first NUL.
    EXPECT_EQ(text_of(*decoded), std::string("\0me@example.org\0pw", 18));

    EXPECT_TRUE(check_smtp_address("a@example.org"));
    EXPECT_TRUE(check_smtp_address("张三@例子.中国"));
    // A line break would end the MAIL FROM or RCPT TO command early, and an angle bracket would
    // upset the address's own brackets, so such input is refused instead of escaped.
    for (std::string bad : {std::string("a@b\r\nRCPT TO:<x@y>"), std::string("a@b\n"),
                            std::string("a\0b", 3), std::string("a@b>"), std::string("<a@b")}) {
        auto r = check_smtp_address(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
    }
}
