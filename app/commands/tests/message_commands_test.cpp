// The reading commands through the dispatcher, on an in-memory core, with
// the records compared as the JSON text the pages receive.

#include "api/open.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "common/bytes.hpp"
#include "store/attachments.hpp"
#include "store/threading.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <set>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Holds a second reference to the core beside the state's, so a test can write rows straight into
// the database and then read them back through the commands.
class MessageCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto templ = (fs::temp_directory_path() / "orvan-msgcmd-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
        state = std::make_unique<AppState>(dir);
        auto opened = api::open_ephemeral_core(dir);
        ASSERT_TRUE(opened) << opened.error().text();
        core = *opened;
        ASSERT_TRUE(state->core_slot().offer(core));
        // The database is new, so the account gets id 1, the inbox 1 and the archive 2. The tests
        // write these numbers directly into their JSON, so the order of the inserts must not
        // change.
        account = sql("INSERT INTO account(uuid, provider, auth_type, email, cred_ref) "
                      "VALUES ('a1', 'imap', 'password', 'me@example.com', 'c1')");
        inbox = sql("INSERT INTO folder(account_id, remote_name, display_name) VALUES (" +
                    std::to_string(account) + ", 'INBOX', 'INBOX')");
        archive = sql("INSERT INTO folder(account_id, remote_name, display_name) VALUES (" +
                      std::to_string(account) + ", 'Archive', 'Archive')");
    }

    void TearDown() override {
        // Both references to the core are dropped before the directory is removed, so that nothing
        // still uses the files in it.
        core.reset();
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Runs one statement and returns the last row id, which has a meaning only after an INSERT.
    // The lock is held across both steps so that no other insert can come between them.
    std::int64_t sql(const std::string& text) {
        auto lock = sync::lock_db(*core->db());
        EXPECT_TRUE(lock);
        auto done = (*lock)->execute(text);
        EXPECT_TRUE(done) << done.error().text();
        return (*lock)->last_insert_rowid();
    }

    std::int64_t store(store::NewMessage m, std::int64_t folder = 0) {
        ++counter;
        m.uuid = "u" + std::to_string(counter);
        m.account_id = account;
        m.folder_id = folder ? folder : inbox;
        m.uid = counter;
        m.uidvalidity = 1;
        if (m.message_id.empty())
            m.message_id = "<m" + std::to_string(counter) + "@example.com>";
        m.body_complete = true;
        auto lock = sync::lock_db(*core->db());
        auto outcome = store::upsert_message(**lock, m);
        EXPECT_TRUE(outcome) << outcome.error().text();
        return outcome ? outcome->id : -1;
    }

    // Gives the message exactly one attachment: a second call for the same message would replace
    // the first. It does not touch the message's own has_attachments field, which the caller sets.
    void attach(std::int64_t message, std::string filename, std::int64_t size) {
        mail::AttachmentInfo info;
        info.filename = std::move(filename);
        info.mime_type = "application/octet-stream";
        info.part_path = "2";
        info.transfer_encoding = "base64";
        info.size = size;
        auto lock = sync::lock_db(*core->db());
        auto done = store::replace_attachments(**lock, message, std::span(&info, 1));
        EXPECT_TRUE(done) << done.error().text();
    }

    ReplyOutcome call(const std::string& name, const std::string& json) {
        return testing::call_text_and_wait(*state, name, json);
    }

    // The ordered type keeps the members as they were received, so a dump can be compared as text.
    // A failed call is recorded and then parsed as "null", so no parse error hides the real one.
    nlohmann::ordered_json call_json(const std::string& name, const std::string& json) {
        auto out = call(name, json);
        EXPECT_TRUE(out.ok) << name << ": " << out.text;
        return nlohmann::ordered_json::parse(out.ok ? out.text : "null");
    }

    // Two threads: an encoded subject with a reply in the archive, and a
    // Chinese message with an attachment.
    void seed() {
        store::NewMessage first;
        first.message_id = "<root@example.com>";
        // Subject and sender are stored in their encoded form, and the list tests expect them
        // decoded as "测试 report" and "Jürgen".
        first.subject = "=?UTF-8?B?5rWL6K+V?= report";
        first.from_text = "=?utf-8?q?J=C3=BCrgen?= <j@example.com>";
        first.recipients = "me@example.com";
        first.body_text = "Quarterly numbers attached 测试";
        first.received_at = 1000;
        first.sent_at = 900;
        root = store(first);
        store::NewMessage reply;
        // These two fields tie the reply to the first message's thread, although it is stored in
        // another folder.
        reply.in_reply_to = "<root@example.com>";
        reply.refs = "<root@example.com>";
        reply.subject = "Re: 测试 report";
        reply.from_text = "Me <me@example.com>";
        reply.recipients = "j@example.com";
        reply.body_text = "Thanks, see https://example.com/q3";
        // The times interleave: 1000 and 3000 in the first thread, 2000 in the second. So the
        // first thread is the newest as a whole, while its inbox message alone is older than the
        // second thread.
        reply.received_at = 3000;
        // Flag 1 marks the reply as read, which leaves one unread message among the thread's two.
        reply.flags = 1;
        answer = store(reply, archive);
        store::NewMessage other;
        other.subject = "会议纪要";
        other.from_text = "Li <li@example.com>";
        other.recipients = "me@example.com";
        other.body_text = "明天开会讨论预算";
        other.received_at = 2000;
        other.has_attachments = true;
        chinese = store(other);
        attach(chinese, "budget.xlsx", 100);
    }

    // Gives -1 when no thread id is found, a value that can't match a real one.
    std::int64_t thread_of(std::int64_t message) {
        auto lock = sync::lock_db(*core->db());
        return (*lock)
            ->query_int("SELECT thread_id FROM message WHERE id = ?1", message)
            .value_or(-1);
    }

    fs::path dir;
    std::unique_ptr<AppState> state;
    std::shared_ptr<api::AppCore> core;
    std::int64_t account = 0, inbox = 0, archive = 0;
    std::int64_t root = 0, answer = 0, chinese = 0;
    int counter = 0;
};

