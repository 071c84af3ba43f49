/*
 * Checks the text side of IMAP commands without a session or server: what gets written into a
 * command, and what gets read out of the server's answer. The writers are compared with the exact
 * wire text, or with a protocol error where the input must be refused. The readers take a whole
 * answer as raw lines, line ends included, so each case can mix lines that count with lines to be
 * skipped. The tests share no state and can run in any order.
 */
#include "protocol/imap_commands.hpp"

#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvan;
using namespace orvan::protocol;

namespace {

std::vector<Bytes> lines_of(std::initializer_list<std::string_view> lines) {
    std::vector<Bytes> out;
    for (auto l : lines)
        out.push_back(to_bytes(l));
    return out;
}

} // namespace

TEST(ImapCommands, Tags) {
    // The number is padded to four digits and simply grows past them, so 42 gives A0042 and 10000
    // gives A10000 with nothing cut off.
    EXPECT_EQ(format_imap_tag(1), "A0001");
    EXPECT_EQ(format_imap_tag(42), "A0042");
    EXPECT_EQ(format_imap_tag(9999), "A9999");
    EXPECT_EQ(format_imap_tag(10000), "A10000");
    EXPECT_EQ(format_imap_tag(4294967295u), "A4294967295");
}

TEST(ImapCommands, UidSets) {
    struct Case {
        std::vector<std::uint32_t> uids;
        const char* want;
    };
    // Neighbouring UIDs fold into a range, even just two of them, so 9 and 10 become 9:10 while 5
    // and 7 stay apart. The last case ends at the largest 32-bit value, where adding one to look
    // for the next neighbour would wrap to 0.
    const Case cases[] = {
        {{}, ""},           {{7}, "7"},
        {{1, 2, 3}, "1:3"}, {{1, 2, 3, 7, 9, 10}, "1:3,7,9:10"},
        {{5, 7}, "5,7"},    {{4294967294u, 4294967295u}, "4294967294:4294967295"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uid_set_text(c.uids), c.want) << c.want;
}

TEST(ImapCommands, QuotedStrings) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"user", "\"user\""}, {"a\"b", "\"a\\\"b\""},   {"pass\\", "\"pass\\\\\""},
        {"", "\"\""},         {"已发送", "\"已发送\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_imap_string(c.in), c.out) << c.in;
    // A line end inside a quoted string would end the command early, and the server would take "A2
    // DELETE INBOX" as a command of its own. The NUL case passes its length, since the string
    // would otherwise stop at "a".
    for (std::string bad : {std::string("a\r\nA2 DELETE INBOX"), std::string("x\n"),
                            std::string("x\r"), std::string("a\0b", 3)}) {
        auto r = quote_imap_string(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
    }
}

TEST(ImapCommands, MailboxArgumentsEncodeOnlyRawNonAscii) {
    EXPECT_EQ(imap_mailbox_argument("INBOX"), "\"INBOX\"");
    // Already in the server's form: sent as listed.
    EXPECT_EQ(imap_mailbox_argument("&XfJT0ZAB-"), "\"&XfJT0ZAB-\"");
    EXPECT_EQ(imap_mailbox_argument("Tom & Jerry"), "\"Tom & Jerry\"");
    EXPECT_EQ(imap_mailbox_argument("已发送"), "\"&XfJT0ZAB-\"");
    // The characters 53F0 5317 give U/BTFw in base64; modified UTF-7 writes the slash as a comma,
    // so the only "/" left is the hierarchy separator.
    EXPECT_EQ(imap_mailbox_argument("Archive/台北"), "\"Archive/&U,BTFw-\"");
    EXPECT_FALSE(imap_mailbox_argument("台北\r\n"));
}

TEST(ImapCommands, SpecialUse) {
    using V = std::vector<std::string>;
    EXPECT_EQ(special_use_from_attributes(V{"\\HasNoChildren", "\\Sent"}), SpecialUse::Sent);
    // Case is ignored, and the first attribute with a known use wins over later ones.
    EXPECT_EQ(special_use_from_attributes(V{"\\sent", "\\Trash"}), SpecialUse::Sent);
    EXPECT_EQ(special_use_from_attributes(V{"\\Junk"}), SpecialUse::Junk);
    EXPECT_EQ(special_use_from_attributes(V{"\\Drafts"}), SpecialUse::Drafts);
    EXPECT_EQ(special_use_from_attributes(V{"\\archive"}), SpecialUse::Archive);
    EXPECT_EQ(special_use_from_attributes(V{"inbox"}), SpecialUse::Inbox);
    EXPECT_EQ(special_use_from_attributes(V{"\\Inbox"}), SpecialUse::Inbox);
    EXPECT_EQ(special_use_from_attributes(V{"\\HasNoChildren"}), std::nullopt);
    // The whole word has to match; a known name as a prefix is not enough.
    EXPECT_EQ(special_use_from_attributes(V{"\\Sentx"}), std::nullopt);
}

TEST(ImapCommands, SelectCounters) {
    auto info = parse_select_response(lines_of({
        "* 172 EXISTS\r\n",
        "* 1 RECENT\r\n",
        "* OK [UIDVALIDITY 38] UIDs valid\r\n",
        "* OK [UIDNEXT 439] Predicted next UID\r\n",
        "* FLAGS (\\Answered \\Flagged)\r\n",
        "A0002 OK [READ-WRITE] SELECT completed\r\n",
    }));
    EXPECT_EQ(info.exists, 172u);
    EXPECT_EQ(info.uidvalidity, 38u);
    EXPECT_EQ(info.uidnext, 439u);
    EXPECT_EQ(info.highest_modseq, std::nullopt);
    EXPECT_FALSE(info.read_only);

    // 99999999999 does not fit in 32 bits, so UIDVALIDITY reads as 0, the same as the UIDNEXT that
    // was never sent. A missing HIGHESTMODSEQ is nullopt instead.
    info = parse_select_response(lines_of({
        "* 3 EXISTS\r\n",
        "* OK [UIDVALIDITY 99999999999] too big\r\n",
        "* OK [HIGHESTMODSEQ 715]\r\n",
        "* 9 FETCH (FLAGS (\\Seen))\r\n", // numbered, no EXISTS: ignored
        "* + EXISTS\r\n",                 // a lone sign is no number
        "A0003 OK [READ-ONLY] done\r\n",
    }));
    EXPECT_EQ(info.exists, 3u);
    EXPECT_EQ(info.uidvalidity, 0u);
    EXPECT_EQ(info.uidnext, 0u);
    EXPECT_EQ(info.highest_modseq, 715u);
    EXPECT_TRUE(info.read_only);

    // Later lines override earlier ones; an unreadable code resets.
    info = parse_select_response(lines_of({
        "* OK [UIDNEXT 5]\r\n",
        "* OK [UIDNEXT x]\r\n",
        "* OK [HIGHESTMODSEQ 9]\r\n",
        "* OK [HIGHESTMODSEQ 99999999999999999999999]\r\n",
        "* 4 EXISTS\r\n",
        "* +7 EXISTS\r\n",
    }));
    // The unreadable second code replaces the 5 with 0 rather than leaving the older value
    // standing.
    EXPECT_EQ(info.uidnext, 0u);
    EXPECT_EQ(info.highest_modseq, std::nullopt);
    // A plus sign in front of digits is accepted, so +7 overrides the 4 before it.
    EXPECT_EQ(info.exists, 7u);
}

TEST(ImapCommands, Xoauth2InitialResponse) {
    auto raw = base64_decode(xoauth2_initial_response("me@example.org", "tok"));
    ASSERT_TRUE(raw);
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // joined to "auth" it would read as \x01a, a different byte.
    EXPECT_EQ(std::string(as_text(*raw)), "user=me@example.org\x01"
                                          "auth=Bearer tok\x01\x01");
    raw = base64_decode(xoauth2_initial_response("u", ""));
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::string(as_text(*raw)), "user=u\x01"
                                          "auth=Bearer \x01\x01");
}

