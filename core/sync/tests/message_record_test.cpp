#include "sync/message_record.hpp"

#include "common/time.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(addresses_to_json({}), std::nullopt);
    std::vector<EnvelopeAddress> list = {{"a@x.org", "A \"Q\""}, {"b@x.org", std::nullopt}};
    EXPECT_EQ(addresses_to_json(list),
              R"([{"name":"A \"Q\"","email":"a@x.org"},{"name":null,"email":"b@x.org"}])");
}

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
    auto m = new_message_from_fetch(1, 2, 99, item_with(envelope), std::nullopt);
    EXPECT_EQ(m.uid, 42);
    EXPECT_EQ(m.uidvalidity, 99);
    EXPECT_EQ(m.subject, "你好 world");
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
    EXPECT_EQ(m.size, 0);
    // Without a body.
    EXPECT_EQ(m.body_text, "");
    EXPECT_FALSE(m.has_attachments);
    EXPECT_FALSE(m.body_complete);
}

TEST(MessageRecordTest, MissingEnvelopeAndNilSubject) {
    FetchItem bare;
    bare.uid = 1;
    auto m = new_message_from_fetch(1, 2, 3, bare, std::nullopt);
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
    auto m = new_message_from_fetch(1, 2, 3, item_with({}), to_bytes(header + text));
    EXPECT_EQ(m.body_text, "你好");
    EXPECT_TRUE(m.body_complete);
    EXPECT_FALSE(m.has_attachments);

    const std::string multipart = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                  "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n"
                                  "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
                                  "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n";
    auto with_file = new_message_from_fetch(1, 2, 3, item_with({}), to_bytes(multipart));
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
    auto a = new_message_from_fetch(1, 2, 3, item, to_bytes(message));
    auto b = new_message_from_fetch(1, 2, 3, item, to_bytes(message));
    EXPECT_NE(a.uuid, b.uuid);
    EXPECT_EQ(a.uuid.size(), 26u);
    EXPECT_EQ(b.uuid.size(), 26u);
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
