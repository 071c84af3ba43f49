// Drives the reading commands through the dispatcher, as the pages call
// them, on the store benchmark's encrypted store of synthetic mail, and
// prints p50/p95 of each:
//
//   list_threads of the inbox (first page, and a page at offset 2,000),
//   list_threads across all folders (first page, and offset 2,000),
//   list_thread_messages of a 50-message thread,
//   get_message of a 200 KB HTML message,
//   search_threads over the benchmark's query set (Chinese included),
//   search_threads by two letters typed, the start of a word,
//   search_threads by attachment names (whole names, words of them,
//   extensions, dates, versions) beside one-word body queries, with the
//   ratio of their CPU p95.
//
//   command_bench [messages] [--dir <folder>] [--runs <n>]
//
// Without --dir the store lives in a temporary folder removed at the end.

#include "bench/command_core.hpp"
#include "bench/corpus.hpp"
#include "bench/percentiles.hpp"
#include "common/bytes.hpp"
#include "store/case_fold.hpp"
#include "store/open.hpp"
#include "store/search.hpp"
#include "store/threading.hpp"
#include "store/tokenize.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <time.h>

using namespace orvan;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "command_bench: %s\n", what.c_str());
    std::exit(1);
}

using bench::percentiles;

struct Timing {
    double wall_ms, cpu_ms;
};

// One call through the dispatcher; its CPU time is the process's, which a
// loaded machine does not inflate as it does wall time.
Timing timed_call(commands::AppState& state, const std::string& name, const std::string& json,
                  std::size_t* answer_bytes = nullptr) {
    auto timing = bench::timed_call(state, name, json);
    if (!timing)
        fail(timing.error());
    if (answer_bytes)
        *answer_bytes = timing->answer.size();
    return {timing->wall_ms, timing->cpu_ms};
}

void print_line(const char* what, const std::vector<Timing>& timings) {
    std::vector<double> wall, cpu;
    for (const auto& t : timings) {
        wall.push_back(t.wall_ms);
        cpu.push_back(t.cpu_ms);
    }
    auto w = percentiles(wall);
    auto c = percentiles(cpu);
    std::fprintf(stdout,
                 "%-42s p50 %7.2f ms  p95 %7.2f ms  (CPU p50 %6.2f ms, p95 %6.2f ms; %zu calls)\n",
                 what, w.p50, w.p95, c.p50, c.p95, timings.size());
    std::fflush(stdout);
}

// A newsletter-like HTML body of about `bytes` bytes: paragraphs, links,
// remote images (a tracking pixel among them), a table and inline styles.
std::string html_mail(std::size_t bytes) {
    std::string html = "<html><head><style>p{margin:0}</style></head><body>"
                       "<img src=\"https://track.example/open.gif?u=1\" width=\"1\" height=\"1\">";
    for (int i = 0; html.size() < bytes; ++i) {
        html += "<h2 style=\"color:#333;font-family:Arial\">Section " + std::to_string(i) +
                "</h2><p style=\"font-size:14px;line-height:1.5\">Lorem ipsum dolor sit amet, "
                "consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et "
                "dolore magna aliqua. 这是一段中文内容，用来检验混合文字的处理。 "
                "<a href=\"https://news.example/article/" +
                std::to_string(i) + "?utm_source=mail&amp;utm_medium=html\">news.example/article/" +
                std::to_string(i) + "</a></p><table><tr><td><img src=\"https://cdn.example/img/" +
                std::to_string(i) +
                ".png\" alt=\"picture\" width=\"300\"></td><td><b>Offer</b> <i>" +
                std::to_string(i * 7) + "%</i></td></tr></table>";
    }
    html += "</body></html>";
    return html;
}