TEST_F(MessageCommands, ThreadListRecordsAndCounts) {
    seed();
    std::string t1 = std::to_string(thread_of(root));
    std::string t2 = std::to_string(thread_of(chinese));
    auto all = call("list_threads", R"({"accountId":1,"folderId":null,"offset":0,"limit":10})");
    ASSERT_TRUE(all.ok) << all.text;
    // totalSize counts the bytes of the newest message's body and its attachments. The reply has
    // 34 and no attachment, and the first message's body is not added. The Chinese body is eight
    // characters of three bytes, 24, plus 100 for the attachment: 124.
    EXPECT_EQ(
        all.text,
        R"([{"threadId":)" + t1 + R"(,"accountId":1,"lastMessageId":)" + std::to_string(answer) +
            R"(,"subject":"Re: 测试 report","fromText":"Me <me@example.com>","snippet":)"
            R"("Thanks, see https://example.com/q3","lastAt":3000,"unreadCount":1,)"
            R"("messageCount":2,"isPinned":false,"isMuted":false,"flags":1,)"
            R"("hasAttachments":false,"totalSize":34},{"threadId":)" +
            t2 + R"(,"accountId":1,"lastMessageId":)" + std::to_string(chinese) +
            R"(,"subject":"会议纪要","fromText":"Li <li@example.com>","snippet":"明天开会讨论预算",)"
            R"("lastAt":2000,"unreadCount":1,"messageCount":1,"isPinned":false,)"
            R"("isMuted":false,"flags":0,"hasAttachments":true,"totalSize":124}])");

    // In the inbox the first thread shows its inbox message, decoded, while
    // its counters still cover the whole thread.
    auto in_inbox =
        call_json("list_threads", R"({"accountId":1,"folderId":1,"offset":0,"limit":10})");
    // The first thread still leads here, though its inbox message is from 1000 and the other from
    // 2000: the order follows the last activity of the whole thread, 3000, even within one folder.
    ASSERT_EQ(in_inbox.size(), 2u);
    EXPECT_EQ(in_inbox[0]["lastMessageId"], root);
    EXPECT_EQ(in_inbox[0]["subject"], "测试 report");
    EXPECT_EQ(in_inbox[0]["fromText"], "Jürgen <j@example.com>");
    EXPECT_EQ(in_inbox[0]["messageCount"], 2);
    EXPECT_EQ(in_inbox[0]["lastAt"], 3000);

    // The text is only the start of the expected answer, which is enough to show which thread
    // comes first. A limit of -1 does not empty the list, an offset of -5 acts as 0, a missing
    // folderId means all folders, and an unknown account or folder gives an empty result rather
    // than an error.
    struct Case {
        std::string name, args, text;
    } cases[] = {
        {"list_threads_count", R"({"accountId":1})", "2"},
        {"list_threads_count", R"({"accountId":1,"folderId":2})", "1"},
        {"list_threads_count", R"({"accountId":99})", "0"},
        {"list_threads", R"({"accountId":1,"offset":1,"limit":-1})", "[{\"threadId\":" + t2},
        {"list_threads", R"({"accountId":1,"offset":-5,"limit":1})", "[{\"threadId\":" + t1},
        {"list_threads", R"({"accountId":1,"offset":5,"limit":10})", "[]"},
        {"list_threads", R"({"accountId":1,"folderId":77,"offset":0,"limit":10})", "[]"},
        {"list_threads", R"({"accountId":1,"offset":0})",
         "invalid args `limit` for command `list_threads`: command list_threads missing required "
         "key limit"},
    };
    for (const auto& c : cases) {
        auto out = call(c.name, c.args);
        EXPECT_TRUE(out.text.starts_with(c.text)) << c.name << " " << c.args << " -> " << out.text;
    }
}

