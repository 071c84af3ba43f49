// Imports .eml files through the import_emls command, as the page calls it,
// into encrypted stores that already hold 1,000 and 20,000 messages of the
// account, and prints the milliseconds per file for each batch: the time
// per file must not grow with the store, nor with the files imported before.
//
//   import_bench [--sizes 1000,20000] [--batches <n>] [--batch <files>]
//                [--dir <folder>]
//
// Without --dir each store lives in a temporary folder removed at the end.

#include "bench/command_core.hpp"
#include "bench/corpus.hpp"
#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "store/open.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace orvan;

namespace {

// Never returning lets a caller write "if (!x) fail(...)" and use the value on the next line.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "import_bench: %s\n", what.c_str());
    std::exit(1);
}

// A newsletter-shaped message of about 6 KB: a plain and an HTML part.
std::string eml(int n) {
    // The number goes into the subject, the links and the Message-ID, so files with different
    // numbers are different messages.
    const std::string id = std::to_string(n);
    std::string html = "<html><body><h1>Issue " + id + "</h1>";
    std::string text = "Issue " + id + "\r\n\r\n";
    for (int i = 0; i < 12; ++i) {
        html += "<p style=\"color:#333\">Paragraph " + std::to_string(i) +
                " of the issue, with a <a href=\"https://news.example/" + id + "/" +
                std::to_string(i) + "\">link</a> and some words to read through.</p>";
        text += "Paragraph " + std::to_string(i) +
                " of the issue, with a link and some words to read through.\r\n";
    }
    html += "</body></html>";
    // Headers and body parts are joined with CRLF, and each "--b" starts a line of its own, as a
    // MIME boundary must; the last one ends in "--" to close the multipart.
    return "From: News <news@news.example>\r\nTo: reader@example.net\r\n"
           "Subject: Imported issue " +
           id + "\r\nDate: Tue, 15 Dec 2026 08:00:00 +0000\r\nMessage-ID: <import-" + id +
           "@news.example>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           text + "\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
           "\r\n--b--\r\n";
}

// Returns the wall time of one command and ends the program unless the answer shows every file
// imported, so a batch that skipped files never counts as a fast one.
double call_ms(commands::AppState& state, const std::string& name, const std::string& json) {
    auto timing = bench::timed_call(state, name, json);
    if (!timing)
        fail(timing.error());
    // With exceptions off, text that is not JSON gives a discarded value. An object without
    // "failed" passes, because operator[] adds a null there and null counts as empty.
    auto result = nlohmann::json::parse(timing->answer, nullptr, false);
    if (result.is_discarded() || !result["failed"].empty())
        fail(name + " left files out: " + timing->answer);
    return timing->wall_ms;
}

void run(std::size_t stored, int batches, int batch, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path db_path = dir / "orvan.db";
    // A folder given with --dir may hold the store of an earlier run. The -wal and -shm files
    // belong to that database and must go with it; removing a file that does not exist is no
    // error.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(db_path.string() + suffix);
    std::filesystem::remove_all(dir / "blobs");

    bench::CorpusOptions options;
    options.messages = stored;
    // With a single account, all stored messages belong to the account the files are imported
    // into.
    options.accounts = 1;
    bench::Corpus corpus = bench::make_corpus(options);
    auto opened = store::open_database(db_path.string(), bench::kStoreKeyHex);
    if (!opened)
        fail(opened.error().text());
    auto filled = bench::store_corpus(**opened, corpus, options);
    if (!filled)
        fail(filled.error());
    const std::int64_t account = filled->accounts[0];
    auto blobs = bench::bench_blob_store(dir);
    if (!blobs)
        fail(blobs.error());
    // The database and the blob store move into the command state here, so the corpus has to be
    // stored before this and neither may be used through its old variable afterwards.
    auto app = bench::command_state(dir, std::move(*opened), std::move(*blobs));
    if (!app)
        fail(app.error());
    commands::AppState& state = **app;

    std::fprintf(stdout, "%zu messages stored:", stored);
    // Counts on across the batches, so no name or Message-ID repeats within a store: with batches
    // of 50, the second holds files 50 to 99.
    int n = 0;
    for (int b = 0; b < batches; ++b) {
        nlohmann::json files = nlohmann::json::array();
        for (int i = 0; i < batch; ++i, ++n)
            files.push_back({{"name", "issue-" + std::to_string(n) + ".eml"},
                             {"rawB64", base64_encode(as_bytes(eml(n)))}});
        nlohmann::json args = {{"accountId", account}, {"files", std::move(files)}};
        // The files are built, encoded and dumped before the timed call, so that work stays out of
        // the figure.
        double ms = call_ms(state, "import_emls", args.dump());
        std::fprintf(stdout, " %6.2f", ms / batch);
        std::fflush(stdout);
    }
    std::fprintf(stdout, "  ms per file (batches of %d)\n", batch);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {1000, 20000};
    int batches = 6;
    int batch = 50;
    std::filesystem::path dir;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::string list = argv[++i];
            // For "1000,20000" the first comma is at 4, giving 1000 and at = 5; the next search
            // finds none, so min takes the length 10, giving 20000 and at = 11, which ends the
            // loop.
            for (std::size_t at = 0; at <= list.size();) {
                std::size_t comma = std::min(list.find(',', at), list.size());
                sizes.push_back(std::size_t(std::stoull(list.substr(at, comma - at))));
                at = comma + 1;
            }
        } else if (arg == "--batches" && i + 1 < argc) {
            batches = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--batch" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number; the lower bound of 1 also keeps the
            // division by batch valid.
            batch = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
            keep = true;
        } else {
            fail("unknown argument " + arg);
        }
    }
    if (dir.empty()) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvan-importbench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
        // tmpl then holds the real path.
        if (!mkdtemp(tmpl.data()))
            fail("no temporary folder");
        dir = tmpl;
    }
    // Each size gets its own subfolder, and its store is closed when run returns, before the
    // folder is removed below.
    for (std::size_t size : sizes)
        run(size, batches, batch, dir / std::to_string(size));
    if (!keep)
        std::filesystem::remove_all(dir);
    return 0;
}