// CPU time of this thread in milliseconds.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The lookups alone, in the store, taken in turns: the messages whose
// attachment names hold a term of a name query, as search finds them and by
// testing every name as it did before the name index; and the messages the
// full-text index gives for one body word, the search's first step.
void lookups_alone(store::Database& db, const bench::Corpus& corpus, int runs) {
    std::vector<std::string> names, words;
    for (const std::string& query : corpus.attachment_queries)
        if (auto expr = store::build_fts_query(query))
            names.push_back(*expr);
    for (const std::string& query : corpus.queries)
        if (query.find(' ') == std::string::npos)
            if (auto expr = store::build_fts_query(query))
                words.push_back(*expr);
    if (names.empty() || words.empty())
        return;
    auto every_name = [&](const std::string& expr) {
        // As search_attachment_names cuts and folds the terms.
        std::string sql = "SELECT DISTINCT m.id, m.thread_id, m.received_at FROM attachment a "
                          "CROSS JOIN message m INDEXED BY idx_message_search_key ON m.id = "
                          "a.message_id WHERE m.orphaned = 0 AND "
                          "(0";
        std::vector<std::string> patterns;
        for (std::size_t start = 0;;) {
            std::size_t at = expr.find(" AND ", start);
            std::string term = expr.substr(start, at == std::string::npos ? at : at - start);
            std::erase(term, '"');
            std::erase(term, '*');
            patterns.push_back("%" + store::fold_case(term) + "%");
            sql += " OR a.filename_folded LIKE ?" + std::to_string(patterns.size());
            if (at == std::string::npos)
                break;
            start = at + 5;
        }
        sql += ") ORDER BY m.received_at DESC, m.id DESC";
        auto stmt = db.prepare(sql);
        if (!stmt)
            fail(stmt.error().text());
        for (std::size_t i = 0; i < patterns.size(); ++i)
            (void)stmt->bind(int(i + 1), patterns[i]);
        while (stmt->step().value_or(false)) {
        }
    };
    std::vector<double> indexed, scanned, word;
    const std::size_t calls = std::max({std::size_t(runs), names.size(), words.size()});
    for (std::size_t i = 0; i < calls; ++i) {
        const std::string& name = names[i % names.size()];
        double t0 = thread_cpu_ms();
        (void)store::search_attachment_names(db, name);
        double t1 = thread_cpu_ms();
        every_name(name);
        double t2 = thread_cpu_ms();
        (void)db.query_list(
            "SELECT rowid FROM message_fts WHERE message_fts MATCH ?1",
            [](store::Statement& s) { return s.int64(0); }, words[i % words.size()]);
        double t3 = thread_cpu_ms();
        indexed.push_back(t1 - t0);
        scanned.push_back(t2 - t1);
        word.push_back(t3 - t2);
    }
    auto line = [](const char* what, const std::vector<double>& ms) {
        auto p = percentiles(ms);
        std::fprintf(stdout, "%-42s CPU p50 %6.2f ms, p95 %6.2f ms; %zu calls\n", what, p.p50,
                     p.p95, ms.size());
    };
    line("lookup: attachment names, name index", indexed);
    line("lookup: attachment names, every name", scanned);
    line("lookup: one body word, full-text index", word);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    bench::CorpusOptions options;
    std::filesystem::path dir;
    bool keep = false;
    int runs = 200;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
            keep = true;
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            options.messages = std::size_t(std::stoull(arg));
        }
    }
    if (dir.empty()) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvan-cmdbench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            fail("no temporary folder");
        dir = tmpl;
    }
    std::filesystem::create_directories(dir);
    const std::filesystem::path db_path = dir / "orvan.db";
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(db_path.string() + suffix);
    std::filesystem::remove_all(dir / "blobs");

    std::fprintf(stdout, "messages: %zu\n", options.messages);
    bench::Corpus corpus = bench::make_corpus(options);
    auto opened = store::open_database(db_path.string(), bench::kStoreKeyHex);
    if (!opened)
        fail(opened.error().text());
    store::Database& db = **opened;
    auto stored = bench::store_corpus(db, corpus, options);
    if (!stored)
        fail(stored.error());
    std::fprintf(stdout, "stored in %.1f s\n", stored->insert_ms / 1000.0);
    const std::int64_t account = stored->accounts[0];
    const std::int64_t inbox = stored->folders[0][0];

    // The blob store under the same key the program derives from its data key.
    auto blobs = bench::bench_blob_store(dir);
    if (!blobs)
        fail(blobs.error());

    // A 50-message thread and a 200 KB HTML message, newest in the inbox.
    std::int64_t newest = 0;
    for (const auto& m : corpus.messages)
        newest = std::max(newest, m.message.received_at);
    std::int64_t thread_id = 0;
    std::int64_t html_id = 0;
    {
        auto tx = store::Transaction::begin(db);
        if (!tx)
            fail("begin");
        for (int i = 0; i < 51; ++i) {
            store::NewMessage m;
            m.uuid = "bench-extra-" + std::to_string(i);
            m.account_id = account;
            m.folder_id = inbox;
            m.uid = 10'000'000 + i;
            m.uidvalidity = 1;
            m.message_id = "<bench-thread-" + std::to_string(i) + "@bench.example>";
            m.from_text = "Thread Writer <writer@bench.example>";
            m.recipients = "reader@bench.example";
            m.received_at = newest + 1000 * (i + 1);
            m.size = 4000;
            m.body_complete = true;
            if (i < 50) {
                if (i > 0)
                    m.in_reply_to = "<bench-thread-" + std::to_string(i - 1) + "@bench.example>";
                m.subject = i == 0 ? "Long discussion" : "Re: Long discussion";
                m.body_text = "Reply number " + std::to_string(i) +
                              " with a few lines of text.\nSee https://thread.example/" +
                              std::to_string(i) + "\n";
            } else {
                std::string html = html_mail(200 * 1024);
                auto ref = blobs->write_blob(account, as_bytes(html));
                if (!ref)
                    fail(ref.error().text());
                m.subject = "Weekly newsletter";
                m.body_html_ref = *ref;
                m.body_text = std::string(60 * 1024, 'x');
                for (std::size_t at = 0; at + 80 < m.body_text.size(); at += 400)
                    m.body_text.replace(
                        at, 40, "\nhttps://news.example/article/" + std::to_string(at) + " ");
            }
            auto outcome = store::upsert_message(db, m);
            if (!outcome)
                fail("extra upsert: " + outcome.error().text());
            if (i == 0)
                thread_id = db.query_int("SELECT thread_id FROM message WHERE id = ?1", outcome->id)
                                .value_or(0);
            if (i == 50)
                html_id = outcome->id;
        }
        if (!tx->commit())
            fail("commit");
    }
    if (!store::checkpoint_wal(db))
        fail("checkpoint");

    const std::int64_t attachment_rows =
        db.query_int("SELECT count(*) FROM attachment").value_or(0);
    lookups_alone(db, corpus, runs);

    // The core as the program builds it, over the same store.
    auto app = bench::command_state(dir, std::move(*opened), std::move(*blobs));
    if (!app)
        fail(app.error());
    commands::AppState& state = **app;

    const std::string acc = std::to_string(account);
    const std::string box = std::to_string(inbox);
    auto repeat = [&](const char* what, const std::string& name, auto make_json) {
        // One call first so that every line is measured warm.
        timed_call(state, name, make_json(0));
        std::vector<Timing> ms;
        for (int run = 0; run < runs; ++run)
            ms.push_back(timed_call(state, name, make_json(run)));
        print_line(what, ms);
    };
    auto threads = [&](const std::string& folder, int offset) {
        return [=](int) {
            return "{\"accountId\":" + acc + ",\"folderId\":" + folder +
                   ",\"offset\":" + std::to_string(offset) + ",\"limit\":50}";
        };
    };
    repeat("list_threads inbox, first page", "list_threads", threads(box, 0));
    repeat("list_threads inbox, offset 2000", "list_threads", threads(box, 2000));
    repeat("list_threads all folders, first page", "list_threads", threads("null", 0));
    repeat("list_threads all folders, offset 2000", "list_threads", threads("null", 2000));
    repeat("list_thread_messages, 50-message thread", "list_thread_messages", [&](int) {
        return "{\"threadId\":" + std::to_string(thread_id) + ",\"offset\":0,\"limit\":100}";
    });
    std::size_t view_bytes = 0;
    timed_call(state, "get_message", "{\"messageId\":" + std::to_string(html_id) + "}",
               &view_bytes);
    repeat("get_message, 200 KB HTML", "get_message",
           [&](int) { return "{\"messageId\":" + std::to_string(html_id) + "}"; });
    std::fprintf(stdout, "  (answer of get_message: %.0f KB)\n", double(view_bytes) / 1024.0);

    std::vector<Timing> search_ms;
    for (int round = 0; round * int(corpus.queries.size()) < runs || round == 0; ++round)
        for (const std::string& query : corpus.queries) {
            nlohmann::json args = {
                {"query", query}, {"accountId", nullptr}, {"offset", 0}, {"limit", 50}};
            search_ms.push_back(timed_call(state, "search_threads", args.dump()));
        }
    print_line("search_threads, query set", search_ms);
    std::vector<Timing> start_ms;
    for (int round = 0; round * int(corpus.prefix_queries.size()) < runs || round == 0; ++round)
        for (const std::string& query : corpus.prefix_queries) {
            nlohmann::json args = {
                {"query", query}, {"accountId", nullptr}, {"offset", 0}, {"limit", 50}};
            start_ms.push_back(timed_call(state, "search_threads", args.dump()));
        }
    print_line("search_threads, two letters typed", start_ms);

    // Finding a file by name against the cheapest kind of text search, one
    // body word, taken in turns so that both see the same load.
    std::vector<std::string> one_word;
    for (const std::string& query : corpus.queries)
        if (query.find(' ') == std::string::npos)
            one_word.push_back(query);
    const std::vector<std::string>& by_name = corpus.attachment_queries;
    std::vector<Timing> word_ms, name_ms;
    auto search = [&](const std::string& query) {
        nlohmann::json args = {
            {"query", query}, {"accountId", nullptr}, {"offset", 0}, {"limit", 50}};
        return timed_call(state, "search_threads", args.dump());
    };
    const std::size_t calls = std::max({std::size_t(runs), one_word.size(), by_name.size()});
    for (std::size_t i = 0; i < calls && !one_word.empty() && !by_name.empty(); ++i) {
        word_ms.push_back(search(one_word[i % one_word.size()]));
        name_ms.push_back(search(by_name[i % by_name.size()]));
    }
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::fprintf(stdout, "load average %.1f %.1f %.1f after the next two lines:\n", load[0],
                 load[1], load[2]);
    print_line("search_threads, one-word body queries", word_ms);
    print_line("search_threads, attachment names", name_ms);
    if (!word_ms.empty()) {
        std::vector<double> word_cpu, name_cpu;
        for (const auto& t : word_ms)
            word_cpu.push_back(t.cpu_ms);
        for (const auto& t : name_ms)
            name_cpu.push_back(t.cpu_ms);
        double ratio = percentiles(name_cpu).p95 / std::max(1e-9, percentiles(word_cpu).p95);
        std::fprintf(stdout,
                     "  attachment names / one-word body, CPU p95: %.2f (target <= 1.00; "
                     "%zu names, %zu name queries)\n",
                     ratio, std::size_t(attachment_rows), by_name.size());
    }

    if (!keep)
        std::filesystem::remove_all(dir);
    return 0;
}
