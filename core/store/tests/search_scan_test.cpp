// Search over a generated mailbox of Latin and Chinese mail answers what a
// plain substring scan of the same texts says, query by query, in order (for
// two letters typed, what a scan of the starts of its words says).

#include "bench/corpus.hpp"
#include "store/attachments.hpp"
#include "store/case_fold.hpp"
#include "store/search.hpp"
#include "store/tokenize.hpp"
#include "test_db.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace orvan::store::test {
namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t at = text.find(by, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + by.size();
    }
}

struct Stored {
    std::int64_t id;
    std::int64_t thread;
    std::int64_t received_at;
    std::string text;                   // subject, sender, recipients, body; lower case
    std::vector<std::string> filenames; // case-folded
    std::set<std::string> word_starts;  // the first two characters of its words
};

// The first two characters of every word of ASCII letters and digits.
std::set<std::string> word_starts_of(const std::string& lower_text) {
    std::set<std::string> starts;
    auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (std::size_t i = 0; i + 1 < lower_text.size(); ++i)
        if (word_char(lower_text[i]) && word_char(lower_text[i + 1]) &&
            (i == 0 || !word_char(lower_text[i - 1])))
            starts.insert(lower_text.substr(i, 2));
    return starts;
}

// The threads a scan finds, in search order: messages with a matching
// attachment name first, then messages whose texts hold every query word
// (with `by_starts`, every query word starts a word of the texts), each group
// newest first; one entry per thread at its first message.
std::vector<std::int64_t> scan(const std::vector<Stored>& store, const std::string& query,
                               bool by_starts) {
    std::vector<std::string> words = split(lower_ascii(query), " ");
    std::vector<std::string> terms;
    for (std::string part : split(build_fts_query(query).value(), " AND ")) {
        std::erase(part, '"');
        std::erase(part, '*');
        terms.push_back(part);
    }
    std::vector<const Stored*> by_name, by_text;
    for (const Stored& m : store) {
        if (std::all_of(words.begin(), words.end(), [&](auto& w) {
                return by_starts ? m.word_starts.contains(w) : m.text.find(w) != std::string::npos;
            }))
            by_text.push_back(&m);
        for (const auto& name : m.filenames)
            if (std::any_of(terms.begin(), terms.end(),
                            [&](auto& t) { return name.find(t) != std::string::npos; })) {
                by_name.push_back(&m);
                break;
            }
    }
    auto newest_first = [](const Stored* a, const Stored* b) {
        return a->received_at != b->received_at ? a->received_at > b->received_at : a->id > b->id;
    };
    std::sort(by_name.begin(), by_name.end(), newest_first);
    std::sort(by_text.begin(), by_text.end(), newest_first);
    std::vector<std::int64_t> threads;
    std::set<std::int64_t> seen;
    for (const auto* group : {&by_name, &by_text})
        for (const Stored* m : *group)
            if (seen.insert(m->thread).second)
                threads.push_back(m->thread);
    return threads;
}

class SearchScanTest : public StoreTest {};

// A generated mailbox of 1,500 messages in one account, with enough Chinese
// mail for every Chinese query to have something to find.
bench::Corpus small_corpus(int folders, double attachment_share) {
    bench::CorpusOptions options;
    options.messages = 1500;
    options.accounts = 1;
    options.folders_per_account = folders;
    options.chinese_share = 0.3;
    options.attachment_share = attachment_share;
    return bench::make_corpus(options);
}

