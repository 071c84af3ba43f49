/*
 * Checks the thread lists shown for an account, for one folder and for the trash: which threads
 * appear, in what order, and which message stands for each. Small tests fix single rules with
 * hand-made messages. Two larger ones fill the store from seeded random numbers and compare the
 * pages with a slower reference, a plain SQL join in one and a merge in memory in the other.
 * Messages are orphaned after they are inserted, so the lists are also tried with threads that
 * have lost some of their messages. Listing also repairs snippets that hold leftover markup or raw
 * mail source.
 */
#include "store/threads.hpp"

#include "common/try.hpp"
#include "message_fixture.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

namespace orvan::store::test {
namespace {

class ThreadListTest : public MessageStoreTest {
protected:
    // A failed listing is recorded and gives an empty vector, so a caller that indexes the result
    // has to check its size first. No folder means the list of the whole account.
    std::vector<ThreadSummary> page(std::optional<std::int64_t> folder, std::int64_t offset = 0,
                                    std::int64_t limit = 50) {
        auto r = list_thread_summaries(db(), account_, folder, offset, limit);
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(std::vector<ThreadSummary>{});
    }
    // The ids keep the order of the lines, so comparing them checks the sorting as well as which
    // threads are there.
    std::vector<std::int64_t> thread_ids(const std::vector<ThreadSummary>& lines) {
        std::vector<std::int64_t> out;
        for (const auto& l : lines)
            out.push_back(l.thread_id);
        return out;
    }
};

TEST_F(ThreadListTest, ThreadWithoutLiveMessagesOnlyInTheAccountList) {
    NewMessage m = message("Gone");
    // The flags, the attachment mark and the text are set so that the zeros and empty values below
    // mean something: they prove that nothing is taken from the orphaned message.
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
    // An id of 0 stands for a line without a shown message. The thread row itself remains, so the
    // account list and its count still include it, while a folder list requires a live message in
    // that folder.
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
    // The prefix is cut for the subject match, so this message joins the thread of the first
    // although it lies in another folder.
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
    // Topic comes before Else because the order follows the time of the whole thread, 300 against
    // 200. The message of Topic shown in the inbox is from 100, so sorting by the shown message
    // would turn the two around.
    ASSERT_EQ(thread_ids(inbox), (std::vector<std::int64_t>{thread_of(aid), thread_of(cid)}));
    EXPECT_EQ(inbox[0].last_message_id, aid);
    EXPECT_EQ(inbox[0].snippet, "in inbox");
    EXPECT_EQ(inbox[0].last_at, 300); // of the whole thread
    EXPECT_EQ(inbox[0].message_count, 2);
    // The message in the archive is seen and the one in the inbox is not. The counters cover the
    // thread across its folders, unlike the shown message and its snippet.
    EXPECT_EQ(inbox[0].unread_count, 1);
    auto archive = page(other);
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_EQ(archive[0].last_message_id, bid);
    EXPECT_EQ(archive[0].subject, "Re: Topic");
    EXPECT_EQ(archive[0].flags, kFlagSeen);
    // Without a folder the newest live message of the whole thread stands for it, here the one in
    // the archive.
    EXPECT_EQ(page(std::nullopt)[0].last_message_id, bid);
    EXPECT_EQ(count_threads(db(), account_, inbox_).value(), 2);
    EXPECT_EQ(count_threads(db(), account_, other).value(), 1);
    EXPECT_EQ(count_threads(db(), account_, std::nullopt).value(), 2);
}

TEST_F(ThreadListTest, PinnedFirstThenNewestThenHigherId) {
    NewMessage old_pinned = message("Old");
    // The pinned thread has the oldest mail, so its place at the top can come from the pin alone.
    old_pinned.received_at = 10;
    std::int64_t p = thread_of(insert(old_pinned));
    NewMessage x = message("X");
    x.received_at = 500;
    std::int64_t tx = thread_of(insert(x));
    NewMessage y = message("Y");
    // X and Y have the same time, so the thread id decides. Y was inserted later, has the higher
    // id and comes first.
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
    // Pinned lines count towards the offset like the others: offset 1 skips the pinned thread, and
    // the page begins with Y.
    EXPECT_EQ(thread_ids(page(std::nullopt, 1, 2)), (std::vector<std::int64_t>{ty, tx}));
    // An offset past the end and a limit of zero both give an empty page and not an error.
    EXPECT_TRUE(page(std::nullopt, 10, 5).empty());
    EXPECT_TRUE(page(std::nullopt, 0, 0).empty());
}

TEST_F(ThreadListTest, TotalSizeCountsBodyBytesAndAttachments) {
    NewMessage m = message("Size");
    // Two characters of three UTF-8 bytes each make 6 bytes, and 6 + 100 + 50 = 156. Counting
    // characters would give 152.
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
        // The stored row is read after the listing, so it shows what the repair has left behind.
        // The messages of earlier cases stay in the list, which is why the line is looked up by
        // message id instead of position.
        auto lines = page(std::nullopt);
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](auto& l) { return l.last_message_id == id; });
        // This has to be fatal, because the next line dereferences the iterator.
        ASSERT_NE(it, lines.end());
        EXPECT_EQ(it->snippet, c.snippet) << c.name;
        auto stored = get_message_record(db(), id).value().value();
        EXPECT_EQ(stored.body_text, c.stored_body) << c.name;
        EXPECT_EQ(std::string(fetch_state_text(stored.fetch_state)), c.stored_state) << c.name;
    }
}

