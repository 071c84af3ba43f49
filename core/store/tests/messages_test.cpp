/*
 * Checks the reading, listing, changing and moving of message rows against a real database. Each
 * test inserts messages through the shared fixture, which numbers them so that uid, uuid and
 * Message-ID are unique, then calls one operation and reads the row, the lists or the thread
 * counters back. Two rules run through the tests: an orphaned row stays in the table but leaves
 * the lists and thread counts, and folder, UIDVALIDITY and UID together form a place that one row
 * at a time can hold.
 */
#include "store/messages.hpp"

#include "common/time.hpp"
#include "message_fixture.hpp"

namespace orvan::store::test {
namespace {

class MessagesTest : public MessageStoreTest {
protected:
    // Answers the UIDs of the listed rows, not their row ids, in the order of the list. A failed
    // list fails the test and gives an empty vector, so the comparison that follows still runs.
    std::vector<std::int64_t> ids(const StoreResult<std::vector<MessageRecord>>& list) {
        EXPECT_TRUE(list) << list.error().text();
        std::vector<std::int64_t> out;
        if (list)
            for (const auto& r : *list)
                out.push_back(r.uid);
        return out;
    }
};

// Columns of the same kind get different values, such as "[1]", "[2]" and "[3]" for cc, bcc and
// reply-to, so that two columns read in the wrong order would show.
TEST_F(MessagesTest, RecordReadsEveryColumn) {
    NewMessage m = message("Subject");
    m.modseq = 77;
    m.in_reply_to = "p@x";
    m.refs = R"(["p@x"])";
    m.from_json = R"([{"name":"A","email":"a@x"}])";
    m.to_json = "[]";
    m.cc_json = "[1]";
    m.bcc_json = "[2]";
    m.reply_to_json = "[3]";
    m.sent_at = 42;
    m.size = 1234;
    m.flags = kFlagAnswered;
    m.has_attachments = true;
    m.body_html_ref = "h-ref";
    m.raw_ref = "r-ref";
    m.risk_flags = 5;
    m.auth_results = "spf=pass";
    std::int64_t id = insert(m);
    auto rec = get_message_record(db(), id);
    ASSERT_TRUE(rec) << rec.error().text();
    ASSERT_TRUE(*rec);
    const MessageRecord& r = **rec;
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.uuid, m.uuid);
    EXPECT_EQ(r.account_id, account_);
    EXPECT_EQ(r.folder_id, inbox_);
    EXPECT_EQ(r.uid, m.uid);
    EXPECT_EQ(r.uidvalidity, 1);
    EXPECT_EQ(r.modseq, 77);
    EXPECT_EQ(r.message_id, m.message_id);
    EXPECT_EQ(r.in_reply_to, "p@x");
    EXPECT_EQ(r.refs, m.refs);
    EXPECT_EQ(r.subject, "Subject");
    EXPECT_EQ(r.from_text, m.from_text);
    EXPECT_EQ(r.recipients, m.recipients);
    EXPECT_EQ(r.body_text, m.body_text);
    EXPECT_EQ(r.from_json, m.from_json);
    EXPECT_EQ(r.to_json, "[]");
    EXPECT_EQ(r.cc_json, "[1]");
    EXPECT_EQ(r.bcc_json, "[2]");
    EXPECT_EQ(r.reply_to_json, "[3]");
    EXPECT_EQ(r.sent_at, 42);
    EXPECT_EQ(r.received_at, m.received_at);
    EXPECT_EQ(r.size, 1234);
    EXPECT_EQ(r.flags, kFlagAnswered);
    EXPECT_TRUE(r.has_attachments);
    EXPECT_EQ(r.body_html_ref, "h-ref");
    EXPECT_EQ(r.raw_ref, "r-ref");
    EXPECT_EQ(r.thread_id, thread_of(id));
    EXPECT_EQ(r.fetch_state, FetchState::Full);
    EXPECT_EQ(r.risk_flags, 5);
    EXPECT_EQ(r.auth_results, "spf=pass");

