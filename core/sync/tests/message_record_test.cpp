/*
 * Checks how one fetched IMAP item becomes a message record, from the small conversions (flag
 * bits, address JSON) up to whole records. Hand-filled items go to new_message_from_fetch, with
 * content already read or none, or to new_message_from_text with the raw text. Two wider tests run
 * stored messages: the received fixtures pass through a FETCH response written here and parsed
 * back, while the Python messages are only split. In both, the header section travels inside the
 * item and the text beside it. The tests share no changing state, and the clock matters only where
 * an item brings no usable date.
 */
#include "sync/message_record.hpp"

#include "common/time.hpp"
#include "mail/mailbox_list.hpp"
#include "tests/support/received_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvan::sync {
namespace {

using protocol::Envelope;
using protocol::EnvelopeAddress;
using protocol::FetchItem;

TEST(MessageRecordTest, FlagBitsFromImapNames) {
    struct Case {
        std::vector<std::string> flags;
        std::int64_t bits;
    };
    // The sums fix the single bits: \Seen alone is 1 elsewhere in these tests, so 5 makes \Flagged
    // 4 and 33 makes Forwarded 32, with or without the dollar sign. Letter case is ignored, but
    // the whole name has to match, backslash included, and the full-width letter in the last row
    // is not folded to its ASCII twin. Names without a bit, such as \Recent, add 0 instead of
    // failing.
    const Case cases[] = {
        {{"\\Seen", "\\Flagged"}, 5},
        {{"\\seen", "$Forwarded"}, 33},
        {{"\\Recent"}, 0},
        {{}, 0},
        {{"\\Answered", "\\Deleted", "\\Draft", "Forwarded"}, 2 | 8 | 16 | 32},
        {{"\\Seenx", "Seen", "\\ＳEEN"}, 0}, // other spellings add nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_flags_from_imap(c.flags), c.bits) << ::testing::PrintToString(c.flags);
}

TEST(MessageRecordTest, AddressJsonIsCompactWithNullNames) {
    // An empty list gives no value at all, not "[]", so a record can tell an absent field from a
    // filled one.
    EXPECT_EQ(addresses_to_json({}), std::nullopt);
    std::vector<EnvelopeAddress> list = {{"a@x.org", "A \"Q\""}, {"b@x.org", std::nullopt}};
    EXPECT_EQ(addresses_to_json(list),
              R"([{"name":"A \"Q\"","email":"a@x.org"},{"name":null,"email":"b@x.org"}])");
}

// The list is written without the JSON library; what it writes must be what
// the library wrote, which the rows of earlier releases hold and the pages
// read, whatever the names hold: bytes that are no UTF-8 among them.
TEST(MessageRecordTest, AddressJsonIsWhatTheJsonLibraryWrites) {
    auto library = [](const std::vector<EnvelopeAddress>& addresses) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // Each address becomes an object because both inner lists are a string key with a value.
        // The ordered type matters: the plain json type sorts its keys and would put "email"
        // before "name", which the compared text does not.
        for (const auto& address : addresses)
            list.push_back({{"name", address.name ? nlohmann::ordered_json(*address.name)
                                                  : nlohmann::ordered_json(nullptr)},
                            {"email", address.email}});
        // The indent of -1 gives the compact form, false leaves UTF-8 unescaped, and the replace
        // handler writes U+FFFD for invalid bytes where the default handler would throw.
        return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // The rows cover control characters, quotes and backslashes, multi-byte text, an empty name
    // (which is not null), and three kinds of broken UTF-8: a lead byte followed by a space, bytes
    // that can occur nowhere in UTF-8, and a three-byte character cut after two.
    const std::vector<std::vector<EnvelopeAddress>> cases = {
        {{"a@x.org", "tab\there, line\nthere, \x01"}},
        {{"q\"uote@x.org", "back\\slash"}, {"b@x.org", std::nullopt}},
        {{"zhang@x.cn", "张三 😀 Zoë"}, {"", ""}},
        {{"bad@x.org", "broken \xC3 name"}, {"fine@x.org", "Fine"}},
        {{"\xFF\xFE@x.org", std::nullopt}},
        {{"cut@x.org", "ends in \xE5\xBC"}},
    };
    for (const auto& list : cases)
        EXPECT_EQ(addresses_to_json(list), library(list)) << library(list);
}

