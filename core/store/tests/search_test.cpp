#include "store/search.hpp"

#include "message_fixture.hpp"
#include "store/attachments.hpp"
#include "store/case_fold.hpp"
#include "store/messages.hpp"
#include "store/text_util.hpp"
#include "store/tokenize.hpp"

#include <algorithm>

namespace orvan::store::test {
namespace {

class SearchTest : public MessageStoreTest {
protected:
    std::vector<ThreadSummary> search(std::string_view text,
                                      std::optional<std::int64_t> account = std::nullopt,
                                      std::int64_t offset = 0, std::int64_t limit = 50) {
        auto expr = build_fts_query(text);
        EXPECT_TRUE(expr) << text;
        auto r = search_thread_summaries(db(), expr.value_or("x"), account, offset, limit);
        EXPECT_TRUE(r) << text << ": " << r.error().text();
        return r.value_or(std::vector<ThreadSummary>{});
    }
    std::int64_t count(std::string_view text, std::optional<std::int64_t> account = std::nullopt) {
        auto r = count_search_threads(db(), build_fts_query(text).value_or("x"), account);
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(-1);
    }
    std::vector<std::int64_t> shown(const std::vector<ThreadSummary>& lines) {
        std::vector<std::int64_t> out;
        for (const auto& l : lines)
            out.push_back(l.last_message_id);
        return out;
    }
    std::int64_t with_body(const std::string& subject, const std::string& body,
                           std::int64_t received_at) {
        NewMessage m = message(subject);
        m.body_text = body;
        m.received_at = received_at;
        return insert(m);
    }
    void attach(std::int64_t message_id, const std::string& name, std::int64_t size = 10) {
        mail::AttachmentInfo a;
        a.filename = name;
        a.size = size;
        ASSERT_TRUE(replace_attachments(db(), message_id, std::vector{a}));
    }
};

TEST_F(SearchTest, OneLinePerThreadAtItsNewestHit) {
    std::int64_t a = with_body("Budget", "budget draft one", 100);
    std::int64_t b = with_body("Re: Budget", "budget draft two", 300);
    std::int64_t c = with_body("Re: Budget", "budget draft three", 200);
    std::int64_t other = with_body("Lunch", "no match here", 400);
    (void)a;
    (void)c;
    (void)other;
    auto lines = search("budget");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].last_message_id, b);
    EXPECT_EQ(lines[0].message_count, 3);
    EXPECT_EQ(lines[0].snippet, "[budget] draft two");
    EXPECT_EQ(lines[0].subject, "Re: Budget");
    EXPECT_EQ(lines[0].total_size, std::int64_t(std::string("budget draft two").size()));
    EXPECT_EQ(count("budget"), 1);
    EXPECT_TRUE(search("nothingmatches").empty());
}

TEST_F(SearchTest, AttachmentNamesHitAnyTermAndComeFirst) {
    std::int64_t text_hit = with_body("Quarterly", "quarterly report attached", 500);
    std::int64_t named = with_body("Files", "see the file", 100);
    attach(named, "Quarterly-Figures.PDF", 40);
    std::int64_t both = with_body("Report", "report text", 50);
    attach(both, "report.txt");

    auto lines = search("quarterly");
    ASSERT_EQ(shown(lines), (std::vector<std::int64_t>{named, text_hit}));
    EXPECT_EQ(lines[0].snippet, "see the file"); // stored snippet, no brackets
    EXPECT_EQ(lines[0].total_size, 40 + 12);

    // A message found both ways carries the bracketed snippet.
    auto report = search("report");
    ASSERT_EQ(shown(report), (std::vector<std::int64_t>{both, text_hit}));
    EXPECT_EQ(report[0].snippet, "[report] text");

    // Two terms: the name needs one of them, the text both.
    EXPECT_EQ(shown(search("quarterly figures")), (std::vector<std::int64_t>{named}));
    EXPECT_EQ(shown(search("quarterly zebra")), (std::vector<std::int64_t>{named}));
    EXPECT_EQ(count("quarterly"), 2);
}