    // An unknown id is a success that holds nothing, not an error; callers have to test both the
    // result and the optional inside it.
    EXPECT_EQ(get_message_record(db(), id + 100).value(), std::nullopt);
}

TEST_F(MessagesTest, LenientStateAndStrictRequiredColumns) {
    std::int64_t id = insert(message("x"));
    // The row starts as Full. A state text in another case, an unknown one and an empty one all
    // read as HeaderOnly, so an unexpected value never makes a body count as fetched.
    for (const char* text : {"FULL", "partial", ""}) {
        ASSERT_TRUE(db().execute("UPDATE message SET fetch_state = ?2 WHERE id = ?1", id, text));
        EXPECT_EQ(get_message_record(db(), id).value()->fetch_state, FetchState::HeaderOnly);
    }
    ASSERT_TRUE(db().execute("UPDATE message SET subject = NULL WHERE id = ?1", id));
    EXPECT_EQ(get_message_record(db(), id).value()->subject, std::nullopt);

    // The schema forbids NULL here, so put a value of the wrong type in.
    ASSERT_TRUE(db().execute("UPDATE message SET from_text = X'00' WHERE id = ?1", id));
    // X'00' is a blob, which SQLite stores as it is even in a text column. The single read fails,
    // and so does the folder list as a whole: it does not skip the bad row.
    auto bad = get_message_record(db(), id);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is_sql());
    auto list = list_messages_of_folder(db(), inbox_, 0, 10);
    ASSERT_FALSE(list);
}

TEST_F(MessagesTest, FolderAndThreadPagesOrderAndSkipOrphans) {
    NewMessage a = message("Same");
    a.uid = 7;
    a.received_at = 100;
    NewMessage b = message("Same");
    b.uid = 9;
    b.received_at = 100;
    NewMessage c = message("Same");
    c.uid = 3;
    c.received_at = 50;
    c.uidvalidity = 2;
    insert(a);
    std::int64_t bid = insert(b);
    insert(c);
    // Of the three rows only c was stored under UIDVALIDITY 2, so this orphans c alone.
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), inbox_, 2));
    std::int64_t t = thread_of(bid);

    // a and b share the time 100, so the order between them comes from the tie-break: the folder
    // list runs newest first and gives 9 before 7, the thread list runs oldest first and gives 7
    // before 9.
    EXPECT_EQ(ids(list_messages_of_folder(db(), inbox_, 0, 10)), (std::vector<std::int64_t>{9, 7}));
    EXPECT_EQ(ids(list_messages_of_thread(db(), t, 0, 10)), (std::vector<std::int64_t>{7, 9}));
    // The last two arguments are offset and limit. Limit 0 gives nothing, limit -1 means no limit
    // (skipping 9 leaves 7), and an offset past the end is an empty list rather than an error.
    EXPECT_EQ(ids(list_messages_of_folder(db(), inbox_, 0, 0)), (std::vector<std::int64_t>{}));
    EXPECT_EQ(ids(list_messages_of_folder(db(), inbox_, 1, -1)), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(ids(list_messages_of_folder(db(), inbox_, 5, 10)), (std::vector<std::int64_t>{}));
    // c was inserted directly after b, so its row id is the next one.
    auto orphan = get_message_record(db(), bid + 1);
    ASSERT_TRUE(orphan && *orphan);
    EXPECT_TRUE((*orphan)->orphaned);
}

TEST_F(MessagesTest, StoreBodyRebuildsSnippetAndIndex) {
    NewMessage m = message("Ignored");
    // Without a subject, the indexed words checked below begin with those of the sender.
    m.subject.reset();
    m.snippet_text = "given snippet";
    m.body_complete = false;
    std::int64_t id = insert(m);
    // Taken before the call, so that updated_at can be checked against a lower bound without
    // knowing the exact time.
    std::int64_t before = now_unix_ms();
    ASSERT_TRUE(store_message_body(db(), id, "New body 北京"));
    auto r = get_message_record(db(), id).value().value();
    EXPECT_EQ(r.body_text, "New body 北京");
    EXPECT_EQ(r.snippet_text, "New body 北京");
    // The words go to the full-text index but are not kept in the row, which is why the index is
    // asked for them separately.
    EXPECT_EQ(r.fts_tokens, "");
    EXPECT_EQ(indexed_words(db(), id),
              "alice alice example com bob example com new body 北京 北京");
    EXPECT_EQ(r.fetch_state, FetchState::Full);
    EXPECT_GE(r.updated_at, before);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message_fts WHERE message_fts MATCH '\"北京\"'"),
              1);

    // A body of nothing but white space is valid and leaves an empty snippet, not the previous
    // one.
    ASSERT_TRUE(store_message_body(db(), id, " \n\t "));
    EXPECT_EQ(get_message_record(db(), id).value()->snippet_text, "");

    // A missing row is an error here, whereas update_message_flags answers 0 for one and
    // set_message_uid succeeds.
    auto missing = store_message_body(db(), id + 50, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "sql: Query returned no rows");
}