TEST_F(SearchScanTest, SearchAgreesWithASubstringScan) {
    bench::Corpus corpus = small_corpus(2, 0.1);

    std::int64_t account = add_account("acct-1");
    std::vector<std::int64_t> folders;
    for (const char* name : {"INBOX", "Sent"}) {
        ASSERT_TRUE(db().execute("INSERT INTO folder(account_id, remote_name, display_name) "
                                 "VALUES (?1, ?2, ?2)",
                                 account, name));
        folders.push_back(db().last_insert_rowid());
    }
    std::vector<Stored> stored;
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx);
    for (auto& cm : corpus.messages) {
        NewMessage& m = cm.message;
        m.account_id = account;
        m.folder_id = folders[std::size_t(cm.folder)];
        auto outcome = upsert_message(db(), m);
        ASSERT_TRUE(outcome) << outcome.error().text();
        ASSERT_TRUE(replace_attachments(db(), outcome->id, cm.attachments));
        Stored s{
            outcome->id,
            scalar(db(), "SELECT thread_id FROM message WHERE id = " + std::to_string(outcome->id)),
            m.received_at,
            lower_ascii(m.subject.value_or("") + "\n" + m.from_text + "\n" + m.recipients + "\n" +
                        m.body_text),
            {},
            {}};
        for (const auto& a : cm.attachments)
            s.filenames.push_back(fold_case(a.filename));
        s.word_starts = word_starts_of(s.text);
        stored.push_back(std::move(s));
    }
    ASSERT_TRUE(tx->commit());

    int with_hits = 0, chinese_with_hits = 0;
    // Whole words, which the corpus makes occur only at the start of words,
    // and then two letters as typed, which start many.
    std::vector<std::pair<std::string, bool>> queries;
    for (const std::string& query : corpus.queries)
        queries.emplace_back(query, false);
    for (const std::string& query : corpus.prefix_queries)
        queries.emplace_back(query, true);
    for (const auto& [query, by_starts] : queries) {
        std::vector<std::int64_t> expected = scan(stored, query, by_starts);
        auto expr = build_fts_query(query);
        ASSERT_TRUE(expr) << query;
        auto lines = search_thread_summaries(db(), *expr, std::nullopt, 0, -1);
        ASSERT_TRUE(lines) << query << ": " << lines.error().text();
        std::vector<std::int64_t> found;
        for (const auto& line : *lines)
            found.push_back(line.thread_id);
        EXPECT_EQ(found, expected) << query;
        // The first lines carry the index's own highlight of their message,
        // or the stored snippet when only an attachment name matched.
        for (std::size_t i = 0; i < std::min<std::size_t>(lines->size(), 8); ++i) {
            const ThreadSummary& line = (*lines)[i];
            auto own = db().query_optional(
                "SELECT snippet(message_fts, 4, '[', ']', '…', 16) FROM message_fts WHERE "
                "message_fts MATCH ?1 AND rowid = ?2",
                [](Statement& s) { return s.text(0); }, *expr, line.last_message_id);
            ASSERT_TRUE(own) << query;
            std::string stored_snippet =
                db().query_optional(
                        "SELECT snippet_text FROM message WHERE id = ?1",
                        [](Statement& s) { return s.text(0); }, line.last_message_id)
                    .value()
                    .value_or("?");
            EXPECT_EQ(line.snippet, own->value_or(stored_snippet)) << query;
        }
        EXPECT_EQ(count_search_threads(db(), *expr, std::nullopt).value(),
                  std::int64_t(expected.size()))
            << query;
        if (!expected.empty()) {
            ++with_hits;
            chinese_with_hits += static_cast<unsigned char>(query[0]) >= 0x80;
        }
    }
    // The check means something only if most queries find mail.
    EXPECT_GE(with_hits, 220);
    EXPECT_GE(chinese_with_hits, 40);
}

// Looking for files by name, with the words, extensions, dates and versions
// of generated names in Latin and Chinese: the messages found are those a
// test of every live message's names finds, newest first, also after some
// lists were emptied or replaced and some messages orphaned.
TEST_F(SearchScanTest, AttachmentNameSearchAgreesWithATestOfEveryName) {
    bench::Corpus corpus = small_corpus(1, 0.3);

    std::int64_t account = add_account("acct-1");
    ASSERT_TRUE(db().execute("INSERT INTO folder(account_id, remote_name, display_name) "
                             "VALUES (?1, 'INBOX', 'INBOX')",
                             account));
    std::int64_t folder = db().last_insert_rowid();
    struct Named {
        std::int64_t id;
        std::int64_t received_at;
        std::vector<std::string> names; // case-folded
    };
    std::vector<Named> live;
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx);
    std::size_t n = 0;
    for (auto& cm : corpus.messages) {
        NewMessage& m = cm.message;
        m.account_id = account;
        m.folder_id = folder;
        auto outcome = upsert_message(db(), m);
        ASSERT_TRUE(outcome) << outcome.error().text();
        ASSERT_TRUE(replace_attachments(db(), outcome->id, cm.attachments));
        ++n;
        if (n % 13 == 0) {
            ASSERT_TRUE(db().execute("UPDATE message SET orphaned = 1 WHERE id = ?1", outcome->id));
            continue;
        }
        if (n % 11 == 0 && !cm.attachments.empty()) {
            // Replaced by a list that keeps the first name only.
            cm.attachments.resize(1);
            ASSERT_TRUE(replace_attachments(db(), outcome->id, cm.attachments));
        }
        if (n % 17 == 0)
            ASSERT_TRUE(replace_attachments(db(), outcome->id, {}));
        else if (!cm.attachments.empty()) {
            Named named{outcome->id, m.received_at, {}};
            for (const auto& a : cm.attachments)
                named.names.push_back(fold_case(a.filename));
            live.push_back(std::move(named));
        }
    }
    ASSERT_TRUE(tx->commit());
    std::sort(live.begin(), live.end(), [](const Named& a, const Named& b) {
        return a.received_at != b.received_at ? a.received_at > b.received_at : a.id > b.id;
    });

    int with_hits = 0;
    for (const std::string& query : corpus.attachment_queries) {
        auto expr = build_fts_query(query);
        ASSERT_TRUE(expr) << query;
        std::vector<std::string> terms;
        for (std::string part : split(*expr, " AND ")) {
            std::erase(part, '"');
            std::erase(part, '*');
            terms.push_back(fold_case(part));
        }
        std::vector<std::int64_t> expected;
        for (const Named& m : live)
            if (std::any_of(m.names.begin(), m.names.end(), [&](const std::string& name) {
                    return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) {
                        return name.find(t) != std::string::npos;
                    });
                }))
                expected.push_back(m.id);
        std::vector<std::int64_t> found;
        for (const auto& hit : search_attachment_names(db(), *expr))
            found.push_back(hit.first);
        EXPECT_EQ(found, expected) << query;
        with_hits += !expected.empty();
    }
    EXPECT_GE(with_hits, 80);
}

} // namespace
} // namespace orvan::store::test