// File names and terms are compared after full Unicode case folding, the
// default (not the Turkic) mapping, on both sides.
TEST_F(SearchTest, AttachmentNamesFoldCaseBeyondAscii) {
    struct Case {
        std::string name, query;
        bool hit;
    };
    const Case cases[] = {
        {"Änderung.pdf", "änderung", true},  {"änderung.pdf", "ÄNDERUNG", true},
        {"ΟΔΟΣ.txt", "οδος", true},    // capital sigma, final sigma in the query
        {"οδός-σας.txt", "ΣΑΣ", true}, // and the other way round
        {"Straße.doc", "STRASSE", true},     {"Istanbul.pdf", "istanbul", true},
        {"Istanbul.pdf", "ıstanbul", false}, // dotless i folds to itself
        {"ırmak.pdf", "IRMAK", false},       {"ırmak.pdf", "ırmak", true},
        {"İzmir.pdf", "i̇zmir", true}, // dotted capital I: i and a combining dot
        {"İzmir.pdf", "izmir", false},       {"季度报告.xlsx", "报告", true},
        {"report.pdf", "änderung", false},
    };
    for (const Case& c : cases) {
        std::int64_t id = with_body("files " + c.name + " " + c.query, "nothing", 10);
        attach(id, c.name);
        // A term as the query builder writes one that is not plain ASCII.
        auto hits = search_attachment_names(db(), "\"" + c.query + "\"");
        bool found =
            std::any_of(hits.begin(), hits.end(), [&](const auto& hit) { return hit.first == id; });
        EXPECT_EQ(found, c.hit) << c.name << " / " << c.query;
        ASSERT_TRUE(replace_attachments(db(), id, {}));
    }
}

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The attachment-name search as one plain statement that tests every name:
// its terms cut at " AND ", trimmed, stripped of quotes and asterisks at
// both ends and case-folded, each matched anywhere in a name with LIKE.
Pairs names_by_scan(Database& db, std::string_view match) {
    std::vector<std::string> patterns;
    for (std::size_t start = 0;;) {
        std::size_t at = match.find(" AND ", start);
        std::string_view term = trim_unicode_space(match.substr(start, at - start));
        while (!term.empty() && (term.front() == '"' || term.front() == '*'))
            term.remove_prefix(1);
        while (!term.empty() && (term.back() == '"' || term.back() == '*'))
            term.remove_suffix(1);
        patterns.push_back("%" + fold_case(term) + "%");
        if (at == std::string_view::npos)
            break;
        start = at + 5;
    }
    std::string sql = "SELECT m.id, m.thread_id FROM message m WHERE m.orphaned = 0 AND "
                      "EXISTS(SELECT 1 FROM attachment a WHERE a.message_id = m.id AND (";
    for (std::size_t i = 0; i < patterns.size(); ++i)
        sql += (i ? " OR " : "") + std::string("a.filename_folded LIKE ?") + std::to_string(i + 1);
    sql += ")) ORDER BY m.received_at DESC, m.id DESC";
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt);
    Pairs rows;
    if (!stmt)
        return rows;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        EXPECT_TRUE(stmt->bind(int(i + 1), patterns[i]));
    while (stmt->step().value_or(false))
        rows.emplace_back(stmt->int64(0).value(), stmt->int64(1).value());
    return rows;
}