TEST_F(ThreadListTest, MimeSourceSnippetsAreRepairedOnTheLineOnly) {
    NewMessage m = message("Raw");
    // The body is mail source with its header still in place. The line must show the text behind
    // the header, while the stored body keeps its form.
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

// The list is read with a statement that picks the page before it reads the
// shown messages; every page must equal what the plain join of threads and
// their newest live message gives, in every folder and at every depth.
TEST_F(ThreadListTest, PagesEqualThePlainJoinAtEveryOffset) {
    // These fourteen columns stand in the same order as the cells that row and cells build below,
    // so the three have to change together. COALESCE supplies zeros for a thread without a live
    // message. The body is cast to a blob because LENGTH of a text counts characters, not bytes.
    // The text breaks off inside the subquery's WHERE, and reference adds the rest.
    const std::string columns =
        "SELECT t.id, t.account_id, t.unread_count, t.message_count, t.is_pinned, t.is_muted, "
        "t.last_at, COALESCE(m.id, 0), m.subject, m.from_text, m.snippet_text, "
        "COALESCE(m.flags, 0), COALESCE(m.has_attachments, 0), "
        "COALESCE(LENGTH(CAST(m.body_text AS BLOB)), 0) + COALESCE((SELECT SUM(size) FROM "
        "attachment WHERE message_id = m.id), 0) FROM thread t LEFT JOIN message m ON m.id = ( "
        "SELECT id FROM message WHERE thread_id = t.id AND orphaned = 0 ";
    // Offset comes before limit in the parameters, as in page, but limit is bound as ?2 and offset
    // as ?3. The folder is used twice as ?4, once to pick the shown message and once to keep
    // threads that have a live message there.
    auto reference = [&](std::optional<std::int64_t> folder, std::int64_t offset,
                         std::int64_t limit) {
        std::string sql =
            columns + (folder ? "AND folder_id = ?4" : "") +
            " ORDER BY received_at DESC, id DESC LIMIT 1) WHERE t.account_id = ?1 " +
            (folder ? "AND EXISTS(SELECT 1 FROM message mm WHERE mm.thread_id = "
                      "t.id AND mm.folder_id = ?4 AND mm.orphaned = 0)"
                    : "") +
            " ORDER BY t.is_pinned DESC, t.last_at DESC, t.id DESC LIMIT ?2 OFFSET ?3";
        // TRY returns from the lambda when a column can't be read, so the result type has to be
        // spelled out as a DbResult.
        auto row = [](Statement& s) -> DbResult<std::vector<std::string>> {
            std::vector<std::string> cells;
            for (int c = 0; c < 14; ++c)
                if (c == 8) // subject stays absent; sender and snippet become empty
                    cells.push_back(TRY(s.opt_text(c)).value_or("<null>"));
                else if (c == 9 || c == 10)
                    cells.push_back(TRY(s.opt_text(c)).value_or(""));
                else
                    cells.push_back(std::to_string(TRY(s.int64(c))));
            return cells;
        };
        // ?4 appears in the statement only when there is a folder, so the argument is passed only
        // then.
        auto r = folder ? db().query_list(sql, row, account_, limit, offset, *folder)
                        : db().query_list(sql, row, account_, limit, offset);
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(std::vector<std::vector<std::string>>{});
    };
    // Turns the lines into the same text form as the reference rows, with booleans as 0 or 1, so
    // that a whole line is compared in one step. The "<null>" mark keeps an absent subject apart
    // from an empty one.
    auto cells = [](const std::vector<ThreadSummary>& lines) {
        std::vector<std::vector<std::string>> out;
        for (const ThreadSummary& l : lines)
            out.push_back({std::to_string(l.thread_id), std::to_string(l.account_id),
                           std::to_string(l.unread_count), std::to_string(l.message_count),
                           std::to_string(int(l.is_pinned)), std::to_string(int(l.is_muted)),
                           std::to_string(l.last_at), std::to_string(l.last_message_id),
                           l.subject.value_or("<null>"), l.from_text, l.snippet,
                           std::to_string(l.flags), std::to_string(int(l.has_attachments)),
                           std::to_string(l.total_size)});
        return out;
    };

    // Three folders, threads that span them, equal times, pins, orphaned
    // messages, attachments, and a second account whose threads must not
    // show.
    std::vector<std::int64_t> folders = {inbox_, add_folder(account_, "Archive"),
                                         add_folder(account_, "Lists")};
    std::int64_t other_account = add_account("acct-2");
    std::int64_t other_folder = add_folder(other_account, "INBOX");
    // A fixed seed makes the data the same in each run. The numbers are reduced with % because the
    // standard fixes the output of mt19937 but not that of its distributions.
    std::mt19937 rng(11);
    std::vector<std::string> topics;
    for (int i = 0; i < 150; ++i) {
        NewMessage m = message();
        std::size_t topic = rng() % 40;
        // Both forms normalize to the same subject, so messages with the same topic number gather
        // in one thread across the folders, up to 40 threads per account.
        m.subject = (topic % 3 ? "Re: topic " : "topic ") + std::to_string(topic);
        m.folder_id = folders[rng() % folders.size()];
        m.received_at = 1000 * std::int64_t(rng() % 60); // many equal times
        m.uidvalidity = rng() % 7 == 0 ? 2 : 1;
        m.flags = std::int64_t(rng() % 4);
        // This comes after the random draws, so it overrides the folder and leaves the sequence
        // for later messages undisturbed. Account and folder have to change together. It takes 15
        // of the 150 messages.
        if (i % 10 == 0) {
            m.account_id = other_account;
            m.folder_id = other_folder;
        }
        std::int64_t id = insert(m);
        if (rng() % 6 == 0) {
            mail::AttachmentInfo a;
            a.size = std::int64_t(rng() % 500);
            ASSERT_TRUE(replace_attachments(db(), id, std::vector{a}));
        }
    }
    // Orphaning waits until the inserts are done, so threads have already been formed with the
    // messages that now drop out.
    for (std::int64_t folder : folders)
        ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), folder, 2));
    ASSERT_TRUE(db().execute("UPDATE thread SET is_pinned = 1 WHERE id % 5 = 0"));

    std::vector<std::optional<std::int64_t>> scopes = {std::nullopt};
    scopes.insert(scopes.end(), folders.begin(), folders.end());
    for (const auto& folder : scopes) {
        std::int64_t count = count_threads(db(), account_, folder).value();
        // More than 10 threads make sure that a limit of 10 really cuts the list in each scope.
        // Without this a change to the random data could leave the paging untested.
        ASSERT_GT(count, 10);
        // The limit of 1000 exceeds the 150 messages, so this reads the whole list and ties
        // count_threads to the number of lines.
        ASSERT_EQ(std::int64_t(reference(folder, 0, 1000).size()), count);
        // The offsets cover the start, a place inside the list, its last line, the first place
        // past the end, and one well beyond it.
        for (std::int64_t offset : {0L, 1L, 7L, count - 1, count, count + 5})
            for (std::int64_t limit : {0L, 1L, 10L, 1000L}) {
                SCOPED_TRACE("folder " + std::to_string(folder.value_or(0)) + " offset " +
                             std::to_string(offset) + " limit " + std::to_string(limit));
                auto got = cells(page(folder, offset, limit));
                auto want = reference(folder, offset, limit);
                // Sizes are compared first and fatally, since the loop indexes both sides by the
                // size of one.
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(got[i], want[i]) << "line " << i;
            }
    }
}

