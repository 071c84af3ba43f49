#include "store/threads.hpp"

#include "message_fixture.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"

namespace orvan::store::test {
namespace {

class ThreadListTest : public MessageStoreTest {
protected:
    std::vector<ThreadSummary> page(std::optional<std::int64_t> folder, std::int64_t offset = 0,
                                    std::int64_t limit = 50) {
        auto r = list_thread_summaries(db(), account_, folder, offset, limit);
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(std::vector<ThreadSummary>{});
    }
    std::vector<std::int64_t> thread_ids(const std::vector<ThreadSummary>& lines) {
        std::vector<std::int64_t> out;
        for (const auto& l : lines)
            out.push_back(l.thread_id);
        return out;
    }
};

TEST_F(ThreadListTest, ThreadWithoutLiveMessagesOnlyInTheAccountList) {
    NewMessage m = message("Gone");
    m.uidvalidity = 3;
    m.flags = kFlagFlagged;
    m.has_attachments = true;
    std::int64_t id = insert(m);
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), inbox_, 3));

    auto all = page(std::nullopt);
    ASSERT_EQ(all.size(), 1u);
    const ThreadSummary& line = all[0];
    EXPECT_EQ(line.thread_id, thread_of(id));
    EXPECT_EQ(line.account_id, account_);
    EXPECT_EQ(line.last_message_id, 0);
    EXPECT_EQ(line.subject, std::nullopt);
    EXPECT_EQ(line.from_text, "");
    EXPECT_EQ(line.snippet, "");
    EXPECT_EQ(line.flags, 0);
    EXPECT_FALSE(line.has_attachments);
    EXPECT_EQ(line.total_size, 0);
    EXPECT_EQ(line.message_count, 0);
    EXPECT_EQ(count_threads(db(), account_, std::nullopt).value(), 1);
    EXPECT_TRUE(page(inbox_).empty());
    EXPECT_EQ(count_threads(db(), account_, inbox_).value(), 0);
}

TEST_F(ThreadListTest, FolderListShowsTheNewestMessageOfThatFolder) {
    std::int64_t other = add_folder(account_, "Archive");
    NewMessage a = message("Topic");
    a.received_at = 100;
    a.body_text = "in inbox";
    NewMessage b = message("Re: Topic");
    b.folder_id = other;
    b.received_at = 300;
    b.flags = kFlagSeen;
    b.body_text = "in archive";
    std::int64_t aid = insert(a);
    std::int64_t bid = insert(b);
    // A newer, unrelated thread in the inbox only.
    NewMessage c = message("Else");
    c.received_at = 200;
    std::int64_t cid = insert(c);

    auto inbox = page(inbox_);
    ASSERT_EQ(thread_ids(inbox), (std::vector<std::int64_t>{thread_of(aid), thread_of(cid)}));
    EXPECT_EQ(inbox[0].last_message_id, aid);
    EXPECT_EQ(inbox[0].snippet, "in inbox");
    EXPECT_EQ(inbox[0].last_at, 300); // of the whole thread
    EXPECT_EQ(inbox[0].message_count, 2);
    EXPECT_EQ(inbox[0].unread_count, 1);
    auto archive = page(other);
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_EQ(archive[0].last_message_id, bid);
    EXPECT_EQ(archive[0].subject, "Re: Topic");
    EXPECT_EQ(archive[0].flags, kFlagSeen);
    EXPECT_EQ(page(std::nullopt)[0].last_message_id, bid);
    EXPECT_EQ(count_threads(db(), account_, inbox_).value(), 2);
    EXPECT_EQ(count_threads(db(), account_, other).value(), 1);
    EXPECT_EQ(count_threads(db(), account_, std::nullopt).value(), 2);
}