// The name index only narrows which names are tested: every answer is the
// one a test of every name gives, for short and long terms, LIKE's own
// characters, quotes, case, Chinese, and names that changed or went away.
TEST_F(SearchTest, AttachmentNameSearchAnswersAsATestOfEveryName) {
    auto with_files = [&](std::int64_t at, std::vector<std::string> names) {
        std::int64_t id = with_body("files", "nothing to see", at);
        std::vector<mail::AttachmentInfo> list;
        for (std::string& name : names) {
            mail::AttachmentInfo a;
            a.filename = std::move(name);
            list.push_back(std::move(a));
        }
        EXPECT_TRUE(replace_attachments(db(), id, list));
        return id;
    };
    std::int64_t several = with_files(
        10, {"Quarterly_Report_2024-03.PDF", "合同-北京-v2.docx", "IMG_20240312_153012.jpg"});
    std::int64_t like_chars = with_files(20, {"100%_done.txt", "a_b.csv", "axb.csv"});
    std::int64_t quotes = with_files(30, {"say \"hi\".txt", "it's.pdf"});
    std::int64_t folded = with_files(40, {"ÄNDERUNG.xlsx", "Straße.doc", "ΟΔΟΣ.txt"});
    std::int64_t tiny = with_files(50, {"ab", "x", "", "报"});
    std::int64_t chinese = with_files(60, {"报价单（最终版）.xlsx"});
    std::int64_t orphaned = with_files(70, {"report-old.pdf"});
    ASSERT_TRUE(db().execute("UPDATE message SET orphaned = 1 WHERE id = ?1", orphaned));
    // Names that went away or changed must not be found by what they were.
    std::int64_t replaced = with_files(80, {"ghost.pdf", "phantom.zip"});
    ASSERT_TRUE(replace_attachments(db(), replaced, std::vector<mail::AttachmentInfo>(1)));
    std::int64_t renamed = with_files(90, {"draft-v1.odt"});
    ASSERT_TRUE(db().execute(
        "UPDATE attachment SET filename = 'final-v9.odt', filename_folded = 'final-v9.odt' "
        "WHERE message_id = ?1",
        renamed));
    std::int64_t gone = with_files(100, {"vanished-report.pdf"});
    ASSERT_TRUE(db().execute("DELETE FROM attachment WHERE message_id = ?1", gone));
    ASSERT_TRUE(db().execute("DELETE FROM message WHERE id = ?1", gone));

    struct Case {
        std::string match;
        std::vector<std::int64_t> found; // newest first
    };
    const Case cases[] = {
        {"\"quarterly\"*", {several}},
        {"\"report\"* AND \"zzz\"*", {several}},
        {"\"pdf\"*", {quotes, several}},
        {"\"PDF\"", {quotes, several}},
        {"  \"pdf\"  ", {quotes, several}},
        {"\"2024\"* AND \"153012\"*", {several}},
        {"\"v2\"*", {several}},
        {"\"v9\"*", {renamed}},
        {"\"v1\"*", {}},
        {"\"2\"*", {several}},
        {"\"ab\"", {tiny}},
        {"\"b\"", {tiny, like_chars}},
        {"\"x\"", {chinese, tiny, folded, quotes, like_chars, several}},
        {"\"合同\"", {several}},
        {"\"合\"", {several}},
        {"\"报\"", {chinese, tiny}},
        {"\"最终版\"", {chinese}},
        {"\"（\"", {chinese}},
        {"\"价单（最\"", {chinese}},
        {"\"100%\"", {like_chars}},
        {"\"a_b\"", {like_chars}},
        {"\"%_done\"", {like_chars}},
        {"\"0%d\"", {like_chars, several}},
        {"\"%\"", {renamed, replaced, chinese, tiny, folded, quotes, like_chars, several}},
        {"\"_\"", {renamed, chinese, tiny, folded, quotes, like_chars, several}},
        {"\"\"", {renamed, replaced, chinese, tiny, folded, quotes, like_chars, several}},
        {"\"jpg\" AND \"%\"",
         {renamed, replaced, chinese, tiny, folded, quotes, like_chars, several}},
        {"\"say \"hi\"", {quotes}},
        {"\"say \"\"hi\"", {}},
        {"\"it's\"", {quotes}},
        {"\"änderung\"", {folded}},
        {"\"STRASSE\"", {folded}},
        {"\"ss\"", {folded}},
        {"\"οδος\"", {folded}},
        {"\"ghost\"", {}},
        {"\"phantom\"", {}},
        {"\"draft\"", {}},
        {"\"vanished\"", {}},
        {"\"old\"", {}},
        {"\"nothing\"", {}},
    };
    for (const Case& c : cases) {
        Pairs hits = search_attachment_names(db(), c.match);
        EXPECT_EQ(hits, names_by_scan(db(), c.match)) << c.match;
        std::vector<std::int64_t> ids;
        for (const auto& hit : hits)
            ids.push_back(hit.first);
        EXPECT_EQ(ids, c.found) << c.match;
    }
    EXPECT_TRUE(db().exec("INSERT INTO attachment_name_index(attachment_name_index) "
                          "VALUES ('integrity-check')"));
}

