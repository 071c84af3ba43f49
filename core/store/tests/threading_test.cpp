/*
 * Checks how a message gets into the store and into a thread: subject normalization, insert or
 * flag refresh on upsert, the choice of thread, and the thread's counters. Most tests build a
 * NewMessage, insert it and then read the message record or the thread row back. Orphaning by
 * UIDVALIDITY is the tool for taking messages out of the live set, so tests give a message its own
 * UIDVALIDITY when it has to be orphaned separately. The order of inserts matters, since an
 * earlier message decides which thread a later one can join.
 */
#include "store/threading.hpp"

#include "common/time.hpp"
#include "message_fixture.hpp"
#include "store/messages.hpp"

namespace orvan::store::test {
namespace {

TEST(NormalizeSubject, StripsReplyAndForwardPrefixes) {
    struct Case {
        std::string subject;
        std::string norm;
    } cases[] = {
        {"  Re: RE:Fwd:  Weekly report ", "weekly report"},
        {"weekly REPORT", "weekly report"},
        {"回复：转发：通知", "通知"},
        {"回复: 通知", "回复: 通知"},
        {"Aw: Test", "aw: test"},
        {"Re : x", "re : x"},
        {"Re:", ""},
        {"FW: fw:re:  ÉTÉ", "été"},
        {"\u3000Re:\u3000x\u3000", "x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_subject(c.subject), c.norm) << c.subject;
}

TEST(NormalizeSubject, ManyPrefixesCostOnePass) {
    // A hostile subject of a million reply prefixes: cutting each one by
    // copying the rest of the text took minutes and held the store's lock.
    std::string subject;
    // The two kinds alternate, so a run of one kind can't be cut in a single step. No time limit
    // is asserted; a return to quadratic cost would show as a test that hardly ends.
    for (int i = 0; i < 1000000; ++i)
        subject += i % 2 ? "Re: " : "回复：";
    subject += "Plans";
    EXPECT_EQ(normalize_subject(subject), "plans");
}

class UpsertTest : public MessageStoreTest {};

TEST_F(UpsertTest, SameUidTwiceRefreshesOnlyFlags) {
    NewMessage m = message("Hi");
    std::int64_t id = insert(m);
    EXPECT_EQ(scalar(db(), "SELECT flags_changed_at IS NULL FROM message"), 1);
    EXPECT_EQ(scalar(db(), "SELECT unread_count FROM thread"), 1);

    // The copy keeps the folder, UID, UIDVALIDITY and uuid of the first, so it names the same
    // message. The new body and subject are there to prove that they are ignored.
    NewMessage again = m;
    again.flags = kFlagSeen | kFlagFlagged;
    again.body_text = "changed";
    again.subject = "changed";
    std::int64_t before = now_unix_ms();
    auto r = upsert_message(db(), again);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, UpsertOutcome::updated(id));
    auto rec = get_message_record(db(), id).value().value();
    EXPECT_EQ(rec.flags, kFlagSeen | kFlagFlagged);
    // The new time may equal before, as both can fall in the same millisecond.
    EXPECT_GE(rec.flags_changed_at.value_or(0), before);
    // Both columns must carry the same moment, which two separate clock readings could not
    // guarantee.
    EXPECT_EQ(rec.updated_at, *rec.flags_changed_at);
    EXPECT_EQ(rec.subject, "Hi");
    EXPECT_EQ(rec.body_text, m.body_text);
    // The second upsert set the seen flag, so refreshing flags has to update the thread's counter
    // as well.
    EXPECT_EQ(scalar(db(), "SELECT unread_count FROM thread"), 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), 1);

    // A new UIDVALIDITY makes it a different message.
    NewMessage other_validity = m;
    // The uuid has to change too, because a uuid already in use makes the insert fail.
    other_validity.uuid = "other";
    other_validity.uidvalidity = 2;
    EXPECT_NE(insert(other_validity), id);
}

TEST_F(UpsertTest, InsertStoresIndexTextSnippetAndFetchState) {
    NewMessage m = message("邮件 Report");
    m.body_text = "  first   line\n second ";
    m.body_complete = false;
    std::int64_t id = insert(m);
    auto rec = get_message_record(db(), id).value().value();
    EXPECT_EQ(rec.snippet_text, "first line second");
    // The row keeps no words of its own here, yet the index holds them: they are made from the
    // row's texts, with the subject's words first and the body's last.
    EXPECT_EQ(rec.fts_tokens, "");
    EXPECT_EQ(indexed_words(db(), id),
              "邮件 邮件 report alice alice example com bob example com first line second");
    EXPECT_EQ(rec.fetch_state, FetchState::HeaderOnly);
    EXPECT_EQ(rec.flags_changed_at, std::nullopt);
    EXPECT_FALSE(rec.orphaned);
    EXPECT_EQ(rec.created_at, rec.updated_at);

    NewMessage given = message("x");
    // A snippet that is given is stored untouched, while the one made from the body above had its
    // runs of white space reduced to single spaces.
    given.snippet_text = "  kept   as is ";
    std::int64_t id2 = insert(given);
    EXPECT_EQ(get_message_record(db(), id2).value()->snippet_text, "  kept   as is ");
    EXPECT_EQ(get_message_record(db(), id2).value()->fetch_state, FetchState::Full);
}

TEST_F(UpsertTest, ChoosesThreadsByReferencesThenReplyThenSubject) {
    std::int64_t other_account = add_account("acct-2");
    std::int64_t other_inbox = add_folder(other_account, "INBOX");

    NewMessage a = message("Plan");
    a.message_id = "a@x";
    std::int64_t root_a = insert(a);
    NewMessage b = message("Other topic");
    b.message_id = "b@x";
    std::int64_t root_b = insert(b);
    // This message has an id that a later case replies to, but under another account, so finding
    // it would put a reply into a foreign thread.
    NewMessage foreign = message("Foreign");
    foreign.account_id = other_account;
    foreign.folder_id = other_inbox;
    foreign.message_id = "f@x";
    insert(foreign);
    NewMessage gone = message("Gone");
    gone.message_id = "g@x";
    // A UIDVALIDITY of its own lets the next step orphan this message while the two roots in the
    // same folder stay live.
    gone.uidvalidity = 7;
    std::int64_t gone_id = insert(gone);
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), inbox_, 7));

    // The order under test is references, then in-reply-to, then the normalized subject. For the
    // reply to f@x the parent belongs to another account, so the subject "RE: Other Topic" becomes
    // "other topic" and leads to the thread of root_b. References count only as a JSON array of
    // strings; a bare id or a mixed array is passed over as a whole.
    struct Case {
        const char* name;
        std::optional<std::string> refs;
        std::optional<std::string> in_reply_to;
        std::string subject;
        std::int64_t joins; // a message whose thread it must share; 0: a new thread
    } cases[] = {
        {"reference", R"(["a@x"])", std::nullopt, "unrelated", root_a},
        {"second reference when the first is unknown", R"(["zz@x","b@x"])", std::nullopt,
         "unrelated", root_b},
        {"reference wins over in-reply-to", R"(["a@x"])", "b@x", "unrelated", root_a},
        {"in-reply-to", std::nullopt, "b@x", "unrelated", root_b},
        {"bare id in refs is ignored", "a@x", "b@x", "unrelated", root_b},
        {"array with a non-string is ignored", R"(["a@x", 1])", std::nullopt, "unrelated", 0},
        {"blank in-reply-to is ignored", std::nullopt, "  ", "Re: plan", root_a},
        {"other account falls back to subject", std::nullopt, "f@x", "RE: Other Topic", root_b},
        {"orphaned parent falls back to subject", std::nullopt, "g@x", "fwd: plan", root_a},
        {"no match at all", R"(["nobody@x"])", "nobody@x", "unrelated", 0},
        {"empty subject never shares", std::nullopt, std::nullopt, "Re:", 0},
    };
    for (const auto& c : cases) {
        // The thread count tells joining from creating: it stays the same when a thread is joined
        // and grows by exactly one when a thread is made.
        std::int64_t threads_before = scalar(db(), "SELECT count(*) FROM thread");
        NewMessage m = message(c.subject);
        m.refs = c.refs;
        m.in_reply_to = c.in_reply_to;
        // With no message id of its own, a message of one case can't become the parent of a
        // message in a later one.
        m.message_id = "";
        std::int64_t id = insert(m);
        if (c.joins) {
            EXPECT_EQ(thread_of(id), thread_of(c.joins)) << c.name;
            EXPECT_EQ(scalar(db(), "SELECT count(*) FROM thread"), threads_before) << c.name;
        } else {
            EXPECT_EQ(scalar(db(), "SELECT count(*) FROM thread"), threads_before + 1) << c.name;
            // The thread of the orphaned message is still in the table, so a new thread must also
            // be shown to differ from it.
            EXPECT_NE(thread_of(id), thread_of(gone_id)) << c.name;
        }
        // Tidy up so a later case's subject fallback is not steered by this
        // message: "unrelated" would otherwise find the thread made here.
        ASSERT_TRUE(db().execute("UPDATE thread SET norm_subject = 'x' || id WHERE "
                                 "norm_subject IN ('unrelated', '')"));
    }
    // The thread keeps the subject it was made with.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM thread WHERE id = " +
                               std::to_string(thread_of(root_a)) + " AND norm_subject = 'plan'"),
              1);
}