// The uid of 42 and the \Seen flag set here are what later tests expect as uid 42 and flags 1.
// Size, date and header section stay unset, so a test that needs them adds them itself.
FetchItem item_with(Envelope envelope) {
    FetchItem item;
    item.uid = 42;
    item.flags = {"\\Seen"};
    item.envelope = std::move(envelope);
    return item;
}

TEST(MessageRecordTest, EnvelopeFieldsAndDecodedNames) {
    Envelope envelope;
    envelope.subject = "=?UTF-8?B?5L2g5aW9?= world";
    envelope.message_id = " <id@x> ";
    envelope.in_reply_to = "<parent@x>";
    envelope.from = {{"zhang@x.cn", "=?UTF-8?B?5byg5LiJ?="}};
    envelope.cc = {{"c1@x.org", "  Plain  Name "}, {"c2@x.org", std::nullopt}};
    // The 99 is the uidvalidity checked below; the last argument is the content, absent here.
    auto m = new_message_from_fetch(1, 2, 99, item_with(envelope), std::nullopt);
    EXPECT_EQ(m.uid, 42);
    EXPECT_EQ(m.uidvalidity, 99);
    EXPECT_EQ(m.subject, "你好 world");
    // Message-ID is stored as it came, with its outer spaces; only the subject and the names are
    // decoded.
    EXPECT_EQ(m.message_id, " <id@x> ");
    EXPECT_EQ(m.in_reply_to, "<parent@x>");
    EXPECT_EQ(m.from_text, "张三 <zhang@x.cn>");
    EXPECT_EQ(m.from_json, R"([{"name":"张三","email":"zhang@x.cn"}])");
    // No To: recipients are the Cc texts alone; the plain name keeps its spaces.
    EXPECT_EQ(m.recipients, "  Plain  Name  <c1@x.org>, c2@x.org");
    EXPECT_EQ(m.to_json, std::nullopt);
    EXPECT_EQ(m.cc_json,
              R"([{"name":"  Plain  Name ","email":"c1@x.org"},{"name":null,"email":"c2@x.org"}])");
    EXPECT_EQ(m.flags, 1);
    // The item carries no rfc822_size, which counts as 0.
    EXPECT_EQ(m.size, 0);
    // Without a body.
    EXPECT_EQ(m.body_text, "");
    EXPECT_FALSE(m.has_attachments);
    EXPECT_FALSE(m.body_complete);
}

TEST(MessageRecordTest, EnvelopeAddressesAsTheyAreAnswered) {
    // What Dovecot sends for From: "Newsletter" (no address), To:
    // undisclosed-recipients (no domain), From: "a@b"@odd.example and
    // To: "john doe"@odd.example: placeholders, and local parts unquoted.
    Envelope missing;
    // With both placeholders only the name is left: it becomes the whole text, and the JSON gets
    // an empty email.
    missing.from = {{"MISSING_MAILBOX@MISSING_DOMAIN", "Newsletter"}};
    // Only the domain is a placeholder here, so the local part stands alone, without an "@".
    missing.to = {{"undisclosed-recipients@MISSING_DOMAIN", std::nullopt}};
    // Neither name nor address remains, so the entry is dropped. The list is then empty, which
    // makes cc_json absent and adds nothing to the recipients.
    missing.cc = {{"MISSING_MAILBOX@MISSING_DOMAIN", std::nullopt}};
    auto m = new_message_from_fetch(1, 2, 99, item_with(missing), std::nullopt);
    EXPECT_EQ(m.from_text, "Newsletter");
    EXPECT_EQ(m.from_json, R"([{"name":"Newsletter","email":""}])");
    EXPECT_EQ(m.recipients, "undisclosed-recipients");
    EXPECT_EQ(m.cc_json, std::nullopt);

    Envelope quoted;
    // The last "@" has to be taken as the separator: the local part is then a@b, which needs
    // quotes to be a valid address. A space calls for quotes too, as in "john doe", while a plain
    // c stays bare.
    quoted.from = {{"a@b@odd.example", std::nullopt}};
    quoted.to = {{"john doe@odd.example", "John"}, {"c@odd.example", std::nullopt}};
    m = new_message_from_fetch(1, 2, 99, item_with(quoted), std::nullopt);
    EXPECT_EQ(m.from_text, "\"a@b\"@odd.example");
    EXPECT_EQ(m.recipients, "John <\"john doe\"@odd.example>, c@odd.example");
    EXPECT_EQ(m.to_json, R"([{"name":"John","email":"\"john doe\"@odd.example"},)"
                         R"({"name":null,"email":"c@odd.example"}])");
}

