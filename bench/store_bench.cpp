// Builds an encrypted store of synthetic mail and prints insert throughput,
// thread-list and search latencies, database size per message and peak RSS.
//
//   store_bench [messages] [--dir <folder>] [--slowest]
//
// Without --dir the store lives in a temporary folder that is removed at the
// end.

#include "bench/corpus.hpp"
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
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

struct Percentiles {
    double p50, p95;
};

Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
    };
    return {at(0.50), at(0.95)};
}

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
            dir = argv[++i];
            keep = true;
        } else {
            options.messages = std::size_t(std::stoull(arg));
        }
    }
    if (dir.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvan-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            fail("no temporary folder");
        dir = tmpl;
    }
    std::filesystem::create_directories(dir);
    const std::filesystem::path db_path = dir / "orvan.db";
    std::filesystem::remove(db_path);
    std::filesystem::remove(db_path.string() + "-wal");
    std::filesystem::remove(db_path.string() + "-shm");

    std::fprintf(stdout, "messages: %zu\n", options.messages);
    bench::Corpus corpus = bench::make_corpus(options);

    auto opened = store::open_database(db_path.string(), std::string(64, 'b'));
    if (!opened)
        fail(opened.error().text());
    store::Database& db = **opened;

    std::vector<std::int64_t> accounts;
    std::vector<std::vector<std::int64_t>> folders;
    for (int a = 0; a < options.accounts; ++a) {
        std::string uuid = "bench-account-" + std::to_string(a);
        if (!db.execute("INSERT INTO account(uuid, provider, auth_type, email, cred_ref) "
                        "VALUES (?1, 'imap', 'password', ?1, ?1)",
                        uuid))
            fail("account insert");
        accounts.push_back(db.last_insert_rowid());
        folders.emplace_back();
        for (int f = 0; f < options.folders_per_account; ++f) {
            std::string name = f == 0 ? "INBOX" : "Folder " + std::to_string(f);
            if (!db.execute("INSERT INTO folder(account_id, remote_name, display_name) "
                            "VALUES (?1, ?2, ?2)",
                            accounts.back(), name))
                fail("folder insert");
            folders.back().push_back(db.last_insert_rowid());
        }
    }

    // Messages are stored as the synchronisation engine stores them: folder
    // after folder, each in UID order, so the order of storing is not the
    // order of the messages' dates; a slice of fetched messages (500) in one
    // transaction, each message one upsert and, when it has attachments, one
    // replacement of its attachment list.
    std::vector<std::size_t> order(corpus.messages.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = corpus.messages[a];
        const auto& y = corpus.messages[b];
        return std::tie(x.account, x.folder, x.message.uid) <
               std::tie(y.account, y.folder, y.message.uid);
    });
    constexpr std::size_t kSlice = 500;
    auto t0 = Clock::now();
    for (std::size_t start = 0; start < corpus.messages.size(); start += kSlice) {
        auto tx = store::Transaction::begin(db);
        if (!tx)
            fail("begin: " + tx.error().text());
        std::size_t end = std::min(corpus.messages.size(), start + kSlice);
        for (std::size_t i = start; i < end; ++i) {
            auto& cm = corpus.messages[order[i]];
            cm.message.account_id = accounts[std::size_t(cm.account)];
            cm.message.folder_id = folders[std::size_t(cm.account)][std::size_t(cm.folder)];
            auto outcome = store::upsert_message(db, cm.message);
            if (!outcome)
                fail("upsert: " + outcome.error().text());
            if (!cm.attachments.empty())
                if (auto r = store::replace_attachments(db, outcome->id, cm.attachments); !r)
                    fail("attachments: " + r.error().text());
        }
        if (auto c = tx->commit(); !c)
            fail("commit: " + c.error().text());
    }
    double insert_ms = ms_since(t0);
    std::fprintf(stdout, "insert: %.0f messages/s (%.1f s)\n",
                 double(corpus.messages.size()) / (insert_ms / 1000.0), insert_ms / 1000.0);

    if (!store::checkpoint_wal(db))
        fail("checkpoint");
    std::uintmax_t bytes =
        file_size_or_zero(db_path) + file_size_or_zero(db_path.string() + "-wal");
    std::fprintf(stdout, "database size: %.0f bytes/message (%.1f MiB in all)\n",
                 double(bytes) / double(std::max<std::size_t>(1, corpus.messages.size())),
                 double(bytes) / (1024.0 * 1024.0));

    std::mt19937_64 rng(7);
    std::vector<double> list_ms, list_cpu_ms;
    for (int run = 0; run < 200; ++run) {
        std::size_t a = rng() % accounts.size();
        std::optional<std::int64_t> folder;
        if (rng() % 5 != 0)
            folder = folders[a][rng() % folders[a].size()];
        auto count = store::count_threads(db, accounts[a], folder);
        if (!count)
            fail("count: " + count.error().text());
        std::int64_t offset =
            *count > 50
                ? std::int64_t(rng() % std::uint64_t(std::min<std::int64_t>(*count - 50, 2000)))
                : 0;
        auto t = Clock::now();
        double cpu = thread_cpu_ms();
        auto page = store::list_thread_summaries(db, accounts[a], folder, offset, 50);
        list_cpu_ms.push_back(thread_cpu_ms() - cpu);
        list_ms.push_back(ms_since(t));
        if (!page)
            fail("list: " + page.error().text());
    }
    auto lp = percentiles(list_ms);
    auto lc = percentiles(list_cpu_ms);
    std::fprintf(stdout,
                 "list_thread_summaries (50 lines): p50 %.2f ms, p95 %.2f ms (CPU p50 %.2f ms, "
                 "p95 %.2f ms)\n",
                 lp.p50, lp.p95, lc.p50, lc.p95);

    std::vector<double> search_ms, search_cpu_ms;
    std::size_t lines = 0;
    for (const std::string& query : corpus.queries) {
        auto t = Clock::now();
        double cpu = thread_cpu_ms();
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
        std::vector<std::size_t> order(search_ms.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](auto a, auto b) { return search_ms[a] > search_ms[b]; });
        for (std::size_t i = 0; i < std::min<std::size_t>(12, order.size()); ++i)
            std::fprintf(stdout, "  slow: %.1f ms %s\n", search_ms[order[i]],
                         corpus.queries[order[i]].c_str());
    }
    auto sp = percentiles(search_ms);
    auto sc = percentiles(search_cpu_ms);
    std::fprintf(stdout,
                 "search_thread_summaries (50 lines, %zu queries, %zu lines): p50 %.2f ms, "
                 "p95 %.2f ms (CPU p50 %.2f ms, p95 %.2f ms)\n",
                 corpus.queries.size(), lines, sp.p50, sp.p95, sc.p50, sc.p95);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stdout, "peak RSS: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);

    opened->reset();
    if (!keep)
        std::filesystem::remove_all(dir);
    return 0;
}