TEST_F(MessageCommands, SearchRecordsAndRefusals) {
    seed();
    // The comma only separates the words. 测试 also stands in the reply's subject, but the result
    // has one row per thread.
    auto found = call("search_threads", R"({"query":"Quarterly, 测试","offset":0,"limit":10})");
    ASSERT_TRUE(found.ok) << found.text;
    auto rows = nlohmann::ordered_json::parse(found.text);
    ASSERT_EQ(rows.size(), 1u);
    // The row shows the message that matched, not the thread's newest one, which is the reply; the
    // message count still covers the whole thread.
    EXPECT_EQ(rows[0]["lastMessageId"], root);
    EXPECT_EQ(rows[0]["subject"], "测试 report");
    EXPECT_EQ(rows[0]["messageCount"], 2);

    // An attachment name match comes first, with its stored snippet.
    store::NewMessage old;
    old.subject = "Old";
    old.from_text = "x@example.com";
    old.body_text = "nothing relevant here";
    // The time 10 makes this the oldest message of all, so its first place below can't come from
    // its date.
    old.received_at = 10;
    auto old_id = store(old);
    attach(old_id, "Quarterly-Plan.pdf", 5);
    // The lower-case query finds "Quarterly" both in the file name and in a body, so case does not
    // matter.
    rows = call_json("search_threads", R"({"query":"quarterly","offset":0,"limit":10})");
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["lastMessageId"], old_id);
    EXPECT_EQ(rows[0]["snippet"], "nothing relevant here");
    // A match in the text gets a snippet with the found word in brackets.
    EXPECT_EQ(rows[1]["snippet"], "[Quarterly] numbers attached 测试");
    EXPECT_EQ(call("search_threads_count", R"({"query":"quarterly"})").text, "2");
    EXPECT_EQ(call("search_threads_count", R"({"query":"会议","accountId":1})").text, "1");
    EXPECT_EQ(call("search_threads_count", R"({"query":"会议","accountId":2})").text, "0");
    EXPECT_EQ(call("search_threads", R"({"query":"quarterly","offset":0,"limit":0})").text, "[]");
    // Punctuation alone leaves no word to search for and is refused just like an empty string. The
    // presence of an offset in the arguments decides which of the two commands is called.
    for (const char* refused : {R"({"query":"?!，。","offset":0,"limit":5})", R"({"query":""})"}) {
        auto out =
            call(std::string(refused).find("offset") != std::string::npos ? "search_threads"
                                                                          : "search_threads_count",
                 refused);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text, "配置缺失或非法: 空查询");
    }
}

TEST_F(MessageCommands, MessageListsInTheirOrder) {
    seed();
    std::string t1 = std::to_string(thread_of(root));
    auto thread =
        call_json("list_thread_messages", R"({"threadId":)" + t1 + R"(,"offset":0,"limit":10})");
    ASSERT_EQ(thread.size(), 2u);
    // A thread is read from oldest to newest, while the folder list below puts the newest first.
    EXPECT_EQ(thread[0]["id"], root);
    EXPECT_EQ(thread[1]["id"], answer);
    auto folder = call("list_messages", R"({"folderId":1,"offset":0,"limit":10})");
    ASSERT_TRUE(folder.ok) << folder.text;
    auto rows = nlohmann::ordered_json::parse(folder.text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], chinese);
    // In this list the attachments array is empty although one is stored, and totalSize is 24, the
    // body alone; the thread list counted 124 for the same message. sentAt is null because the
    // seed left it unset.
    EXPECT_EQ(
        rows[0].dump(),
        R"({"id":)" + std::to_string(chinese) +
            R"(,"accountId":1,"folderId":1,"uid":3,"messageIdHeader":"<m3@example.com>",)"
            R"("subject":"会议纪要","fromText":"Li <li@example.com>","recipients":"me@example.com",)"
            R"("snippet":"明天开会讨论预算","bodyText":"明天开会讨论预算","flags":0,)"
            R"("hasAttachments":true,"fetchState":"full","sentAt":null,"receivedAt":2000,)"
            R"("orphaned":false,"safeHtml":null,"riskFlags":0,"isEncrypted":false,)"
            R"("pgpSignatureState":null,"pgpLocked":false,"totalSize":24,"attachments":[]})");
    EXPECT_EQ(rows[1]["subject"], "测试 report");
    // An offset equal to the number of rows lies just past the end and gives an empty list.
    EXPECT_EQ(call("list_messages", R"({"folderId":1,"offset":2,"limit":10})").text, "[]");
}