TEST_F(SearchTest, OffsetLimitAndAccountFilterCountThreads) {
    std::int64_t other_account = add_account("acct-2");
    std::int64_t other_inbox = add_folder(other_account, "INBOX");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        // Two hits per thread, so the offset counts threads, not hits.
        std::int64_t first = with_body("topic " + std::to_string(i), "kiwi", 1000 + 10 * i);
        ids.push_back(with_body("re: topic " + std::to_string(i), "kiwi", 1001 + 10 * i));
        (void)first;
    }
    NewMessage foreign = message("foreign");
    foreign.account_id = other_account;
    foreign.folder_id = other_inbox;
    foreign.body_text = "kiwi";
    foreign.received_at = 5000;
    std::int64_t foreign_id = insert(foreign);

    EXPECT_EQ(shown(search("kiwi")),
              (std::vector<std::int64_t>{foreign_id, ids[3], ids[2], ids[1], ids[0]}));
    EXPECT_EQ(shown(search("kiwi", std::nullopt, 2, 2)),
              (std::vector<std::int64_t>{ids[2], ids[1]}));
    EXPECT_EQ(shown(search("kiwi", account_, 0, 2)), (std::vector<std::int64_t>{ids[3], ids[2]}));
    EXPECT_EQ(shown(search("kiwi", account_, 2, 10)), (std::vector<std::int64_t>{ids[1], ids[0]}));
    EXPECT_EQ(shown(search("kiwi", other_account)), (std::vector<std::int64_t>{foreign_id}));
    EXPECT_TRUE(search("kiwi", std::nullopt, 0, 0).empty());
    EXPECT_EQ(search("kiwi", std::nullopt, 1, -1).size(), 4u);
    EXPECT_EQ(count("kiwi"), 5);
    EXPECT_EQ(count("kiwi", account_), 4);
    EXPECT_EQ(count("kiwi", other_account), 1);
}

TEST_F(SearchTest, OrphanedMessagesAndLostThreadsGiveNoLine) {
    NewMessage old = message("mango");
    old.uidvalidity = 9;
    std::int64_t old_id = insert(old);
    attach(old_id, "mango.txt");
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), inbox_, 9));
    EXPECT_TRUE(search("mango").empty());
    EXPECT_EQ(count("mango"), 0);

    std::int64_t lost = with_body("papaya", "papaya", 10);
    std::int64_t kept = with_body("other papaya", "papaya", 5);
    ASSERT_TRUE(db().exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(db().execute("DELETE FROM thread WHERE id = ?1", thread_of(lost)));
    EXPECT_EQ(shown(search("papaya", std::nullopt, 0, 1)), (std::vector<std::int64_t>{}));
    EXPECT_EQ(shown(search("papaya")), (std::vector<std::int64_t>{kept}));
    EXPECT_EQ(shown(search("papaya", account_)), (std::vector<std::int64_t>{kept}));
    EXPECT_EQ(count("papaya"), 2);
    EXPECT_EQ(count("papaya", account_), 1);
}

