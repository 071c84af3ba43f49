// Synchronisation figures against the test Dovecot: a first sync of 20,000
// messages in 40 folders, an incremental sync of 20,000 new messages and a
// sync with nothing new, each also run with mbsync on its own copy of the
// same mail when it is installed, with the ratio of our time to its time.
// Start the servers first (see run.sh).

#include "bench/sync_bench/mail_fill.hpp"
#include "common/async_runtime.hpp"
#include "protocol/tls.hpp"
#include "store/accounts.hpp"
#include "store/blob_store.hpp"
#include "store/open.hpp"
#include "sync/full_sync.hpp"
#include "sync/server_move.hpp"
#include "tests/support/test_env.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvan;
namespace fs = std::filesystem;

double peak_rss_mb(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss / 1024.0;
}

double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of all our threads so far: the machine is shared,
// so this says more than the wall time about what a change saved.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
}

// Writes out what earlier steps left in the page cache. A flush inside a run
// (ours makes a slice's blob files durable before the rows naming them are
// committed) writes out everything unwritten on the file system, whoever
// wrote it: the mail just delivered, and mbsync's own files, as mbsync with
// `FSync no` never flushes. Each timed run starts from a written-out file
// system, so neither pays for the other or for the delivery.
void write_out_dirty_files() {
    ::sync();
}

// Starts programs from a small process forked before the benchmark grew.
// Forking the benchmark itself would mark every page it holds copy-on-write,
// and our next run would pay a fault on the first write to each page of its
// database cache, which the program, forking nothing between syncs, never
// pays (measured: 70 ms for one resize of the page cache's table, which
// writes once to each of 8,192 cached pages, against 0.7 ms without the
// fork). A spawn without a copy would give the started program our peak
// memory as its own.
class Launcher {
public:
    struct Done {
        int status = 0;
        rusage usage{};
    };

    // The first call forks; it must come before any thread starts.
    static Launcher& get() {
        static Launcher launcher;
        return launcher;
    }