TEST_F(MessageCommands, GetMessageAnswer) {
    seed();
    auto out = call("get_message", R"({"messageId":)" + std::to_string(answer) + "}");
    ASSERT_TRUE(out.ok) << out.text;
    auto view = nlohmann::ordered_json::parse(out.text);
    // The keys are joined into one string, so an added, missing or reordered member fails the
    // comparison.
    std::string keys;
    for (const auto& [key, value] : view.items())
        keys += key + " ";
    EXPECT_EQ(keys, "record plainHtml safeHtml links ");
    EXPECT_EQ(view["links"].dump(),
              R"([{"url":"https://example.com/q3","text":"","risky":false}])");
    // The address in the plain text becomes a link that carries its target in data-jurl and has no
    // href.
    EXPECT_NE(
        view["plainHtml"].get<std::string>().find(
            R"(Thanks, see <a data-jurl="https://example.com/q3">https://example.com/q3</a>)"),
        std::string::npos);
    EXPECT_EQ(view["record"]["attachments"].size(), 0u);
    EXPECT_EQ(call("get_message", R"({"messageId":4242})").text, "存储层: not found: message 4242");
    EXPECT_EQ(call("get_message", R"({"messageId":"1"})").text,
              "invalid args `messageId` for command `get_message`: invalid type: string \"1\", "
              "expected i64");
}

TEST_F(MessageCommands, PagingWhileNewMailArrives) {
    // Offset paging over a list that grows at the top: new threads push the
    // older ones down, so a later page may show again the rows just above
    // it (the page drops them by thread id), but no thread that was there
    // when paging began is ever skipped.
    std::set<std::int64_t> before;
    // The nine messages don't refer to one another, and each is expected to form a thread of its
    // own, with later ones more recent: 1000 up to 1008.
    for (int i = 0; i < 9; ++i) {
        store::NewMessage m;
        m.subject = "Thread " + std::to_string(i);
        m.from_text = "a@example.com";
        m.body_text = "text";
        m.received_at = 1000 + i;
        before.insert(thread_of(store(m)));
    }
    std::set<std::int64_t> seen;
    std::vector<std::int64_t> order;
    // With one arrival after each of the first six pages, the list moves down by one while the
    // offset moves by two. Page 0 shows threads 8 and 7, page 1 shows 7 again and then 6. In the
    // end there are 15 rows: page 7 shows the last one, and page 8, at offset 16, is empty and
    // ends the loop.
    for (int page = 0;; ++page) {
        auto rows = call_json("list_threads", R"({"accountId":1,"offset":)" +
                                                  std::to_string(page * 2) + R"(,"limit":2})");
        if (rows.empty())
            break;
        for (const auto& row : rows) {
            auto id = row["threadId"].get<std::int64_t>();
            // Rows seen on an earlier page are dropped here by thread id, so the order keeps only
            // first sightings.
            if (seen.insert(id).second)
                order.push_back(id);
        }
        if (page >= 6)
            continue;
        store::NewMessage arrival;
        arrival.subject = "New " + std::to_string(page);
        arrival.from_text = "b@example.com";
        arrival.body_text = "text";
        // Later than the 1008 of the newest old thread, so each arrival goes to the very top.
        arrival.received_at = 5000 + page;
        store(arrival);
    }
    for (auto id : before)
        EXPECT_TRUE(seen.count(id)) << "thread " << id << " was skipped";
    // What was first seen keeps the list's order: newest activity first.
    std::vector<std::int64_t> old_in_order;
    for (auto id : order)
        if (before.count(id))
            old_in_order.push_back(id);
    // Thread ids grow in the order the threads were made, so newest first means descending ids;
    // read through reverse iterators, that is an ascending sequence.
    EXPECT_TRUE(std::is_sorted(old_in_order.rbegin(), old_in_order.rend()));
}

} // namespace
} // namespace orvan::commands
