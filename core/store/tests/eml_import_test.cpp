#include "common/time.hpp"
#include "store/eml_import.hpp"
#include "store/messages.hpp"
#include "store/threading.hpp"
#include "test_db.hpp"
#include "tests/support/received_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ORVAN_SOURCE_DIR) + "/core/store/tests/data/eml/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class EmlImportTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        account_ = add_account();
        folder_ = add_folder("INBOX");
    }
    std::int64_t add_folder(const std::string& name) {
        auto r = db().execute(
            "INSERT INTO folder(account_id, remote_name, display_name) VALUES (?1, ?2, ?2)",
            account_, name);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }
    MessageRecord import(std::string_view raw, std::int64_t folder = 0) {
        auto id = import_eml_message(db(), account_, folder ? folder : folder_, raw);
        EXPECT_TRUE(id) << id.error().text();
        if (!id)
            return {};
        auto row = get_message_record(db(), *id);
        EXPECT_TRUE(row && *row);
        return row && *row ? **row : MessageRecord{};
    }
    std::int64_t account_ = 0;
    std::int64_t folder_ = 0;
};

TEST_F(EmlImportTest, RealWorldFilesFieldByField) {
    auto before = now_unix_ms();

    auto m = import(fixture("multipart.eml"));
    EXPECT_EQ(m.uuid.size(), 26u);
    EXPECT_EQ(m.account_id, account_);
    EXPECT_EQ(m.folder_id, folder_);
    EXPECT_EQ(m.message_id, "report-1@example.cn");
    EXPECT_EQ(m.in_reply_to, "prev@example.cn");
    EXPECT_EQ(m.refs, R"(["root@example.cn","prev@example.cn"])");
    EXPECT_EQ(m.subject, "Quarterly report");
    EXPECT_EQ(m.from_text, "Zhang San <zhang@example.cn>");
    EXPECT_EQ(m.recipients, "bob@example.com, carol@example.org"); // Cc is not read
    EXPECT_EQ(m.body_text, "Hello 你好, the figures are attached.");
    EXPECT_EQ(m.received_at, 1643679000000); // +0800 counts eight hours earlier
    EXPECT_EQ(m.sent_at, 1643679000000);
    EXPECT_EQ(m.size, std::int64_t(fixture("multipart.eml").size()));
    EXPECT_FALSE(m.has_attachments);
    EXPECT_FALSE(m.body_html_ref);
    EXPECT_FALSE(m.raw_ref);
    EXPECT_FALSE(m.from_json);
    EXPECT_FALSE(m.to_json);
    EXPECT_EQ(m.flags, kFlagSeen);
    EXPECT_EQ(m.fetch_state, FetchState::Full);
    EXPECT_EQ(m.risk_flags, 0);
    EXPECT_FALSE(m.snippet_text.empty());
    EXPECT_NE(m.snippet_text.find("Hello"), std::string::npos);

    m = import(fixture("html_only.eml"));
    EXPECT_EQ(m.subject, "中文主题");
    EXPECT_EQ(m.from_text, "Café Owner <cafe@example.fr>");
    EXPECT_EQ(m.recipients, "lisi@example.cn");
    EXPECT_EQ(m.message_id, "");
    EXPECT_FALSE(m.in_reply_to);
    EXPECT_FALSE(m.refs);
    EXPECT_EQ(m.body_text, "Fish & chips\n中文正文"); // the paragraph ends a line
    EXPECT_EQ(m.received_at, 1643725800000);          // two-digit year, obsolete zone

    m = import(fixture("groups.eml"));
    EXPECT_EQ(m.from_text, "Ann Lee <ann@x.org>");
    EXPECT_EQ(m.recipients, "a@x.org, b@x.org, c@x.org, d@x.org");
    EXPECT_EQ(m.subject, "Re: Grüße aus Berlin");
    EXPECT_EQ(m.message_id, "double@x.org");
    EXPECT_FALSE(m.in_reply_to);
    EXPECT_EQ(m.body_text, "Grüße!");
    EXPECT_GE(m.received_at, before); // the epoch itself is no usable date

    m = import(fixture("headers_only.eml"));
    EXPECT_EQ(m.from_text, "bare@x.org");
    EXPECT_EQ(m.recipients, "");
    EXPECT_EQ(m.subject, "");
    EXPECT_EQ(m.message_id, "");
    EXPECT_EQ(m.body_text, "");
    EXPECT_GE(m.received_at, before);

    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM attachment"), 0);
}