TEST_F(ThreadListTest, TrashViewShowsTheTrashAndWhatIsMarkedDeletedElsewhere) {
    const std::int64_t trash = add_folder(account_, "Trash");
    // Inserts one message with the four properties that matter to the trash view and returns its
    // id.
    auto at = [&](const std::string& subject, std::int64_t folder, std::int64_t time,
                  std::int64_t flags) {
        NewMessage m = message(subject);
        m.folder_id = folder;
        m.received_at = time;
        m.flags = flags;
        return insert(m);
    };
    const std::int64_t a = at("In the trash", trash, 100, 0);
    // The seen flag is set as well, which checks that the deleted mark is tested as one bit and
    // not by comparing the whole value.
    const std::int64_t b = at("Deleted in the inbox", inbox_, 300, kFlagDeleted | kFlagSeen);
    // An older message deleted, the newest not: the thread is not deleted.
    at("Half", inbox_, 50, kFlagDeleted);
    at("Re: Half", inbox_, 60, 0);
    // In the trash and newer mail deleted elsewhere: once, showing the
    // trash's message.
    const std::int64_t d1 = at("Both", trash, 10, 0);
    at("Re: Both", inbox_, 400, kFlagDeleted);
    // A deleted message that is no longer on the server.
    NewMessage gone = message("Gone");
    gone.uidvalidity = 3;
    gone.flags = kFlagDeleted;
    insert(gone);
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), inbox_, 3));
    // Another account's deleted mail.
    const std::int64_t other = add_account("acct-2");
    NewMessage theirs = message("Theirs");
    theirs.account_id = other;
    theirs.folder_id = add_folder(other, "INBOX");
    theirs.flags = kFlagDeleted;
    insert(theirs);

    auto view = [&](std::int64_t offset, std::int64_t limit) {
        auto r = list_trash_view(db(), account_, trash, offset, limit);
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(std::vector<ThreadSummary>{});
    };
    auto lines = view(0, 50);
    // Times of the whole threads give the order: 400 for Both, 300 for the one deleted in the
    // inbox, 100 for the one in the trash. Both leads even though the message it shows, the one in
    // the trash, is from 10. Half is left out because its newest message, from 60, is not deleted.
    ASSERT_EQ(thread_ids(lines),
              (std::vector<std::int64_t>{thread_of(d1), thread_of(b), thread_of(a)}));
    EXPECT_EQ(lines[0].last_message_id, d1);
    EXPECT_EQ(lines[0].last_at, 400);
    EXPECT_EQ(lines[1].last_message_id, b);
    EXPECT_EQ(lines[1].flags, kFlagDeleted | kFlagSeen);
    EXPECT_EQ(lines[2].last_message_id, a);
    EXPECT_EQ(count_trash_view(db(), account_, trash).value(), 3);
    // Offset and limit apply to the merged list: the line at offset 1 comes from the inbox,
    // between two that come from the trash.
    EXPECT_EQ(thread_ids(view(1, 1)), (std::vector<std::int64_t>{thread_of(b)}));
    EXPECT_TRUE(view(3, 10).empty());
}