TEST_F(MessagesTest, FlagUpdatesRefreshThreadCounters) {
    NewMessage a = message("T");
    a.flags = kFlagSeen;
    NewMessage b = message("T");
    b.flags = kFlagSeen;
    std::int64_t aid = insert(a);
    insert(b);
    std::int64_t t = thread_of(aid);
    // Reads the counter stored in the thread row rather than counting messages, so it shows
    // whether the update refreshed that counter.
    auto unread = [&] {
        return scalar(db(), "SELECT unread_count FROM thread WHERE id = " + std::to_string(t));
    };
    EXPECT_EQ(unread(), 0);
    // Clearing the flags removes kFlagSeen from one of two read messages, so the thread goes from
    // 0 unread to 1.
    EXPECT_EQ(update_message_flags(db(), aid, 0).value(), 1);
    EXPECT_EQ(unread(), 1);
    // The stored value again still counts as a change.
    EXPECT_EQ(update_message_flags(db(), aid, 0).value(), 1);
    EXPECT_EQ(scalar(db(), "SELECT flags_changed_at IS NOT NULL FROM message WHERE id = " +
                               std::to_string(aid)),
              1);
    EXPECT_EQ(update_message_flags(db(), aid + 100, 0).value(), 0);
}

// Three unread messages with one subject: a in the inbox, b in another folder and an orphaned one
// in the inbox. The thread counts a and b, hence 2 at the start.
TEST_F(MessagesTest, MarkFolderCountsChangedRowsAndRecountsThreads) {
    std::int64_t other = add_folder(account_, "Other");
    NewMessage a = message("T");
    NewMessage b = message("T");
    b.folder_id = other;
    NewMessage gone = message("T");
    gone.uidvalidity = 5;
    std::int64_t aid = insert(a);
    insert(b);
    insert(gone);
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), inbox_, 5));
    std::int64_t t = thread_of(aid);
    auto unread = [&] {
        return scalar(db(), "SELECT unread_count FROM thread WHERE id = " + std::to_string(t));
    };
    EXPECT_EQ(unread(), 2);
    // The orphaned row is changed and counted, but not by the thread.
    EXPECT_EQ(mark_folder_messages_read(db(), inbox_).value(), 2);
    EXPECT_EQ(unread(), 1); // the message in the other folder stays unread
    // The answer counts rows whose flag really changes, so a second run over the same folder gives
    // 0.
    EXPECT_EQ(mark_folder_messages_read(db(), inbox_).value(), 0);
    // A wrong counter is planted while no message is left to change. The next call answers 0 and
    // still brings the counter back to 1, so the recount does not depend on changed rows.
    ASSERT_TRUE(db().execute("UPDATE thread SET unread_count = 99"));
    EXPECT_EQ(mark_folder_messages_read(db(), inbox_).value(), 0);
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(mark_folder_messages_unread(db(), inbox_).value(), 2);
    EXPECT_EQ(unread(), 2);
    // Marking a whole folder leaves flags_changed_at empty, unlike update_message_flags, which
    // sets it. Code that reads the column cannot learn of folder-wide marks from it.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message WHERE flags_changed_at IS NOT NULL"), 0);
}