TEST_F(SearchTest, ChineseWordsInsideLongerRunsAndByBigrams) {
    std::int64_t a = with_body("通知", "我们在北京大学学习自然语言处理", 10);
    std::int64_t b = with_body("会议", "下周开会讨论电子邮件系统", 20);
    struct Case {
        const char* query;
        std::vector<std::int64_t> found;
    } cases[] = {
        {"北京", {a}}, {"北京大学", {a}}, {"语言处理", {a}},
        {"京大", {a}}, {"电子邮件", {b}}, {"邮件 系统", {b}},
        {"通知", {a}}, {"大学 邮件", {}}, {"邮件系统 Alice", {b}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(search(c.query)), c.found) << c.query;
}

// The snippet of a line is the full-text index's own highlight of that
// message, whatever the terms: prefixes, repeats, cuts, folded accents,
// Chinese runs, terms found only outside the snippet text.
TEST_F(SearchTest, HighlightIsTheIndexHighlightOfTheMessage) {
    const std::string long_text = "one two three four five six seven eight nine ten eleven twelve "
                                  "thirteen fourteen fifteen budget sixteen seventeen eighteen "
                                  "nineteen twenty twentyone twentytwo twentythree";
    struct Case {
        std::string subject, body, query, highlight;
    };
    const Case cases[] = {
        {"Plan", "the budget plan", "budget", "the [budget] plan"},
        {"Plan", "reports and a repository", "repo", "[reports] and a [repository]"},
        {"Plan", long_text, "budget",
         "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
         "fifteen [budget]…"},
        {"Plan", "zero " + long_text, "budget",
         "…nine ten eleven twelve thirteen fourteen fifteen [budget] sixteen seventeen eighteen "
         "nineteen twenty twentyone twentytwo twentythree"},
        // A repeated term weighs twice in the choice of the cut.
        {"Plan",
         "alpha one two three four five six seven eight nine ten eleven twelve thirteen "
         "fourteen fifteen sixteen seventeen beta",
         "alpha beta alpha",
         "[alpha] one two three four five six seven eight nine ten eleven twelve thirteen "
         "fourteen fifteen…"},
        {"Plan",
         "alpha one two three four five six seven eight nine ten eleven twelve thirteen "
         "fourteen fifteen sixteen seventeen beta",
         "beta beta alpha",
         "…three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
         "sixteen seventeen [beta]"},
        {"Plan", "Café crème au lait", "cafe", "[Café] crème au lait"},
        // Only in the subject: the start of the snippet text, unmarked.
        {"Kiwi harvest", "nothing about the fruit here", "kiwi", "nothing about the fruit here"},
        {"Kiwi", "", "kiwi", ""},
        // A Chinese run is one token of the snippet text: found by its words
        // in the index text, nothing in it is marked.
        {"通知", "我们在北京大学学习 budget", "北京 budget", "我们在北京大学学习 [budget]"},
        {"通知", "会议 北京 明天", "北京", "会议 [北京] 明天"},
    };
    for (const Case& c : cases) {
        std::int64_t id = with_body(c.subject, c.body, 100);
        auto expr = build_fts_query(c.query).value();
        auto own = db().query_optional(
            "SELECT snippet(message_fts, 4, '[', ']', '…', 16) FROM message_fts WHERE "
            "message_fts MATCH ?1 AND rowid = ?2",
            [](Statement& s) { return s.text(0); }, expr, id);
        ASSERT_TRUE(own && *own) << c.query;
        auto lines = search(c.query);
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const ThreadSummary& l) { return l.last_message_id == id; });
        ASSERT_NE(line, lines.end()) << c.query;
        EXPECT_EQ(line->snippet, **own) << c.query;
        EXPECT_EQ(line->snippet, c.highlight) << c.query;
        ASSERT_TRUE(db().execute("UPDATE message SET orphaned = 1 WHERE id = ?1", id));
    }
}