// The trash view reads one page; it must equal what merging the whole trash
// folder list with the account's deleted threads gives, page by page.
TEST_F(ThreadListTest, TrashViewPagesEqualTheWholeMerge) {
    const std::int64_t trash = add_folder(account_, "Trash");
    const std::vector<std::int64_t> folders = {inbox_, trash, add_folder(account_, "Archive")};
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        // Sixty topics for 200 messages make threads that span the trash and other folders, the
        // case in which the two sources overlap.
        NewMessage m = message("topic " + std::to_string(rng() % 60));
        m.folder_id = folders[rng() % folders.size()];
        m.received_at = 1000 * std::int64_t(rng() % 80); // many equal times
        m.uidvalidity = rng() % 9 == 0 ? 2 : 1;
        m.flags = std::int64_t(rng() % 16); // every second one marked deleted
        insert(m);
    }
    for (std::int64_t folder : folders)
        ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), folder, 2));
    ASSERT_TRUE(db().execute("UPDATE thread SET is_pinned = 1 WHERE id % 7 = 0"));

    std::vector<ThreadSummary> merged;
    std::set<std::int64_t> seen;
    // The trash lines go in first, and insert reports true only for a thread not taken yet. A
    // thread found in both lists therefore keeps the line that shows its message in the trash. The
    // limit of 10000 is far above the 200 messages, so each list is read whole.
    for (const ThreadSummary& line : page(trash, 0, 10000))
        if (seen.insert(line.thread_id).second)
            merged.push_back(line);
    // In the account list the flags are those of the thread's newest live message, so a thread
    // with only an older message deleted is not added.
    for (const ThreadSummary& line : page(std::nullopt, 0, 10000))
        if ((line.flags & kFlagDeleted) != 0 && seen.insert(line.thread_id).second)
            merged.push_back(line);
    // Comparing the tuples with > sorts all three fields downwards: pinned first, then latest,
    // then higher id. Thread ids are unique in merged, so there are no ties and std::sort gives
    // one possible order.
    std::sort(merged.begin(), merged.end(), [](const ThreadSummary& x, const ThreadSummary& y) {
        return std::tuple(x.is_pinned, x.last_at, x.thread_id) >
               std::tuple(y.is_pinned, y.last_at, y.thread_id);
    });
    const auto count = std::int64_t(merged.size());
    // With more than 20 lines, a limit of 20 at offset 0 has to cut the list, and offset 13 lies
    // inside it.
    ASSERT_GT(count, 20);
    ASSERT_EQ(count_trash_view(db(), account_, trash).value(), count);
    for (std::int64_t offset : {0L, 1L, 13L, count - 1, count})
        for (std::int64_t limit : {1L, 20L, 1000L}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " limit " + std::to_string(limit));
            auto got = list_trash_view(db(), account_, trash, offset, limit).value();
            // The expected page is clipped to the list. With 50 lines, offset 13 and limit 20
            // would end at 33 and give 20 lines, while offset 49 would end at 50 and give one. At
            // offset count the page is empty and the loop does not run.
            const auto end = std::min(count, offset + limit);
            ASSERT_EQ(std::int64_t(got.size()), end - offset);
            for (std::int64_t i = offset; i < end; ++i) {
                const ThreadSummary& want = merged[std::size_t(i)];
                const ThreadSummary& line = got[std::size_t(i - offset)];
                ASSERT_EQ(line.thread_id, want.thread_id) << i;
                ASSERT_EQ(line.last_message_id, want.last_message_id) << i;
                ASSERT_EQ(line.flags, want.flags) << i;
                ASSERT_EQ(line.snippet, want.snippet) << i;
                ASSERT_EQ(line.total_size, want.total_size) << i;
            }
        }
}

TEST_F(ThreadListTest, BrokenRowFailsTheWholePage) {
    insert(message("a"));
    std::int64_t id = insert(message("b"));
    // SQLite lets a text into this column, so the row can be broken by a plain UPDATE; the fault
    // shows when the value is read as a number.
    ASSERT_TRUE(db().execute("UPDATE message SET flags = 'x' WHERE id = ?1", id));
    auto r = list_thread_summaries(db(), account_, std::nullopt, 0, 10);
    // The row of message "a" is still intact, but no partial page is handed out: one unreadable
    // row turns the whole result into an error.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("sql: "));
}

} // namespace
} // namespace orvan::store::test
