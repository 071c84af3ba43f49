// The full-text index against the message rows through every kind of write:
// rows that keep no index words (made again from the row to take them out)
// and rows of older releases that keep them.

#include "store/accounts.hpp"
#include "store/messages.hpp"
#include "store/open.hpp"
#include "store/tokenize.hpp"

#include "message_fixture.hpp"

#include <functional>

namespace orvan::store::test {
namespace {

class FullTextTest : public MessageStoreTest {
protected:
    // The rows a search for `text` finds, by id.
    std::vector<std::int64_t> found(const std::string& text) {
        auto query = build_fts_query(text);
        EXPECT_TRUE(query) << text;
        auto ids = db().query_list(
            "SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rowid",
            [](Statement& s) { return s.int64(0); }, query.value_or(""));
        EXPECT_TRUE(ids) << ids.error().text();
        return ids.value_or(std::vector<std::int64_t>{});
    }

    // A row as an older release wrote it: with its index words, which the
    // index was given from the row.
    std::int64_t insert_keeping_words(const NewMessage& m, const std::string& words) {
        auto thread = db().execute("INSERT INTO thread(account_id) VALUES (?1)", m.account_id);
        EXPECT_TRUE(thread);
        auto r = db().execute(
            "INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, subject, "
            "from_text, recipients, body_text, snippet_text, fts_tokens, thread_id, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, 0)",
            m.uuid, m.account_id, m.folder_id, m.uid, m.subject, m.from_text, m.recipients,
            m.body_text, make_snippet(m.body_text), words, db().last_insert_rowid());
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }

    NewMessage with_body(const std::string& subject, const std::string& body) {
        NewMessage m = message(subject);
        m.body_text = body;
        return m;
    }
};

TEST_F(FullTextTest, RowsKeepNoIndexWordsButAreFoundByThem) {
    NewMessage m = with_body("邮件 Report", "first  line\n second 北京大学");
    const std::int64_t id = insert(m);
    EXPECT_EQ(
        scalar(db(), "SELECT length(fts_tokens) FROM message WHERE id = " + std::to_string(id)), 0);
    EXPECT_EQ(indexed_words(db(), id),
              message_fts_tokens("邮件 Report", m.from_text, m.recipients, m.body_text));
    EXPECT_EQ(found("second"), std::vector<std::int64_t>{id});
    EXPECT_EQ(found("北京"), std::vector<std::int64_t>{id});
    expect_index_matches_rows(db());
}

// One store through a sequence of writes; after each, the index holds
// exactly what the rows give and searches find what the rows now say.
TEST_F(FullTextTest, IndexFollowsEveryWriteOfBothKindsOfRow) {
    const std::int64_t other_account = add_account("acct-2");
    const std::int64_t other_inbox = add_folder(other_account, "INBOX");

    // The same message as this release and as an older one stores it.
    const std::int64_t fresh =
        insert(with_body("Quarterly report", "numbers for 北京大学 attached"));
    NewMessage old_kind = with_body("Quarterly report", "numbers for 北京大学 attached");
    const std::int64_t kept =
        insert_keeping_words(old_kind, message_fts_tokens(*old_kind.subject, old_kind.from_text,
                                                          old_kind.recipients, old_kind.body_text));
    // An older release's words that today's tokenizer would not make: taking
    // the row out must use them, not words made again.
    const std::int64_t legacy =
        insert_keeping_words(with_body("Legacy note", "ignored body"), "legacy wording 旧词");
    // Stored while the connection deferred the entries, as a sync does.
    std::vector<NewMessage> batch = {with_body("Batch one", "会议 纪要 agenda"),
                                     with_body("Batch two", "agenda again")};
    std::vector<UnindexedMessage> unindexed;
    {
        DeferredFullText deferred(db());
        UpsertBatch upserts;
        for (const NewMessage& m : batch) {
            auto r = upsert_message_in_batch(db(), m, upserts);
            ASSERT_TRUE(r && r->is_inserted());
            unindexed.push_back({r->id, &m});
        }
        EXPECT_EQ(found("agenda"), std::vector<std::int64_t>{});
        ASSERT_TRUE(index_messages(db(), unindexed));
    }
    const std::int64_t first_of_batch = unindexed[0].id;
    const std::int64_t second_of_batch = unindexed[1].id;
    // Another account's rows of both kinds, for its removal.
    NewMessage elsewhere = with_body("Elsewhere", "remote 上海 offices");
    elsewhere.account_id = other_account;
    elsewhere.folder_id = other_inbox;
    const std::int64_t elsewhere_fresh = insert(elsewhere);
    elsewhere.uuid += "-kept";
    elsewhere.uid += 1000;
    const std::int64_t elsewhere_kept = insert_keeping_words(
        elsewhere, message_fts_tokens(*elsewhere.subject, elsewhere.from_text, elsewhere.recipients,
                                      elsewhere.body_text));

    using Ids = std::vector<std::int64_t>;
    struct Step {
        const char* what;
        std::function<void()> write;
        std::string query;
        Ids expected;
    };
    auto run = [&](const std::string& sql, std::int64_t id) {
        auto r = db().execute(sql, id);
        EXPECT_TRUE(r) << r.error().text();
    };
    const Step steps[] = {
        {"both kinds found alike", [] {}, "quarterly", {fresh, kept}},
        {"both kinds found alike in Chinese", [] {}, "北京", {fresh, kept}},
        {"words kept by an older release", [] {}, "旧词", {legacy}},
        {"rows indexed after a deferred batch", [] {}, "agenda", {first_of_batch, second_of_batch}},
        {"body fetched for a new row",
         [&] { ASSERT_TRUE(store_message_body(db(), fresh, "minutes of 广州 meeting")); },
         "numbers",
         {kept}},
        {"its new body found", [] {}, "广州", {fresh}},
        {"body fetched for an old row",
         [&] { ASSERT_TRUE(store_message_body(db(), kept, "minutes again")); },
         "北京",
         {}},
        {"its new body found", [] {}, "minutes", {fresh, kept}},
        {"subject of a new row changed",
         [&] { run("UPDATE message SET subject = 'Renamed' WHERE id = ?1", first_of_batch); },
         "batch",
         {second_of_batch}},
        {"subject of an old row changed",
         [&] { run("UPDATE message SET subject = 'Renamed' WHERE id = ?1", legacy); },
         "renamed",
         {legacy, first_of_batch}},
        {"flags changed",
         [&] { ASSERT_TRUE(update_message_flags(db(), fresh, 1)); },
         "广州",
         {fresh}},
        {"new row deleted",
         [&] { run("DELETE FROM message WHERE id = ?1", first_of_batch); },
         "会议",
         {}},
        {"old row deleted", [&] { run("DELETE FROM message WHERE id = ?1", legacy); }, "旧词", {}},
        {"body emptied",
         [&] { ASSERT_TRUE(store_message_body(db(), second_of_batch, "")); },
         "again",
         {kept}},
        {"account removed", [&] { ASSERT_TRUE(purge_account(db(), other_account)); }, "上海", {}},
        {"other account untouched", [] {}, "minutes", {fresh, kept}},
    };
    ASSERT_EQ(found("上海").size(), 2u);
    ASSERT_EQ(found("offices"), (Ids{elsewhere_fresh, elsewhere_kept}));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.write();
        EXPECT_EQ(found(step.query), step.expected) << step.query;
        expect_index_matches_rows(db());
    }
}

// The words of rows that keep none are made again to take them out of the
// index, so an index made by other ICU data (a system update) is made again
// at open; one made by the same maker is left alone.
TEST_F(FullTextTest, AnIndexMadeByAnotherMakerIsMadeAgainAtOpen) {
    const NewMessage m = with_body("Quarterly report", "numbers for 北京大学 attached");
    const std::int64_t fresh = insert(m);
    const std::int64_t legacy =
        insert_keeping_words(with_body("Legacy note", "ignored body"), "legacy wording 旧词");
    const std::string made = message_fts_tokens(*m.subject, m.from_text, m.recipients, m.body_text);
    auto maker = [&] {
        return db().query_optional("SELECT value FROM meta WHERE key = 'index_words_maker'",
                                   [](Statement& s) { return s.text(0); });
    };
    ASSERT_EQ(maker().value(), index_words_maker());

    // The new row's entry as other word breaks made it: today's words would
    // not take it out.
    auto index_as_another_maker = [&](const std::string& maker_name) {
        ASSERT_TRUE(db().execute(
            "INSERT INTO message_fts(message_fts, rowid, subject, snippet_text, fts_tokens) "
            "SELECT 'delete', id, subject, snippet_text, ?2 FROM message WHERE id = ?1",
            fresh, made));
        ASSERT_TRUE(
            db().execute("INSERT INTO message_fts(rowid, subject, snippet_text, fts_tokens) "
                         "SELECT id, subject, snippet_text, ?2 FROM message WHERE id = ?1",
                         fresh, made + " phantom"));
        // Its word starts from those words.
        ASSERT_TRUE(db().execute("DELETE FROM message_word_starts WHERE rowid = ?1", fresh));
        ASSERT_TRUE(db().execute(
            "INSERT INTO message_word_starts(rowid, starts) SELECT id, orvan_word_starts(subject, "
            "snippet_text, ?2, '', '', '') FROM message WHERE id = ?1",
            fresh, made + " phantom"));
        ASSERT_TRUE(
            db().execute("UPDATE meta SET value = ?1 WHERE key = 'index_words_maker'", maker_name));
    };

    index_as_another_maker(index_words_maker());
    EXPECT_EQ(keep_index_words_current(db()).value(), false);
    EXPECT_EQ(found("phantom"), std::vector<std::int64_t>{fresh}) << "made again for nothing";

    ASSERT_TRUE(db().execute("DELETE FROM meta WHERE key = 'index_words_maker'"));
    reopen();
    EXPECT_EQ(found("phantom"), std::vector<std::int64_t>{}) << "no maker recorded";
    expect_index_matches_rows(db());

    index_as_another_maker("words 1, ICU 0.0");
    reopen();
    EXPECT_EQ(maker().value(), index_words_maker());
    EXPECT_EQ(found("phantom"), std::vector<std::int64_t>{});
    EXPECT_EQ(found("北京"), std::vector<std::int64_t>{fresh});
    EXPECT_EQ(found("旧词"), std::vector<std::int64_t>{legacy});
    expect_index_matches_rows(db());
    // Deleting the row now takes out exactly its words.
    ASSERT_TRUE(db().execute("DELETE FROM message WHERE id = ?1", fresh));
    expect_index_matches_rows(db());
}

} // namespace
} // namespace orvan::store::test