TEST(MessageRecordTest, MissingEnvelopeAndNilSubject) {
    FetchItem bare;
    bare.uid = 1;
    auto m = new_message_from_fetch(1, 2, 3, bare, std::nullopt);
    // A missing envelope gives an empty message_id but an absent subject, so the two need
    // different checks.
    EXPECT_EQ(m.message_id, "");
    EXPECT_EQ(m.subject, std::nullopt);
    EXPECT_EQ(m.from_text, "");
    EXPECT_EQ(m.recipients, "");
    for (const auto* json : {&m.from_json, &m.to_json, &m.cc_json, &m.bcc_json, &m.reply_to_json})
        EXPECT_EQ(*json, std::nullopt);
    EXPECT_EQ(m.flags, 0);

    Envelope no_subject;
    auto n = new_message_from_fetch(1, 2, 3, item_with(no_subject), std::nullopt);
    EXPECT_EQ(n.subject, std::nullopt);
}

TEST(MessageRecordTest, SinglePartBodyIsReadThroughItsHeader) {
    // GBK text in base64: only the header says so.
    const std::string header = "Content-Type: text/plain; charset=gbk\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string text = "xOO6ww==\r\n"; // 你好 in GBK
    FetchItem item = item_with({});
    item.header = to_bytes(header);
    auto m = new_message_from_text(1, 2, 3, item, to_bytes(text));
    EXPECT_EQ(m.body_text, "你好");
    // Reading a text sets body_complete, which stays false when a record is built without content.
    EXPECT_TRUE(m.body_complete);
    EXPECT_FALSE(m.has_attachments);

    const std::string multipart = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                  "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n"
                                  "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
                                  "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n";
    // Without a header section the text is read on its own.
    auto with_file = new_message_from_text(1, 2, 3, item_with({}), to_bytes(multipart));
    // The line break before a boundary belongs to the boundary, so the body has no trailing CRLF.
    EXPECT_EQ(with_file.body_text, "hello");
    EXPECT_TRUE(with_file.has_attachments);
}

TEST(MessageRecordTest, TwoRecordsOfOneItemDifferOnlyInIdentity) {
    // Every part of the item and the message filled in, so that a field taken
    // from anywhere but the input (a clock, a counter, a random source) shows.
    Envelope envelope;
    envelope.subject = "=?UTF-8?B?5L2g5aW9?=";
    envelope.message_id = "<id@x>";
    envelope.in_reply_to = "<parent@x>";
    envelope.from = {{"a@x.org", "A"}};
    envelope.to = {{"b@x.org", std::nullopt}};
    envelope.cc = {{"c@x.org", "C"}};
    envelope.bcc = {{"d@x.org", "D"}};
    envelope.reply_to = {{"r@x.org", "R"}};
    FetchItem item = item_with(envelope);
    item.flags = {"\\Seen", "\\Answered"};
    item.rfc822_size = 1234;
    const std::string message = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n"
                                "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
                                "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n";
    auto a = new_message_from_text(1, 2, 3, item, to_bytes(message));
    auto b = new_message_from_text(1, 2, 3, item, to_bytes(message));
    EXPECT_NE(a.uuid, b.uuid);
    EXPECT_EQ(a.uuid.size(), 26u);
    EXPECT_EQ(b.uuid.size(), 26u);
    // The item has neither an internal date nor a Date header, so this time comes from the clock.
    // Two calls can fall in different milliseconds, which is why it is evened out before the
    // comparison.
    EXPECT_GT(a.received_at, 0);
    // Apart from the identity (its ULID and the moment it was made) the two
    // records are one and the same.
    b.uuid = a.uuid;
    b.received_at = a.received_at;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.body_text, "hello");
    EXPECT_TRUE(a.has_attachments);
}