// The same received mail the sync engine is checked with: the import reads
// the body through the message's header as well, and raw 8-bit header text
// in the message's charset.
TEST_F(EmlImportTest, ReceivedFixtures) {
    for (const auto& c : orvan::testing::received_cases()) {
        SCOPED_TRACE(std::string(c.file));
        auto m = import(orvan::testing::read_received(c.file));
        EXPECT_EQ(m.subject, c.subject);
        EXPECT_EQ(m.from_text, c.from);
        orvan::testing::expect_received_body(c, m.body_text);
    }
}

TEST_F(EmlImportTest, SenderForms) {
    struct Case {
        const char* from;
        const char* want;
    };
    const Case cases[] = {
        {"Ann <ann@x.org>", "Ann <ann@x.org>"},
        {"ann@x.org", "ann@x.org"},
        {"\"\" <ann@x.org>", "ann@x.org"},
        {"Ann <>", ""}, // the parser drops an entry without an address
        {"Ann <>, Bo <bo@x.org>", "Bo <bo@x.org>"},
        {"Empty: ;, Full: Bo <bo@x.org>;", "Bo <bo@x.org>"},
        {"", ""},
    };
    for (const Case& c : cases) {
        auto m = import(std::string("From: ") + c.from + "\nSubject: s\n\nbody\n");
        EXPECT_EQ(m.from_text, c.want) << c.from;
    }
}

TEST_F(EmlImportTest, DeeplyNestedAddressGroupsAreImportedWithoutCrashing) {
    // Every ":" opens a group inside the last one, and the MIME parser
    // recurses once per group: this overflowed the stack.
    std::string groups;
    for (int i = 0; i < 100000; ++i)
        groups += "g: ";
    auto m =
        import("From: " + groups + "ann@x.org\nTo: " + groups + "bo@x.org\nSubject: s\n\nbody\n");
    EXPECT_EQ(m.subject, "s");
    EXPECT_EQ(m.body_text, "body");
}

TEST_F(EmlImportTest, IdentifiersAndDates) {
    auto before = now_unix_ms();
    struct Case {
        const char* headers;
        const char* message_id;
        std::optional<std::string> in_reply_to;
        std::optional<std::int64_t> received_at; // absent: the current time
    };
    const Case cases[] = {
        {"Message-ID: <<a@b>>\nDate: Tue, 5 Mar 2024 12:00:00 +0000\n", "a@b", std::nullopt,
         1709640000000},
        {"Message-ID: <>\nIn-Reply-To: <<p@q>>\nDate: Tue, 5 Mar 2024 20:00:00 +0800\n", "", "p@q",
         1709640000000},
        {"Message-ID: <x@y>\nMessage-ID: <last@y>\nDate: not a date\n", "last@y", std::nullopt,
         std::nullopt},
        {"Message-ID: <=?utf-8?q?x?=@y>\n", "=?utf-8?q?x?=@y", std::nullopt, std::nullopt},
        {"Date: Thu, 01 Jan 1970 00:00:00 +0000\n", "", std::nullopt, std::nullopt},
        {"Date: Wed, 31 Dec 1969 23:00:00 +0000\n", "", std::nullopt, std::nullopt},
        {"Date: Tue, 5 Mar 2024 9:05:00 +0000\n", "", std::nullopt, 1709629500000},
        // Looser than RFC 5322, read as GMime reads it.
        {"Date: 5 Mar 2024 12:00:00 GMT+0000\n", "", std::nullopt, 1709640000000},
    };
    for (const Case& c : cases) {
        auto m = import(std::string("From: a@b\n") + c.headers + "\nbody\n");
        EXPECT_EQ(m.message_id, c.message_id) << c.headers;
        EXPECT_EQ(m.in_reply_to, c.in_reply_to) << c.headers;
        // The Date is when the message was sent, and when it arrived.
        EXPECT_EQ(m.sent_at, c.received_at) << c.headers;
        if (c.received_at) {
            EXPECT_EQ(m.received_at, *c.received_at) << c.headers;
        } else {
            EXPECT_GE(m.received_at, before) << c.headers;
        }
    }
}