// Two letters typed alone are answered by the index of word starts: the
// rows found are those the full-text index finds for every word they start,
// whichever field holds it and however the index words it (accents folded
// in the subject and snippet, cut at them in the words of the body), with
// other terms, and after the rows change.
TEST_F(SearchTest, TwoLettersFindWhatTheIndexFindsForTheirWords) {
    const std::string filler(200, 'x'); // past the snippet's end
    const std::int64_t accents = with_body("Über die Façade ÀÉ", "naïve résumé", 10);
    const std::int64_t upper = with_body("TAX return", "Tabulated totals", 20);
    const std::int64_t late = with_body("Notes", filler + " Über façade 2024", 30);
    const std::int64_t mixed = with_body("会议", "北京ta会议 e-mail x-ray", 40);
    const std::int64_t short_words = with_body("ta", "re ab 7", 50);
    struct Case {
        const char* query;
        std::vector<std::int64_t> found; // newest first
    };
    const Case cases[] = {
        // The subject and snippet are indexed whole, accents folded ("uber",
        // "facade", "ae", "naive", "resume"); the index words cut at an
        // accent ("ber", "fa", "ade"), and beyond the snippet only they stand
        // for the body.
        {"ub", {accents}},
        {"ae", {accents}},
        {"fa", {late, accents}},
        {"be", {late, accents}},
        {"na", {accents}},
        {"ta", {short_words, mixed, upper}},
        {"re", {short_words, upper, accents}},
        {"20", {late}},
        {"ra", {mixed}},
        {"em", {}},
        {"ma", {mixed}},
        {"zz", {}},
        {"ta re", {short_words, upper}},
        {"ta 北京", {mixed}},
        {"tabulated ta", {upper}},
        {"ta notes", {}},
        {"7", {short_words}},
    };
    auto index_finds = [&](const char* query) {
        auto ids = db().query_list(
            "SELECT m.id FROM message_fts AS f, message AS m WHERE message_fts MATCH ?1 AND "
            "m.id = f.rowid AND m.orphaned = 0 ORDER BY m.received_at DESC",
            [](Statement& s) { return s.int64(0); }, build_fts_query(query).value_or(""));
        EXPECT_TRUE(ids) << ids.error().text();
        return ids.value_or(std::vector<std::int64_t>{});
    };
    auto check = [&](const char* when) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(when) + ": " + c.query);
            EXPECT_EQ(shown(search(c.query)), index_finds(c.query));
            EXPECT_EQ(count(c.query), std::int64_t(index_finds(c.query).size()));
        }
        expect_index_matches_rows(db());
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(search(c.query)), c.found) << c.query;
    check("as stored");
    ASSERT_TRUE(store_message_body(db(), upper, "nothing"));
    ASSERT_TRUE(db().execute("UPDATE message SET subject = 'Renamed' WHERE id = ?1", accents));
    ASSERT_TRUE(db().execute("DELETE FROM message WHERE id = ?1", mixed));
    EXPECT_EQ(shown(search("ta")), (std::vector<std::int64_t>{short_words, upper}));
    EXPECT_TRUE(search("ub").empty());
    check("changed");
}

// A typed word finds the longer words it starts, also those stored after an
// earlier search found none; the last letter of the word is no special case.
TEST_F(SearchTest, WordsFindLongerWordsStoredLater) {
    struct Case {
        std::string first, later, query;
    };
    const Case cases[] = {
        {"kiwi", "kiwifruit", "kiwi"},
        {"fizz", "fizzy", "fizz"},
        {"2024", "2024年", "2024"},
        {"room9", "room99", "room9"},
    };
    for (const Case& c : cases) {
        std::int64_t first = with_body("a", c.first, 10);
        EXPECT_EQ(shown(search(c.query)), (std::vector<std::int64_t>{first})) << c.query;
        std::int64_t later = with_body("b", "the " + c.later, 20);
        EXPECT_EQ(shown(search(c.query)), (std::vector<std::int64_t>{later, first})) << c.query;
        EXPECT_EQ(shown(search(c.query + " the")), (std::vector<std::int64_t>{later})) << c.query;
        ASSERT_TRUE(db().exec("UPDATE message SET orphaned = 1"));
    }
}