TEST(ImapCommands, DeleteRefusalsThatMeanGone) {
    // Either the response code or one of several phrasings is enough, in any case; "exists" alone
    // must not match.
    for (auto t : {"Mailbox doesn't exist: Foo", "[NONEXISTENT] Unknown", "No such folder",
                   "mailbox does not exist", "NO SUCH MAILBOX"})
        EXPECT_TRUE(says_mailbox_missing(t)) << t;
    for (auto t : {"Permission denied", "", "exists"})
        EXPECT_FALSE(says_mailbox_missing(t)) << t;
}

TEST(ImapCommands, ListResponse) {
    auto boxes = parse_list_response(lines_of({
        "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n",
        "* LIST (\\HasNoChildren) \"/\" INBOX\r\n",
        "* LIST (\\sent \\Trash) \"/\" Mixed\r\n",
        "* LIST () \"/\" {3}\r\n已\r\n",    // literal name
        "* LIST () \"/\" NIL\r\n",          // no name: skipped
        "* LIST () \"/\"\r\n",              // three values: skipped
        "* LIST (\\Noselect) NIL Flat\r\n", // NIL delimiter is fine
        "* LIST (unclosed\r\n",             // does not tokenize: skipped
        "* LSUB () \"/\" Other\r\n",
        "A0002 OK LIST done\r\n",
    }));
    // Stops here on a wrong count, since the checks below index into the list.
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[0].name, "Sent Items");
    EXPECT_EQ(boxes[0].attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
    EXPECT_EQ(boxes[0].special_use, SpecialUse::Sent);
    EXPECT_EQ(boxes[1].name, "INBOX");
    EXPECT_EQ(boxes[1].special_use, std::nullopt);
    EXPECT_EQ(boxes[2].special_use, SpecialUse::Sent);
    // The literal's {3} counts bytes, not characters: this one character is three bytes in UTF-8.
    EXPECT_EQ(boxes[3].name, "已");
    EXPECT_EQ(boxes[4].name, "Flat");
}

TEST(ImapCommands, CapabilityWords) {
    // Words from several untagged lines are joined in order, with quotes removed and the keyword
    // matched in any case. Codes in brackets are not read, whether on an untagged or a tagged
    // line.
    auto words = capability_words(lines_of({
        "* CAPABILITY IMAP4rev1 IDLE\r\n",
        "* OK [CAPABILITY IGNORED] hi\r\n",
        "* capability STARTTLS \"AUTH=PLAIN\"\r\n",
        "A0001 OK [CAPABILITY NOT-READ] done\r\n",
    }));
    EXPECT_EQ(words, (std::vector<std::string>{"IMAP4rev1", "IDLE", "STARTTLS", "AUTH=PLAIN"}));
    EXPECT_TRUE(capability_words(lines_of({"A0001 OK done\r\n"})).empty());
}