    // Runs ARGS (a path, then the arguments) to its end.
    std::optional<Done> run(const std::vector<std::string>& args) {
        std::string request;
        for (const std::string& arg : args)
            request.append(arg).push_back('\0');
        const std::uint32_t size = static_cast<std::uint32_t>(request.size());
        Done done;
        if (!write_all(to_, &size, sizeof size) || !write_all(to_, request.data(), size) ||
            !read_all(from_, &done, sizeof done))
            return std::nullopt;
        return done;
    }

private:
    Launcher() {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
            std::exit(1);
        if (::fork() == 0) {
            ::close(down[1]);
            ::close(up[0]);
            serve(down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }

    [[noreturn]] static void serve(int in, int out) {
        std::uint32_t size = 0;
        while (read_all(in, &size, sizeof size)) {
            std::string request(size, '\0');
            if (!read_all(in, request.data(), size))
                break;
            std::vector<char*> argv;
            for (std::size_t at = 0; at < request.size(); at = request.find('\0', at) + 1)
                argv.push_back(request.data() + at);
            argv.push_back(nullptr);
            Done done;
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            if (pid < 0 || ::wait4(pid, &done.status, 0, &done.usage) != pid)
                done.status = -1;
            if (!write_all(out, &done, sizeof done))
                break;
        }
        ::_exit(0);
    }

    static bool write_all(int fd, const void* data, std::size_t size) {
        const char* at = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::write(fd, at, size);
            if (n <= 0)
                return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static bool read_all(int fd, void* data, std::size_t size) {
        char* at = static_cast<char*>(data);
        while (size > 0) {
            ssize_t n = ::read(fd, at, size);
            if (n <= 0)
                return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int to_ = -1;
    int from_ = -1;
};

// The usual command-line sync tool, on the same server, account and mail,
// pulling everything into maildir folders of its own. `FSync no` matches our
// write-ahead log with synchronous=NORMAL: neither flushes each message.
class Mbsync {
public:
    // Its files go to DIR/NAME, its settings to DIR/NAME.rc.
    static std::optional<Mbsync> find(const std::string& dir, const std::string& name,
                                      const orvan::testing::ImapUserLease& lease) {
        if (::access("/usr/bin/mbsync", X_OK) != 0)
            return std::nullopt;
        Mbsync m;
        m.config_ = dir + "/" + name + ".rc";
        const std::string maildir = dir + "/" + name;
        fs::create_directories(maildir);
        std::ofstream conf(m.config_);
        conf << "FSync no\n\n"
             << "IMAPAccount bench\nHost localhost\nPort " << orvan::testing::test_env("IMAPS_PORT")
             << "\nUser " << lease.user() << "\nPass " << lease.password()
             << "\nSSLType IMAPS\nCertificateFile " << orvan::testing::test_env("ORVAN_TEST_CA")
             << "\nSystemCertificates no\n\n"
             << "IMAPStore remote\nAccount bench\n\n"
             << "MaildirStore local\nPath " << maildir << "/\nInbox " << maildir
             << "/INBOX\nSubFolders Verbatim\n\n"
             << "Channel bench\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\n"
             << "Sync Pull\nSyncState *\n";
        conf.close();
        ::chmod(m.config_.c_str(), 0600);
        return m;
    }

    // Seconds of one run, or a negative number when it failed.
    double run() {
        write_out_dirty_files();
        auto start = std::chrono::steady_clock::now();
        auto done = Launcher::get().run({"/usr/bin/mbsync", "-q", "-c", config_, "-a"});
        if (!done || !WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0)
            return -1;
        const rusage& usage = done->usage;
        peak_rss_mb_ = std::max(peak_rss_mb_, usage.ru_maxrss / 1024.0);
        last_cpu_ = cpu_seconds(usage);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    double peak_rss_mb() const { return peak_rss_mb_; }
    // The CPU time of the last run.
    double last_cpu() const { return last_cpu_; }

private:
    std::string config_;
    double peak_rss_mb_ = 0;
    double last_cpu_ = 0;
};

// One run of ours: messages stored, wall seconds, CPU seconds.
struct Run {
    std::uint64_t count = 0;
    double seconds = 0;
    double cpu = 0;
};

// THEIRS is mbsync on its own copy of the mail; AFTER_US, when given, mbsync
// on the copy our run had just fetched, which the server then serves from
// what it kept of our run.
void print_ratio(const char* what, const Run& ours, std::optional<Mbsync>& mbsync, double theirs,
                 std::optional<Mbsync>& after_us, double theirs_after_us) {
    if (!mbsync) {
        std::printf("  %s: mbsync is not installed (package isync), no ratio\n", what);
        return;
    }
    if (theirs <= 0)
        std::printf("  %s: mbsync failed, no ratio\n", what);
    else
        std::printf("  %s: mbsync %.2f s (CPU %.2f s), ratio ours/mbsync %.2f\n", what, theirs,
                    mbsync->last_cpu(), ours.seconds / theirs);
    if (after_us && theirs_after_us > 0)
        std::printf("    mbsync on the mail we had just fetched: %.2f s (CPU %.2f s), ratio %.2f\n",
                    theirs_after_us, after_us->last_cpu(), ours.seconds / theirs_after_us);
}

// How to reach the test Dovecot as the leased user.
sync::ImapAccountConfig settings_of(const orvan::testing::ImapUserLease& lease) {
    sync::ImapAccountConfig settings;
    settings.host = orvan::testing::test_env("IMAP_HOST");
    settings.port = orvan::testing::test_env_port("IMAPS_PORT");
    settings.security = protocol::Security::Tls;
    settings.user = lease.user();
    settings.secret = SecretBytes::from_text(lease.password());
    return settings;
}

// Opens each folder once for writing as the leased user.
asio::awaitable<bool> open_folders(const orvan::testing::ImapUserLease& lease,
                                   const std::vector<std::string>& folders) {
    sync::ImapAccountConfig settings = settings_of(lease);
    protocol::ImapSession session(sync::imap_config_of(settings));
    if (!co_await sync::connect_and_log_in(session, settings))
        co_return false;
    bool ok = true;
    for (const std::string& folder : folders)
        ok = (co_await session.select_mailbox(folder)).has_value() && ok;
    session.disconnect();
    co_return ok;
}

} // namespace

int main() {
    Launcher::get();
    protocol::testing::add_trust_anchor_pem(
        bench::read_file(orvan::testing::test_env("ORVAN_TEST_CA")));
    auto lease = orvan::testing::lease_imap_user();
    // mbsync gets a copy of the same mail under a user of its own. On one
    // copy, the program going second finds the server ready for it: Dovecot
    // keeps sizes, dates and parsed headers of the messages the first one
    // fetched (mbsync took 1.4 s after our run, 3.4 s before it). A real
    // sync meets mail the server has served to no one, so both runs do.
    auto mbsync_lease = orvan::testing::lease_imap_user();

    char tmpl[] = "/tmp/orvan-sync-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    auto opened = store::open_database(dir + "/orvan.db", key_hex);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        return 1;
    }
    store::NewAccount account;
    account.uuid = "bench";
    account.email = lease.user() + "@example.com";
    account.cred_ref = "bench";
    auto account_id = store::insert_account(**opened, account);
    auto db = sync::make_database_handle(std::move(*opened));
    // HTML bodies go to real sealed, compressed blob files, as in the program.
    auto blobs = store::BlobStore::create(dir + "/blobs", Bytes(32, 7));
    if (!blobs)
        return 1;
    auto mbsync = Mbsync::find(dir, "mbsync", mbsync_lease);
    // Also shown, not the target: mbsync on the copy our run had just
    // fetched, as this benchmark measured before.
    auto mbsync_after_us = Mbsync::find(dir, "mbsync-after-us", lease);

    AsyncRuntime runtime(2, 2);
    // Dovecot moves newly delivered mail into place and indexes it when a
    // client first opens the folder for writing: whichever program ran first
    // would pay that alone. Each folder given new mail is opened once here,
    // so that both programs find the server in the same state.
    auto settle_server = [&](const std::vector<std::string>& folders) {
        auto opened_all = runtime.block_on([&]() -> asio::awaitable<bool> {
            const bool ours_opened = co_await open_folders(lease, folders);
            // Its copy of the mail is delivered only when it is there.
            co_return !mbsync ? ours_opened
                              : co_await open_folders(mbsync_lease, folders) && ours_opened;
        }());
        if (!opened_all) {
            std::fprintf(stderr, "could not open the delivered folders\n");
            std::exit(1);
        }
    };
    // Both copies of the mail, when mbsync is there to sync its own.
    auto deliver = [&](const std::string& mailbox, int first, int count) {
        bench::deliver(lease.user(), mailbox, first, count);
        if (mbsync)
            bench::deliver(mbsync_lease.user(), mailbox, first, count);
    };
    auto index_mailboxes = [&] {
        bench::index_mailboxes(lease.user());
        if (mbsync)
            bench::index_mailboxes(mbsync_lease.user());
    };
    auto run = [&]() {
        auto settings = settings_of(lease);
        auto channel = std::make_shared<sync::SyncEventChannel>();
        sync::BlobWriter writer = [&](std::int64_t account, ByteView content) {
            return blobs->write_blob(account, content, store::BlobStore::Flush::Later);
        };
        sync::BlobFlusher flusher = [&] { return blobs->flush(); };
        // As the program does: the log is copied into the database from a
        // second connection while the engine stores.
        auto checkpointer = sync::second_connection_checkpointer(dir + "/orvan.db", key_hex);
        write_out_dirty_files();
        const double cpu_before = own_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        auto report = runtime.block_on(sync::full_sync(std::move(settings), db, channel, writer,
                                                       sync::new_cancel_flag(), *account_id,
                                                       flusher, checkpointer));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!report) {
            std::fprintf(stderr, "sync failed: %s\n", report.error().text().c_str());
            std::exit(1);
        }
        return Run{report->pulled_new, seconds, own_cpu_seconds() - cpu_before};
    };

    // 20,000 messages in 40 folders, and one in INBOX, so that the 20,000
    // delivered to INBOX later are new mail above a known last UID.
    constexpr int kFolders = 40;
    constexpr int kPerFolder = 500;
    deliver("INBOX", 0, 1);
    for (int f = 0; f < kFolders; ++f)
        deliver("Bench" + std::to_string(f), 1 + f * kPerFolder, kPerFolder);
    index_mailboxes();
    std::vector<std::string> delivered{"INBOX"};
    for (int f = 0; f < kFolders; ++f)
        delivered.push_back("Bench" + std::to_string(f));
    settle_server(delivered);
    const int on_server = 1 + kFolders * kPerFolder;
    const Run first = run();
    const double first_mbsync = mbsync ? mbsync->run() : 0;
    const double first_after_us = mbsync_after_us ? mbsync_after_us->run() : 0;
    std::printf("first sync: stored %llu of the %d messages the server holds (it takes the newest "
                "500 of each folder) in %.2f s (CPU %.2f s), %.0f messages/s\n",
                static_cast<unsigned long long>(first.count), on_server, first.seconds, first.cpu,
                static_cast<double>(first.count) / first.seconds);
    print_ratio("first sync", first, mbsync, first_mbsync, mbsync_after_us, first_after_us);

    deliver("INBOX", 100000, 20000);
    index_mailboxes();
    settle_server({"INBOX"});
    const Run added = run();
    const double new_mbsync = mbsync ? mbsync->run() : 0;
    const double new_after_us = mbsync_after_us ? mbsync_after_us->run() : 0;
    std::printf("incremental sync: %llu messages in %.2f s (CPU %.2f s), %.0f messages/s\n",
                static_cast<unsigned long long>(added.count), added.seconds, added.cpu,
                static_cast<double>(added.count) / added.seconds);
    print_ratio("incremental sync", added, mbsync, new_mbsync, mbsync_after_us, new_after_us);

    const Run idle = run();
    const double idle_mbsync = mbsync ? mbsync->run() : 0;
    const double idle_after_us = mbsync_after_us ? mbsync_after_us->run() : 0;
    std::printf("sync with nothing new: %.3f s (CPU %.2f s, %llu messages)\n", idle.seconds,
                idle.cpu, static_cast<unsigned long long>(idle.count));
    print_ratio("sync with nothing new", idle, mbsync, idle_mbsync, mbsync_after_us, idle_after_us);
    std::printf("peak RSS: %.1f MB", peak_rss_mb());
    if (mbsync)
        std::printf(" (mbsync %.1f MB)", mbsync->peak_rss_mb());
    std::printf("\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