TEST(MessageRecordTest, TimesAndSizeComeFromTheServerThenTheDateHeader) {
    struct Case {
        std::optional<std::string> internal_date, date_header;
        std::optional<std::int64_t> received, sent; // received absent: the clock
    };
    // The received time is the internal date, else the Date header, else the clock; an unreadable
    // value counts as absent. The sent time comes from the Date header alone. In the first row the
    // two are 21 minutes apart, 02:23:25 and 02:44:25, hence 1260000 ms. In the second, "96" is
    // read as 1996 and PDT as -0700, and the missing seconds as 0, 25000 ms below the first row's
    // sent time.
    const Case cases[] = {
        {"17-Jul-1996 02:44:25 -0700", "Wed, 17 Jul 1996 02:23:25 -0700 (PDT)", 837596665000,
         837595405000},
        {std::nullopt, "17 Jul 96 02:23 PDT", 837595380000, 837595380000},
        {"not a date", "17 Jul 96 02:23 PDT", 837595380000, 837595380000},
        {"17-Jul-1996 02:44:25 -0700", "garbage", 837596665000, std::nullopt},
        {"17-Jul-1996 02:44:25 -0700", std::nullopt, 837596665000, std::nullopt},
        {std::nullopt, "garbage", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Envelope envelope;
        envelope.date = c.date_header;
        FetchItem item = item_with(envelope);
        item.internal_date = c.internal_date;
        item.rfc822_size = 1234;
        // Taken before the call, so that a clock reading must lie between this and a second
        // reading after it.
        const std::int64_t before = now_unix_ms();
        auto m = new_message_from_fetch(1, 2, 3, item, std::nullopt);
        const std::string label =
            c.internal_date.value_or("-") + " / " + c.date_header.value_or("-");
        EXPECT_EQ(m.sent_at, c.sent) << label;
        if (c.received)
            EXPECT_EQ(m.received_at, *c.received) << label;
        else
            EXPECT_TRUE(m.received_at >= before && m.received_at <= now_unix_ms()) << label;
        EXPECT_EQ(m.size, 1234) << label;
    }
}

} // namespace
} // namespace orvan::sync