// Only the 5000 newest live text hits take part, ties by id highest first,
// whichever way they are found: hits that are most of the mailbox by walking
// it newest first, fewer by looking each one up. Without the index that the
// lookups use the answers stay the same.
TEST_F(SearchTest, OnlyTheNewestTextHitsTakePart) {
    struct Case {
        int messages, hits;
    };
    for (const Case c : {Case{6000, 6000}, Case{13500, 5700}}) {
        ASSERT_TRUE(db().exec("DELETE FROM message; DELETE FROM thread"));
        ASSERT_TRUE(db().exec("CREATE INDEX IF NOT EXISTS idx_message_search_key ON "
                              "message(id, orphaned, received_at, thread_id)"));
        // Every message its own thread, numbered against the ids; times
        // repeat in pairs, one pair split at the limit in the first case, and
        // do not follow the ids; every tenth message is orphaned.
        ASSERT_TRUE(db().execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
            "INSERT INTO thread(id, account_id, message_count) SELECT i + 1, ?2, 1 FROM n",
            c.messages, account_));
        ASSERT_TRUE(db().execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
            "INSERT INTO message(id, uuid, account_id, folder_id, uid, uidvalidity, subject, "
            "snippet_text, fts_tokens, received_at, orphaned, thread_id, created_at, updated_at) "
            "SELECT i + 1, 'u' || i, ?2, ?3, i + 1, 1, 's', 'x', IIF(i < ?4, 'needle', 'hay'), "
            "(i * 7919 % ?1) / 2, i % 10 = 9, ?1 - i, 0, 0 FROM n",
            c.messages, account_, inbox_, c.hits));
        std::vector<std::pair<std::int64_t, std::int64_t>> live; // (received_at, id)
        for (int i = 0; i < c.hits; ++i)
            if (i % 10 != 9)
                live.emplace_back(std::int64_t(i) * 7919 % c.messages / 2, i + 1);
        std::sort(live.rbegin(), live.rend());
        live.resize(std::size_t(kSearchHitLimit));
        std::vector<std::int64_t> expected;
        for (auto [at, id] : live)
            expected.push_back(id);

        for (bool with_index : {true, false}) {
            if (!with_index) {
                ASSERT_TRUE(db().exec("DROP INDEX idx_message_search_key"));
            }
            EXPECT_EQ(shown(search("needle", std::nullopt, 0, -1)), expected) << c.messages;
            EXPECT_EQ(shown(search("needle", std::nullopt, 4995, 10)),
                      std::vector<std::int64_t>(expected.end() - 5, expected.end()));
            EXPECT_EQ(count("needle"), kSearchHitLimit);
        }
    }
}

TEST_F(SearchTest, SyntaxCharactersAreTextAndBadExpressionsAreSqlErrors) {
    std::int64_t id = with_body("c++", "near the end: a OR b AND \"quoted\" -x col:v", 10);
    for (const char* query : {"\"quoted\"", "a OR b", "NEAR(the end)", "col:v", "-x", "c++", "end*",
                              "(quoted", "^near"})
        EXPECT_EQ(shown(search(query)), (std::vector<std::int64_t>{id})) << query;

    auto bad = search_thread_summaries(db(), "\"unbalanced", std::nullopt, 0, 10);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("sql: "));
    EXPECT_FALSE(count_search_threads(db(), "AND AND", std::nullopt));
    EXPECT_TRUE(search_attachment_names(db(), "\"unbalanced").empty());
}

} // namespace
} // namespace orvan::store::test