TEST_F(EmlImportTest, AFileSavedFromAnMboxKeepsItsMessage) {
    auto m = import("From someone@example.org Tue Mar  5 12:00:00 2024\r\n"
                    "From: Some One <someone@example.org>\r\nSubject: saved\r\n\r\nbody\r\n");
    EXPECT_EQ(m.subject, "saved");
    EXPECT_EQ(m.from_text, "Some One <someone@example.org>");
    EXPECT_EQ(m.body_text, "body");
    EXPECT_EQ(m.size, 62); // the message, without the line before it
}

TEST_F(EmlImportTest, BytesThatAreNoMessageStoreNothing) {
    for (std::string_view raw :
         {std::string_view(""), std::string_view("no header here\n\nbody")}) {
        auto r = import_eml_message(db(), account_, folder_, raw);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_config());
        EXPECT_EQ(r.error().detail(), "EML 解析失败（非合法 RFC822）");
    }
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM message"), 0);
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM thread"), 0);
}

// Imports exist only locally: they must never share a UID and UIDVALIDITY
// with a message a server can list, or the next synchronisation (or a
// queued server operation) would treat one as the other.
TEST_F(EmlImportTest, ImportsNeverCollideWithServerMessages) {
    NewMessage server;
    server.uuid = "server-57";
    server.account_id = account_;
    server.folder_id = folder_;
    server.uid = 57;
    server.uidvalidity = 1;
    server.subject = "server";
    server.body_complete = true;
    ASSERT_TRUE(upsert_message(db(), server));

    const std::string raw = "From: a@b\nSubject: imported\n\nbody\n";
    auto first = import(raw);
    auto second = import(raw); // the same file twice is two messages
    auto other = import(raw, add_folder("Other"));
    EXPECT_EQ(first.uidvalidity, kLocalUidValidity);
    EXPECT_EQ(first.uid, -1);
    EXPECT_EQ(second.uid, -2);
    EXPECT_EQ(other.uid, -3); // unique in the account, so folders can merge
    EXPECT_NE(first.id, second.id);
    for (const auto& m : {first, second, other})
        EXPECT_TRUE(is_local_message(m.uid, m.uidvalidity));
    EXPECT_FALSE(is_local_message(57, 1));

    // The server's messages 1 and 2 arrive later: they are new rows and leave
    // the imports alone.
    for (std::int64_t uid : {1, 2}) {
        server.uuid = "server-" + std::to_string(uid);
        server.uid = uid;
        server.flags = 0;
        auto r = upsert_message(db(), server);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->is_inserted());
    }
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM message WHERE flags = 1 AND uidvalidity = 0"), 3);
    auto next = next_local_uid(db(), account_);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, -4);
}

// The next local UID is one seek in the index of local rows, whatever the
// account holds: a read of every row made each import slower than the last.
TEST_F(EmlImportTest, TheNextLocalUidIsAnIndexSeek) {
    const std::string steps = query_plan(db(), kNextLocalUidSql, account_);
    EXPECT_NE(steps.find("USING COVERING INDEX idx_message_local_uid (account_id=? AND uid<?)"),
              std::string::npos)
        << steps;
    EXPECT_EQ(steps.find("SCAN"), std::string::npos) << steps;
    auto first = next_local_uid(db(), account_);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, -1);
}

TEST_F(EmlImportTest, RepliesThreadWithTheirParent) {
    auto parent = import("From: a@b\nSubject: Plans\nMessage-ID: <root@x>\n\nfirst\n");
    auto reply = import("From: c@d\nSubject: Different words\nMessage-ID: <r2@x>\n"
                        "References: <root@x> <r1@x>\n\nsecond\n");
    EXPECT_EQ(reply.thread_id, parent.thread_id);
    EXPECT_EQ(scalar(db(), "SELECT message_count FROM thread WHERE id = " +
                               std::to_string(parent.thread_id)),
              2);
}

} // namespace