TEST_F(MessagesTest, MovesChangeFolderAndUid) {
    std::int64_t other = add_folder(account_, "Other");
    std::int64_t id = insert(message("m"));
    // Neither changing the UID nor changing the folder may touch updated_at; the value is kept
    // here for the comparison after both calls.
    std::int64_t updated = get_message_record(db(), id).value()->updated_at;
    ASSERT_TRUE(set_message_uid(db(), id, 500));
    ASSERT_TRUE(update_message_folder(db(), id, other));
    auto r = get_message_record(db(), id).value().value();
    EXPECT_EQ(r.uid, 500);
    EXPECT_EQ(r.folder_id, other);
    EXPECT_EQ(r.updated_at, updated);
    // No row has this id. The call succeeds all the same, so success does not prove that a row was
    // changed.
    EXPECT_TRUE(set_message_uid(db(), id + 9, 1));

    ASSERT_TRUE(move_message_with_uid(db(), id, inbox_, 600));
    r = get_message_record(db(), id).value().value();
    EXPECT_EQ(r.folder_id, inbox_);
    EXPECT_EQ(r.uid, 600);

    // A move onto a taken folder/UID pair fails and changes neither column.
    std::int64_t blocker = insert(message("b"));
    std::int64_t blocker_uid = get_message_record(db(), blocker).value()->uid;
    // Moves the row out of the inbox first, so that the failing move back would have to change
    // both columns and a half-done one would show in either.
    ASSERT_TRUE(move_message_with_uid(db(), id, other, 1));
    auto failed = move_message_with_uid(db(), id, inbox_, blocker_uid);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_sql());
    // The failed move must also end its own transaction; one left open would take in the
    // statements that follow.
    EXPECT_FALSE(db().in_transaction());
    r = get_message_record(db(), id).value().value();
    EXPECT_EQ(r.folder_id, other);
    EXPECT_EQ(r.uid, 1);
}

// A replayed move gives the row its place in the target: folder, UID and
// UIDVALIDITY at once, so that it can take a place whose UID number it
// shares with a row of the same UIDVALIDITY in the target.
TEST_F(MessagesTest, PlaceMessageChangesFolderUidAndValidityTogether) {
    std::int64_t archive = add_folder(account_, "Archive");
    std::int64_t moved = insert(message("moved"));
    NewMessage held = message("held");
    held.folder_id = archive;
    held.uid = 7;
    std::int64_t holder = insert(held);

    // The moved row's UID in the target under the source's UIDVALIDITY
    // would be the held one's place: moving folder first would fail.
    ASSERT_TRUE(set_message_uid(db(), moved, 7));
    ASSERT_FALSE(update_message_folder(db(), moved, archive));
    // The arguments run folder, UIDVALIDITY, UID. (archive, 9, 7) is free although (archive, 1, 7)
    // is held, and one step reaches it without passing through the held place.
    ASSERT_TRUE(place_message(db(), moved, archive, 9, 7));
    auto r = get_message_record(db(), moved).value().value();
    EXPECT_EQ(r.folder_id, archive);
    EXPECT_EQ(r.uidvalidity, 9);
    EXPECT_EQ(r.uid, 7);

    // A place another row holds is refused and nothing changes.
    auto failed = place_message(db(), moved, archive, 1, 7);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_sql());
    r = get_message_record(db(), moved).value().value();
    EXPECT_EQ(r.uidvalidity, 9);
    EXPECT_EQ(get_message_record(db(), holder).value()->uid, 7);
}

// Asks whether a place is held before a row is put there. A place is the exact triple of folder,
// UIDVALIDITY and UID, and the cases change one part of it at a time.
TEST_F(MessagesTest, FolderUidTakenCountsEveryOtherRow) {
    std::int64_t live = insert(message("live"));   // uid 1, uidvalidity 1
    std::int64_t gone = insert(message("orphan")); // uid 2, uidvalidity 1
    ASSERT_TRUE(orphan_message(db(), gone, inbox_));
    std::int64_t other = add_folder(account_, "Other");
    struct Case {
        // `except` is the row id to leave out of the check, for a row that asks about its own
        // place. The cases that leave out nobody pass 0, since ids given by SQLite start at 1.
        std::int64_t folder, uidvalidity, uid, except;
        bool taken;
    };
    for (const Case& c : {
             Case{inbox_, 1, 1, 0, true},     // a live row
             Case{inbox_, 1, 2, 0, true},     // an orphaned row still holds its place
             Case{inbox_, 1, 1, live, false}, // the row itself
             Case{inbox_, 2, 1, 0, false},    // another UIDVALIDITY
             Case{inbox_, 1, 3, 0, false},    // a free UID
             Case{other, 1, 1, 0, false},     // another folder
         }) {
        auto taken = folder_uid_taken(db(), c.folder, c.uidvalidity, c.uid, c.except);
        ASSERT_TRUE(taken) << taken.error().text();
        EXPECT_EQ(*taken, c.taken) << c.folder << " " << c.uidvalidity << " " << c.uid;
    }
}