TEST_F(ThreadListTest, PinnedFirstThenNewestThenHigherId) {
    NewMessage old_pinned = message("Old");
    old_pinned.received_at = 10;
    std::int64_t p = thread_of(insert(old_pinned));
    NewMessage x = message("X");
    x.received_at = 500;
    std::int64_t tx = thread_of(insert(x));
    NewMessage y = message("Y");
    y.received_at = 500;
    std::int64_t ty = thread_of(insert(y));
    NewMessage z = message("Z");
    z.received_at = 400;
    std::int64_t tz = thread_of(insert(z));
    ASSERT_TRUE(db().execute("UPDATE thread SET is_pinned = 1, is_muted = 1 WHERE id = ?1", p));

    auto lines = page(std::nullopt);
    EXPECT_EQ(thread_ids(lines), (std::vector<std::int64_t>{p, ty, tx, tz}));
    EXPECT_TRUE(lines[0].is_pinned);
    EXPECT_TRUE(lines[0].is_muted);
    EXPECT_FALSE(lines[1].is_pinned);
    EXPECT_EQ(thread_ids(page(std::nullopt, 1, 2)), (std::vector<std::int64_t>{ty, tx}));
    EXPECT_TRUE(page(std::nullopt, 10, 5).empty());
    EXPECT_TRUE(page(std::nullopt, 0, 0).empty());
}

TEST_F(ThreadListTest, TotalSizeCountsBodyBytesAndAttachments) {
    NewMessage m = message("Size");
    m.body_text = "中文";
    std::int64_t id = insert(m);
    mail::AttachmentInfo a;
    a.size = 100;
    mail::AttachmentInfo b;
    b.size = 50;
    ASSERT_TRUE(replace_attachments(db(), id, std::vector{a, b}));
    EXPECT_EQ(page(std::nullopt)[0].total_size, 156);
}

TEST_F(ThreadListTest, ResidueSnippetsAreRepairedWithoutLosingStoredText) {
    struct Case {
        const char* name;
        std::string body;
        bool body_complete;
        std::string snippet;      // shown on the line
        std::string stored_body;  // afterwards
        std::string stored_state; // afterwards
    } cases[] = {
        // The cleaner would take "Hello" with the rule: the line gets the
        // cleaned text, the stored body stays whole.
        {"mixed", "Hello .a{background-color:red} world", true, "world",
         "Hello .a{background-color:red} world", "full"},
        // Nothing but residue: nothing can be lost, the body is cleared.
        {"pure residue", ".a{background-color:red}", true, "", "", "full"},
        // A header-only row is never raised to "full" by the repair.
        {"header only", ".a{background-color:red}", false, "", ".a{background-color:red}",
         "header_only"},
    };
    for (const auto& c : cases) {
        NewMessage m = message(c.name);
        m.body_text = c.body;
        m.body_complete = c.body_complete;
        std::int64_t id = insert(m);
        auto lines = page(std::nullopt);
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](auto& l) { return l.last_message_id == id; });
        ASSERT_NE(it, lines.end());
        EXPECT_EQ(it->snippet, c.snippet) << c.name;
        auto stored = get_message_record(db(), id).value().value();
        EXPECT_EQ(stored.body_text, c.stored_body) << c.name;
        EXPECT_EQ(std::string(fetch_state_text(stored.fetch_state)), c.stored_state) << c.name;
    }
}

TEST_F(ThreadListTest, MimeSourceSnippetsAreRepairedOnTheLineOnly) {
    NewMessage m = message("Raw");
    m.body_text = "Content-Type: text/plain\n\nthe real text\n";
    std::int64_t id = insert(m);
    auto lines = page(std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].snippet, "the real text");
    EXPECT_EQ(get_message_record(db(), id).value()->body_text, m.body_text);

    // Without a shown message the snippet is left as it is.
    std::vector<ThreadSummary> orphan_line(1);
    orphan_line[0].snippet = "Content-Type: text/plain";
    repair_summary_snippets(db(), orphan_line);
    EXPECT_EQ(orphan_line[0].snippet, "Content-Type: text/plain");
}

TEST_F(ThreadListTest, BrokenRowFailsTheWholePage) {
    insert(message("a"));
    std::int64_t id = insert(message("b"));
    ASSERT_TRUE(db().execute("UPDATE message SET flags = 'x' WHERE id = ?1", id));
    auto r = list_thread_summaries(db(), account_, std::nullopt, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("sql: "));
}

} // namespace
} // namespace orvan::store::test