TEST_F(UpsertTest, SubjectFallbackPicksTheThreadWithTheLatestActivity) {
    NewMessage old_one = message("Status");
    old_one.received_at = 100;
    std::int64_t old_id = insert(old_one);
    // A second thread of the same subject, made directly since the subject
    // fallback would otherwise join the first.
    ASSERT_TRUE(db().execute("INSERT INTO thread(account_id, norm_subject) VALUES (?1,'status')",
                             account_));
    std::int64_t newer_thread = db().last_insert_rowid();
    // The subject "x" first gives this message a thread of its own; it is moved by hand
    // afterwards.
    NewMessage in_newer = message("x");
    in_newer.received_at = 5000;
    std::int64_t in_newer_id = insert(in_newer);
    ASSERT_TRUE(
        db().execute("UPDATE message SET thread_id = ?1 WHERE id = ?2", newer_thread, in_newer_id));
    // The UPDATE moves the message and nothing more. The refresh brings last_at of the second
    // thread to 5000, against 100 for the first, and the fallback compares these values.
    ASSERT_TRUE(refresh_thread_counters(db(), newer_thread));

    std::int64_t reply = insert(message("re: status"));
    EXPECT_EQ(thread_of(reply), newer_thread);
    EXPECT_NE(thread_of(reply), thread_of(old_id));
}