namespace orvan::sync {
namespace {

// The e-mail test messages of Python's standard library (package
// libpython3.11-testsuite, installed by scripts/setup).
const std::filesystem::path kPythonCorpus = "/usr/lib/python3.11/test/test_email/data";

// What a server gives: line breaks as CRLF, the header section through its
// empty line apart from the text.
FetchItem fetched(const std::string& raw, std::string& text) {
    std::string crlf;
    // Only a bare line feed gets a carriage return: "a\nb\r\n" becomes "a\r\nb\r\n", and existing
    // CRLF pairs are not doubled.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r'))
            crlf += '\r';
        crlf += raw[i];
    }
    auto [header, rest] = orvan::testing::split_header(crlf);
    text = std::move(rest);
    FetchItem item;
    item.uid = 1;
    item.header = to_bytes(header);
    return item;
}

// An IMAP string as a server writes it: quoted when plain ASCII, else a
// literal holding the raw bytes (how Dovecot sends 8-bit header text).
std::string imap_string(const std::optional<std::string>& text) {
    if (!text)
        return "NIL";
    // Quotes and backslashes also go to the literal form, which needs no escaping. Bytes above 127
    // fail the test whether char is signed or not. An empty string passes and is written as "",
    // distinct from NIL.
    bool plain = std::all_of(text->begin(), text->end(),
                             [](char c) { return c >= 32 && c < 127 && c != '"' && c != '\\'; });
    if (plain)
        return "\"" + *text + "\"";
    // The count is in bytes, not characters: "张三" is announced as {6}.
    return "{" + std::to_string(text->size()) + "}\r\n" + *text;
}

// The FETCH response of a server for one stored message: its envelope
// built from the raw header fields, and BODY[HEADER].
FetchItem server_fetch(const std::string& header) {
    auto lines = mail::header_section_lines(header);
    auto field = [&](std::string_view name) { return mail::header_field(lines, name); };
    std::string from = "NIL";
    if (auto raw = field("From")) {
        from = "(";
        // An envelope address has four strings: name, source route, mailbox and host. The route is
        // NIL here.
        for (const auto& box : mail::parse_mailbox_list(*raw)) {
            auto at = box.email.find('@');
            from += "(" + imap_string(box.name) + " NIL " + imap_string(box.email.substr(0, at)) +
                    " " + imap_string(box.email.substr(at + 1)) + ")";
        }
        from += ")";
    }
    // The envelope's order is fixed: date, subject, from, sender, reply-to, to, cc, bcc,
    // in-reply-to, message-id. The From list stands in for sender and reply-to as well, and the
    // four NILs are to, cc, bcc and in-reply-to, so recipients are not covered by this path.
    std::string line = "* 1 FETCH (UID 7 FLAGS () ENVELOPE (" + imap_string(field("Date")) + " " +
                       imap_string(field("Subject")) + " " + from + " " + from + " " + from +
                       " NIL NIL NIL NIL " + imap_string(field("Message-ID")) + ") BODY[HEADER] " +
                       imap_string(header) + ")\r\n";
    auto item = protocol::parse_fetch_item(as_bytes(line));
    EXPECT_TRUE(item && *item);
    // The parse result has two layers, an error or an item that may be absent. Either failure is
    // reported above and gives an empty item, which the caller's check for a header section then
    // stops on.
    return item && *item ? **item : FetchItem{};
}

TEST(MessageRecordTest, ReceivedFixturesThroughTheRecordBuilder) {
    for (const auto& c : orvan::testing::received_cases()) {
        SCOPED_TRACE(std::string(c.file));
        auto [header, text] = orvan::testing::split_header(orvan::testing::read_received(c.file));
        FetchItem item = server_fetch(header);
        ASSERT_TRUE(item.header);
        // The content is kept in a variable because attachment names and the HTML part are checked
        // on it directly, not on the record.
        auto content = read_fetched_content(item, as_bytes(text));
        auto m = new_message_from_fetch(1, 2, 3, item, content);
        EXPECT_EQ(m.subject, c.subject);
        EXPECT_EQ(m.from_text, c.from);
        orvan::testing::expect_received_body(c, m.body_text);
        // These views point into content.attachments, so they must not outlive it.
        std::vector<std::string_view> names;
        for (const auto& a : content.attachments)
            names.push_back(a.filename);
        EXPECT_EQ(names, c.attachments);
        EXPECT_EQ(m.has_attachments, !c.attachments.empty());
        EXPECT_EQ(content.html.has_value(), c.html);
    }
}

TEST(MessageRecordTest, PythonCorpusBodiesNeverStartWithAHeaderLine) {
    std::vector<std::filesystem::path> files;
    // Without the directory the list stays empty and the count check below fails with the setup
    // hint, instead of the test passing on nothing.
    if (std::filesystem::is_directory(kPythonCorpus))
        for (const auto& entry : std::filesystem::directory_iterator(kPythonCorpus))
            if (entry.path().filename().string().starts_with("msg_"))
                files.push_back(entry.path());
    ASSERT_GE(files.size(), 40u) << kPythonCorpus << " is missing: run ./scripts/setup";
    // Directory order is unspecified; sorting makes every run go through the files alike.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        // Binary mode keeps the line breaks as stored, since fetched() converts them itself.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string text;
        FetchItem item = fetched(s.str(), text);
        auto m = new_message_from_text(1, 2, 3, item, to_bytes(text));
        for (const std::string& line : mail::header_section_lines(as_text(*item.header))) {
            // Every string starts with the empty string, so an empty line would always fail the
            // check below. Continuation lines are skipped because they are no header field of
            // their own.
            if (line.empty() || line[0] == ' ' || line[0] == '\t')
                continue;
            EXPECT_FALSE(m.body_text.starts_with(line)) << m.body_text.substr(0, 200);
        }
    }
}

} // namespace
} // namespace orvan::sync
