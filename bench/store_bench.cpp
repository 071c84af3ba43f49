// Builds an encrypted store of synthetic mail and prints insert throughput,
// thread-list and search latencies (whole words and two-letter starts apart),
// database and full-text index size per message and peak RSS.
//
//   store_bench [messages] [--dir <folder>] [--slowest]
//
// Without --dir the store lives in a temporary folder that is removed at the
// end.

#include "bench/corpus.hpp"
#include "bench/percentiles.hpp"
#include "store/attachments.hpp"
#include "store/open.hpp"
#include "store/search.hpp"
#include "store/threading.hpp"
#include "store/threads.hpp"
#include "store/tokenize.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace orvan;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the process with status 1. Since it is [[noreturn]], the code after a failed check can go
// on to use the result.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "store_bench: %s\n", what.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of this thread in milliseconds. On a shared, loaded machine the
// wall times above measure the other programs too; this does not.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Both parts become milliseconds: 1 s and 500,000 ns give 1000.5.
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

using bench::percentiles;

// The error_code overload reports a failure in ec instead of throwing, so a file that is not
// there, such as a log SQLite has removed, counts as 0 bytes.
std::uintmax_t file_size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    return ec ? 0 : size;
}

} // namespace

int main(int argc, char** argv) {
    bench::CorpusOptions options;
    std::filesystem::path dir;
    bool keep = false;
    bool slowest = false; // also print the twelve slowest searches
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--slowest") {
            slowest = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            // Moving i on here takes the folder name too, so that the loop does not read it as a
            // message count.
            dir = argv[++i];
            keep = true;
        } else {
            options.messages = std::size_t(std::stoull(arg));
        }
    }
    if (dir.empty()) {
        // mkdtemp replaces the six X's in place and creates the folder, so it needs a writable
        // string that ends in them.
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvan-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            fail("no temporary folder");
        dir = tmpl;
    }
    std::filesystem::create_directories(dir);
    const std::filesystem::path db_path = dir / "orvan.db";
    // A folder given with --dir may hold the store of an earlier run. The log and shared-memory
    // files go with the database because SQLite pairs them with it by name, and an old log does
    // not belong to a new file.
    std::filesystem::remove(db_path);
    std::filesystem::remove(db_path.string() + "-wal");
    std::filesystem::remove(db_path.string() + "-shm");

    std::fprintf(stdout, "messages: %zu\n", options.messages);
    bench::Corpus corpus = bench::make_corpus(options);

    auto opened = store::open_database(db_path.string(), std::string(64, 'b'));
    if (!opened)
        fail(opened.error().text());
    // A reference into what `opened` owns: it must not be used after the reset near the end.
    store::Database& db = **opened;

    auto stored = bench::store_corpus(db, corpus, options);
    if (!stored)
        fail(stored.error());
    const auto& accounts = stored->accounts;
    const auto& folders = stored->folders;
    double insert_ms = stored->insert_ms;
    std::fprintf(stdout, "insert: %.0f messages/s (%.1f s; CPU %.1f s, %.0f us/message)\n",
                 double(corpus.messages.size()) / (insert_ms / 1000.0), insert_ms / 1000.0,
                 stored->insert_cpu_ms / 1000.0,
                 stored->insert_cpu_ms * 1000.0 /
                     double(std::max<std::size_t>(1, corpus.messages.size())));

    // The checkpoint brings pages from the write-ahead log into the database file before the sizes
    // are read. Whatever the log file still takes up afterwards is added below.
    if (!store::checkpoint_wal(db))
        fail("checkpoint");
    std::uintmax_t bytes =
        file_size_or_zero(db_path) + file_size_or_zero(db_path.string() + "-wal");
    std::fprintf(stdout, "database size: %.0f bytes/message (%.1f MiB in all)\n",
                 double(bytes) / double(std::max<std::size_t>(1, corpus.messages.size())),
                 double(bytes) / (1024.0 * 1024.0));
    // The bytes each index of the messages' words stores: its lists and the
    // size of each entry, without the pages' free room.
    for (std::string_view index : {"message_fts", "message_word_starts"}) {
        // SQLite cannot bind a table name as a parameter, so the name is joined into the text.
        // COALESCE turns the NULL that SUM gives for an empty table into 0.
        std::string table(index);
        auto index_bytes =
            db.query_int("SELECT (SELECT COALESCE(SUM(length(block)), 0) FROM " + table +
                         "_data) + (SELECT COALESCE(SUM(length(sz)), 0) "
                         "FROM " +
                         table + "_docsize)");
        if (!index_bytes)
            fail("index size: " + index_bytes.error().text());
        std::fprintf(stdout, "%s: %.0f bytes/message (%.1f MiB)\n",
                     index == "message_fts" ? "full-text index" : "word starts index",
                     double(*index_bytes) /
                         double(std::max<std::size_t>(1, corpus.messages.size())),
                     double(*index_bytes) / (1024.0 * 1024.0));
    }

    // The fixed seed gives the same sequence of draws on every run, so runs over equal corpora ask
    // for the same pages.
    std::mt19937_64 rng(7);
    std::vector<double> list_ms, list_cpu_ms;
    for (int run = 0; run < 200; ++run) {
        std::size_t a = rng() % accounts.size();
        std::optional<std::int64_t> folder;
        // About four draws in five pick one of the account's folders; the others pass no folder.
        // The modulo needs at least one folder for the account.
        if (rng() % 5 != 0)
            folder = folders[a][rng() % folders[a].size()];
        auto count = store::count_threads(db, accounts[a], folder);
        if (!count)
            fail("count: " + count.error().text());
        // Leaves at least 50 threads after the offset: a count of 60 draws from 0 to 9, a count of
        // 50 or less gives 0. Large folders are capped, so the offset stays below 2000. The count
        // itself runs before the clocks start and is not timed.
        std::int64_t offset =
            *count > 50
                ? std::int64_t(rng() % std::uint64_t(std::min<std::int64_t>(*count - 50, 2000)))
                : 0;
        auto t = Clock::now();
        double cpu = thread_cpu_ms();
        auto page = store::list_thread_summaries(db, accounts[a], folder, offset, 50);
        // Both clocks are read before the result is checked, so the check adds nothing to the
        // figures.
        list_cpu_ms.push_back(thread_cpu_ms() - cpu);
        list_ms.push_back(ms_since(t));
        if (!page)
            fail("list: " + page.error().text());
    }
    // For 200 samples these are the entries at index 100 and 190 of the sorted times.
    auto lp = percentiles(list_ms);
    auto lc = percentiles(list_cpu_ms);
    std::fprintf(stdout,
                 "list_thread_summaries (50 lines): p50 %.2f ms, p95 %.2f ms (CPU p50 %.2f ms, "
                 "p95 %.2f ms)\n",
                 lp.p50, lp.p95, lc.p50, lc.p95);

    // Each class of queries on its own line: a common two-letter start
    // costs the index a different kind of work than whole words do.
    auto search_class = [&](const char* name, const std::vector<std::string>& queries) {
        std::vector<double> search_ms, search_cpu_ms;
        std::size_t lines = 0;
        for (const std::string& query : queries) {
            auto t = Clock::now();
            double cpu = thread_cpu_ms();
            // Building the expression is inside the timed part, so the figures cover the way from
            // the typed words to the finished page.
            auto expr = store::build_fts_query(query);
            if (!expr)
                fail("no expression for " + query);
            auto page = store::search_thread_summaries(db, *expr, std::nullopt, 0, 50);
            search_cpu_ms.push_back(thread_cpu_ms() - cpu);
            search_ms.push_back(ms_since(t));
            if (!page)
                fail("search: " + page.error().text());
            lines += page->size();
        }
        if (slowest) {
            // Sorts positions and not the times, because position i links search_ms[i] to
            // queries[i]. Times of 3, 9 and 5 ms give the order 1, 2, 0.
            std::vector<std::size_t> order(search_ms.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](auto a, auto b) { return search_ms[a] > search_ms[b]; });
            for (std::size_t i = 0; i < std::min<std::size_t>(12, order.size()); ++i)
                std::fprintf(stdout, "  slow: %.1f ms %s\n", search_ms[order[i]],
                             queries[order[i]].c_str());
        }
        // percentiles sorts its own copy, so the vectors here keep the order of the queries.
        auto sp = percentiles(search_ms);
        auto sc = percentiles(search_cpu_ms);
        std::fprintf(stdout,
                     "search_thread_summaries, %s (50 lines, %zu queries, %zu lines): p50 %.2f "
                     "ms, p95 %.2f ms (CPU p50 %.2f ms, p95 %.2f ms)\n",
                     name, queries.size(), lines, sp.p50, sp.p95, sc.p50, sc.p95);
    };
    search_class("words", corpus.queries);
    search_class("two-letter prefixes", corpus.prefix_queries);

    // Linux gives ru_maxrss in KiB, hence one division for MiB. It is the highest value of the
    // whole process so far, so building the corpus and inserting it count too.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stdout, "peak RSS: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);

    // Closes the store before its folder is removed; `db` refers to nothing from here on.
    opened->reset();
    if (!keep)
        std::filesystem::remove_all(dir);
    return 0;
}