TEST_F(MessagesTest, OrphanMessageLeavesListsAndThreadCounts) {
    std::int64_t archive = add_folder(account_, "Archive");
    std::int64_t first = insert(message("Topic"));
    std::int64_t second = insert(message("Re: Topic"));
    ASSERT_EQ(thread_of(first), thread_of(second));
    // Sends the second message to another folder, so that the folder given to orphan_message below
    // makes a visible difference.
    ASSERT_TRUE(update_message_folder(db(), second, archive));
    std::int64_t updated = get_message_record(db(), second).value()->updated_at;

    // Orphaning also puts the row into the folder passed in: it ends in the inbox, although it was
    // in the archive just before.
    ASSERT_TRUE(orphan_message(db(), second, inbox_));
    auto r = get_message_record(db(), second).value().value();
    EXPECT_TRUE(r.orphaned);
    EXPECT_EQ(r.folder_id, inbox_);
    EXPECT_GE(r.updated_at, updated);
    // The 1 is the UID of the first message, the only live one left in the inbox.
    EXPECT_EQ(ids(list_messages_of_folder(db(), inbox_, 0, 10)), std::vector<std::int64_t>{1});
    EXPECT_TRUE(ids(list_messages_of_folder(db(), archive, 0, 10)).empty());
    const std::string thread = std::to_string(thread_of(first));
    EXPECT_EQ(scalar(db(), "SELECT message_count FROM thread WHERE id = " + thread), 1);
    EXPECT_EQ(scalar(db(), "SELECT unread_count FROM thread WHERE id = " + thread), 1);
}

// What a queued copy stored in its target is told from other rows of the
// folder by the original's Message-ID, subject, time and size together.
TEST_F(MessagesTest, CopiesOfAMessageAreTheFolderRowsThatCarryItsFields) {
    std::int64_t target = add_folder(account_, "Target");
    NewMessage source = message("copied");
    std::int64_t original = insert(source);
    // Builds a row that differs from the source in uuid, folder and UID only, the fields a genuine
    // copy would not share.
    auto in_target = [&](std::int64_t uid) {
        NewMessage m = source;
        m.uuid = "copy-" + std::to_string(uid);
        m.folder_id = target;
        m.uid = uid;
        return m;
    };
    insert(in_target(1));
    insert(in_target(2));
    std::int64_t gone = insert(in_target(3));
    // UID 3 carries all the right fields but is orphaned, so it must be missing from the copies.
    ASSERT_TRUE(orphan_message(db(), gone, target));
    std::vector<NewMessage> others;
    for (int uid = 4; uid <= 6; ++uid)
        others.push_back(in_target(uid));
    // Each of the three departs from the source in a single field, so a comparison that left out
    // Message-ID, size or subject would let one of them through.
    others[0].message_id = "<other@x>";
    others[1].size = source.size + 1;
    others[2].subject = "Re: copied";
    for (const NewMessage& m : others)
        insert(m);
    // Matches in every compared field but lies in a folder that is not asked for.
    NewMessage elsewhere = in_target(7);
    elsewhere.folder_id = add_folder(account_, "Elsewhere");
    insert(elsewhere);

    // UIDs, newest row first.
    EXPECT_EQ(ids(list_copies_of_message(db(), target, original)),
              (std::vector<std::int64_t>{2, 1}));
    // The original itself is none of its copies.
    EXPECT_TRUE(ids(list_copies_of_message(db(), inbox_, original)).empty());
}