TEST_F(UpsertTest, CountersFollowLiveMessages) {
    // The first and third messages share one UIDVALIDITY and the second has 2, so the thread can
    // be emptied in two steps. The first alone is seen, which makes two of the three unread.
    NewMessage first = message("T");
    first.received_at = 500;
    first.flags = kFlagSeen;
    std::int64_t a = insert(first);
    NewMessage second = message("T");
    second.received_at = 500;
    second.uidvalidity = 2;
    std::int64_t b = insert(second);
    NewMessage third = message("T");
    third.received_at = 900;
    std::int64_t c = insert(third);
    std::int64_t t = thread_of(a);
    // Reads the thread row afresh on each call. The text goes into the query as it is, so an
    // expression such as "root_message_id IS NULL" works as well as a column name.
    auto row = [&](const char* col) {
        return scalar(db(), std::string("SELECT ") + col +
                                " FROM thread WHERE id = " + std::to_string(t));
    };
    EXPECT_EQ(row("message_count"), 3);
    EXPECT_EQ(row("unread_count"), 2);
    EXPECT_EQ(row("first_at"), 500);
    EXPECT_EQ(row("last_at"), 900);
    EXPECT_EQ(row("root_message_id"), a); // equal times: the lower id

    auto orphaned = orphan_messages_of_uidvalidity(db(), inbox_, 1);
    ASSERT_TRUE(orphaned);
    // The messages at 500 and 900 with UIDVALIDITY 1 go. What is left is b, which becomes the root
    // and brings last_at back from 900 to 500.
    EXPECT_EQ(orphaned->count, 2);
    EXPECT_EQ(orphaned->thread_ids, (std::vector<std::int64_t>{t}));
    EXPECT_EQ(row("message_count"), 1);
    EXPECT_EQ(row("root_message_id"), b);
    EXPECT_EQ(row("last_at"), 500);
    (void)c;

    // Orphaning the last live message keeps the thread row, with its counters and times at zero
    // and no root.
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), inbox_, 2));
    EXPECT_EQ(row("message_count"), 0);
    EXPECT_EQ(row("unread_count"), 0);
    EXPECT_EQ(row("first_at"), 0);
    EXPECT_EQ(row("last_at"), 0);
    EXPECT_EQ(row("root_message_id IS NULL"), 1);

    // Again with the same value: nothing more is orphaned, the threads are
    // refreshed again.
    auto again = orphan_messages_of_uidvalidity(db(), inbox_, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->count, 0);
    EXPECT_EQ(again->thread_ids, (std::vector<std::int64_t>{t}));
    // A value that no message has gives an empty thread list, unlike the repeated call above,
    // which still names the thread of rows orphaned earlier.
    auto none = orphan_messages_of_uidvalidity(db(), inbox_, 99);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count, 0);
    EXPECT_TRUE(none->thread_ids.empty());
}

TEST_F(UpsertTest, FailuresAreSqlErrors) {
    NewMessage m = message("dup");
    insert(m);
    // A new subject makes a new thread first; the failed insert takes it back.
    std::int64_t threads = scalar(db(), "SELECT count(*) FROM thread");
    NewMessage same_uuid = message("a subject of its own");
    same_uuid.uuid = m.uuid;
    auto r = upsert_message(db(), same_uuid);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_sql());
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM thread"), threads);
    // A failed upsert must not leave its own transaction open, or later writes would silently
    // become part of it.
    EXPECT_FALSE(db().in_transaction());

    // Inside a caller's transaction the upsert nests and leaves it open.
    {
        auto tx = Transaction::begin(db());
        ASSERT_TRUE(tx);
        // The failure undoes the work of the upsert alone. The outer transaction stays usable, and
        // the message inserted after it accounts for the one extra thread once the commit is done.
        ASSERT_FALSE(upsert_message(db(), same_uuid));
        EXPECT_TRUE(db().in_transaction());
        insert(message("inside"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM thread"), threads + 1);

    // An orphaned row still holds its folder, UID and UIDVALIDITY.
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), inbox_, 1));
    // The new uuid rules out the uuid clash tested above, so the error comes from the orphaned
    // row. The upsert neither updates that row nor brings it back to life.
    NewMessage reborn = m;
    reborn.uuid = "reborn";
    auto again = upsert_message(db(), reborn);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_sql());
}

} // namespace
} // namespace orvan::store::test