// A retired row leaves the live messages and its place, so that the
// server's message under its former UID can be stored there.
TEST_F(MessagesTest, RetiredMessageGivesUpItsPlace) {
    std::int64_t first = insert(message("Topic"));
    std::int64_t second = insert(message("Re: Topic"));
    ASSERT_EQ(thread_of(first), thread_of(second));
    auto before = get_message_record(db(), second).value().value();

    ASSERT_TRUE(retire_message(db(), second));
    auto r = get_message_record(db(), second).value().value();
    EXPECT_TRUE(r.orphaned);
    EXPECT_EQ(r.folder_id, before.folder_id);
    // Retiring differs from orphan_message, which keeps the UID and so still holds the place: here
    // the row gets a UID of 0 or less and the old number becomes free.
    EXPECT_LE(r.uid, 0);
    EXPECT_EQ(ids(list_messages_of_folder(db(), inbox_, 0, 10)),
              std::vector<std::int64_t>{get_message_record(db(), first).value()->uid});
    EXPECT_EQ(scalar(db(), "SELECT message_count FROM thread WHERE id = " +
                               std::to_string(thread_of(first))),
              1);
    NewMessage again = message("server");
    again.uid = before.uid;
    again.uidvalidity = before.uidvalidity;
    // insert also expects the row to be new. Had the retired row kept its place, the upsert would
    // have met it instead of adding a row.
    insert(again);
}

TEST_F(MessagesTest, BodiesAreListedWhereLiveFullLongEnoughAndAccepted) {
    // Stores a body as either fully fetched or headers only, and answers the row id for the
    // expected list.
    auto with_body = [&](const std::string& body, bool complete) {
        NewMessage m = message();
        m.body_text = body;
        m.body_complete = complete;
        return insert(m);
    };
    const std::int64_t kept = with_body("keep: long enough", true);
    with_body("keep", true);                   // too short
    with_body("keep: but not fetched", false); // headers only
    with_body("other: long enough", true);     // not accepted
    // This body is long enough, complete and accepted; being orphaned is the only thing that keeps
    // it out.
    const std::int64_t orphaned = with_body("keep: orphaned", true);
    ASSERT_TRUE(orphan_message(db(), orphaned, inbox_));
    const std::int64_t later = with_body("keep: the last", true);

    // The 10 is the least length: "keep" has 4 characters and falls short, "keep: the last" has
    // 14. The function passed in decides on the body text itself.
    auto ids = list_full_bodies_where(
        db(), 10, [](std::string_view body) { return body.starts_with("keep"); });
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{kept, later}));
    EXPECT_EQ(get_message_body_text(db(), later).value(), "keep: the last");
    EXPECT_EQ(get_message_body_text(db(), later + 100).value(), std::nullopt);
    // One more than the highest id in use; `later` was the last row inserted.
    EXPECT_EQ(next_message_id(db()).value(), later + 1);
}

TEST_F(MessagesTest, ColumnsSetAfterStoringAndThreadIdsReadBack) {
    NewMessage m = message();
    m.in_reply_to = "p@x";
    m.refs = R"(["p@x"])";
    const std::int64_t id = insert(m);
    // Takes no value: the call can set the mark but not clear it.
    ASSERT_TRUE(set_message_has_attachments(db(), id));
    ASSERT_TRUE(set_message_body_html_ref(db(), id, "h-ref"));
    ASSERT_TRUE(set_message_raw_ref(db(), id, "r-ref"));
    auto rec = get_message_record(db(), id);
    ASSERT_TRUE(rec && *rec);
    EXPECT_TRUE((*rec)->has_attachments);
    EXPECT_EQ((*rec)->body_html_ref, "h-ref");
    EXPECT_EQ((*rec)->raw_ref, "r-ref");

    // Reads just the three header fields that threading needs, with the same outcome for an
    // unknown id as the full record: success holding nothing.
    auto ids = get_message_thread_ids(db(), id);
    ASSERT_TRUE(ids && *ids);
    EXPECT_EQ((*ids)->message_id, m.message_id);
    EXPECT_EQ((*ids)->in_reply_to, "p@x");
    EXPECT_EQ((*ids)->refs, R"(["p@x"])");
    EXPECT_EQ(get_message_thread_ids(db(), id + 1).value(), std::nullopt);
}

} // namespace
} // namespace orvan::store::test
