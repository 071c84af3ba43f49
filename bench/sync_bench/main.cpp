// Synchronisation figures against the test Dovecot, as a user waits for
// them: whole `orvan-call add_account` and `orvan-call sync_account`
// processes, start to exit, beside mbsync (`FSync no`) on its own copy of
// the same mail, with the CPU time (user and system) of each program beside
// its wall time. A first sync of 20,000 messages in 40 folders and 500 of a
// folder of 2,000 (above the first sync's window of 500), an incremental
// sync of 20,000 new messages, and a sync with nothing new.
//
// Two mixes of mail: the realistic one, where one message in ten carries an
// attachment (one in a hundred of 0.1 to 5 MB) and one in fifty a body over
// 64 KiB, so that moving bytes weighs most; and small messages of a few
// hundred bytes to 4 KB, where what each message costs beyond its bytes
// shows. Each mix is run several times on fresh mail, the mixes taking
// turns and mbsync going first in every other run; each run's figures are
// printed as it ends, and then min / median / max of each figure beside
// each other, with the load average. Start the servers first (see run.sh).
//
// Usage: sync_bench [--cores LIST] [--new N] [--runs N] [--mix M] [--growth]
//   --cores LIST  both programs run pinned to these cores (taskset -c LIST)
//   --new N       the incremental sync's new messages (default 20000)
//   --runs N      runs of each mix (default 3)
//   --mix M       realistic, small or both (default both)
//   --growth      after the last run of the realistic mix, fills our store
//                 to 100,000 messages and syncs N new ones again, for the
//                 CPU per message as the store grows

#include "bench/sync_bench/mail_fill.hpp"
#include "common/async_runtime.hpp"
#include "protocol/tls.hpp"
#include "sync/full_sync.hpp"
#include "sync/server_move.hpp"
#include "tests/support/test_env.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvan;
namespace fs = std::filesystem;

double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

std::string load_average() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3)
        return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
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

    // Runs ARGS (a path, then the arguments) to its end, its standard
    // output going to the file OUT and its errors to ERR.
    std::optional<Done> run(const std::vector<std::string>& args, const std::string& out,
                            const std::string& err) {
        std::string request;
        request.append(out).push_back('\0');
        request.append(err).push_back('\0');
        for (const std::string& arg : args)
            request.append(arg).push_back('\0');
        const std::uint32_t size = static_cast<std::uint32_t>(request.size());
        Done done;
        if (!write_all(to_, &size, sizeof size) || !write_all(to_, request.data(), size) ||
            !read_all(from_, &done, sizeof done))
            return std::nullopt;
        return done;
    }

    // Stops the launcher and the program it is running, if any.
    void kill_all() const {
        if (pid_ > 0)
            ::kill(-pid_, SIGKILL);
    }

private:
    Launcher() {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
            std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A group of its own, which the programs it starts join, so
            // that a stopped benchmark can stop them all at once.
            ::setpgid(0, 0);
            ::close(down[1]);
            ::close(up[0]);
            serve(down[0], up[1]);
        }
        if (pid_ < 0)
            std::exit(1);
        ::setpgid(pid_, pid_);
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
                const int out_fd = ::open(argv[0], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                const int err_fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
                    ::_exit(126);
                ::execv(argv[2], argv.data() + 2);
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
    pid_t pid_ = -1;
};

// A benchmark stopped by a signal removes its mail and its folder, which
// take gigabytes of a shared disk: a thread waits for the signal, stops the
// running program and cleans up. Signals are blocked in every thread but
// that one; the launcher, forked before, keeps them open for the programs.
class CleanUpOnSignal {
public:
    CleanUpOnSignal() {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set_, sig);
        ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        std::thread([this] {
            int sig = 0;
            ::sigwait(&set_, &sig);
            Launcher::get().kill_all();
            std::vector<std::string> users;
            std::string dir;
            {
                std::lock_guard lock(mutex_);
                users = users_;
                dir = dir_;
            }
            for (const std::string& user : users)
                bench::remove_mail(user);
            std::error_code ec;
            if (!dir.empty())
                fs::remove_all(dir, ec);
            std::fprintf(stderr, "sync_bench: stopped by signal %d; its mail is removed\n", sig);
            std::_Exit(128 + sig);
        }).detach();
    }

    void watch(std::vector<std::string> users, std::string dir) {
        std::lock_guard lock(mutex_);
        users_ = std::move(users);
        dir_ = std::move(dir);
    }

private:
    sigset_t set_{};
    std::mutex mutex_;
    std::vector<std::string> users_;
    std::string dir_;
};

// One timed run of a program (or of two in a row: add_account, then the
// first sync_account): wall seconds, CPU seconds of the processes, their
// peak resident memory.
struct Run {
    double wall = 0;
    double cpu = 0;
    double peak_mb = 0;
    Run& operator+=(const Run& other) {
        wall += other.wall;
        cpu += other.cpu;
        peak_mb = std::max(peak_mb, other.peak_mb);
        return *this;
    }
};

// Runs ARGS through the launcher, pinned when CORES is set; exits the
// benchmark when the program fails, showing its errors.
Run timed(const std::vector<std::string>& args, const std::string& cores, const std::string& out,
          const std::string& err) {
    std::vector<std::string> argv;
    if (!cores.empty())
        argv = {"/usr/bin/taskset", "-c", cores};
    argv.insert(argv.end(), args.begin(), args.end());
    write_out_dirty_files();
    const auto start = std::chrono::steady_clock::now();
    auto done = Launcher::get().run(argv, out, err);
    Run run;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done || !WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0) {
        std::string errors = bench::read_file(err);
        if (errors.size() > 4000)
            errors = errors.substr(errors.size() - 4000);
        std::fprintf(stderr, "%s failed:\n%s\n", args[0].c_str(), errors.c_str());
        std::exit(1);
    }
    run.cpu = cpu_seconds(done->usage);
    run.peak_mb = done->usage.ru_maxrss / 1024.0;
    return run;
}

// The program itself in the default mode, on a data folder of its own:
// each command is a process that opens the store, runs the command through
// the dispatcher the windows use and closes the store again.
class Orvan {
public:
    Orvan(std::string dir, std::string cores) : dir_(std::move(dir)), cores_(std::move(cores)) {}

    // Adds the account; the reply is its id.
    Run add_account(const orvan::testing::ImapUserLease& lease) {
        Run run = call("add_account", bench::add_account_args(lease));
        account_ = std::stoll(bench::read_file(out()));
        return run;
    }

    // Synchronises the account; MESSAGES is what it stored.
    Run sync(std::uint64_t& messages) {
        Run run = call("sync_account", R"({"accountId":)" + std::to_string(account_) + "}");
        messages = nlohmann::json::parse(bench::read_file(out()))["pulledNew"].get<std::uint64_t>();
        return run;
    }

private:
    Run call(const std::string& name, const std::string& json) {
        return timed({ORVAN_CALL_PATH, "--data-dir", dir_ + "/data", "--trust-ca",
                      orvan::testing::test_env("ORVAN_TEST_CA"), name, json},
                     cores_, out(), dir_ + "/orvan-call.err");
    }
    std::string out() const { return dir_ + "/orvan-call.out"; }

    std::string dir_;
    std::string cores_;
    std::int64_t account_ = 0;
};

// The usual command-line sync tool, on the same server and the same mail
// under a user of its own, pulling everything into maildir folders of its
// own. `FSync no` matches our write-ahead log with synchronous=NORMAL:
// neither flushes each message. The folder above our first sync's window
// gets a channel of its own keeping its newest 500 messages, so that both
// programs fetch the same ones.
class Mbsync {
public:
    static std::optional<Mbsync> find(const std::string& dir, const std::string& cores,
                                      const orvan::testing::ImapUserLease& lease,
                                      const std::string& capped_folder, int cap) {
        if (::access("/usr/bin/mbsync", X_OK) != 0)
            return std::nullopt;
        Mbsync m;
        m.dir_ = dir;
        m.cores_ = cores;
        m.config_ = dir + "/mbsync.rc";
        m.maildir_ = dir + "/mbsync";
        fs::create_directories(m.maildir_);
        std::ofstream conf(m.config_);
        conf << "FSync no\n\n"
             << "IMAPAccount bench\nHost localhost\nPort " << orvan::testing::test_env("IMAPS_PORT")
             << "\nUser " << lease.user() << "\nPass " << lease.password()
             << "\nSSLType IMAPS\nCertificateFile " << orvan::testing::test_env("ORVAN_TEST_CA")
             << "\nSystemCertificates no\n\n"
             << "IMAPStore remote\nAccount bench\n\n"
             << "MaildirStore local\nPath " << m.maildir_ << "/\nInbox " << m.maildir_
             << "/INBOX\nSubFolders Verbatim\n\n"
             << "Channel all\nFar :remote:\nNear :local:\nPatterns * !" << capped_folder
             << "\nCreate Near\nSync Pull\nSyncState *\n\n"
             << "Channel capped\nFar :remote:\nNear :local:\nPatterns " << capped_folder
             << "\nCreate Near\nSync Pull\nSyncState *\nMaxMessages " << cap
             << "\nExpireUnread yes\n";
        conf.close();
        ::chmod(m.config_.c_str(), 0600);
        return m;
    }

    Run sync() {
        return timed({"/usr/bin/mbsync", "-q", "-c", config_, "-a"}, cores_, dir_ + "/mbsync.out",
                     dir_ + "/mbsync.err");
    }

    // The messages it holds, to check that both programs fetched as many.
    std::uint64_t messages() const {
        std::uint64_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(maildir_))
            if (entry.is_regular_file() && (entry.path().parent_path().filename() == "cur" ||
                                            entry.path().parent_path().filename() == "new"))
                ++count;
        return count;
    }

private:
    std::string dir_;
    std::string cores_;
    std::string config_;
    std::string maildir_;
};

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

void print_pair(const char* what, std::uint64_t ours_count, const Run& ours,
                std::uint64_t theirs_count, const std::optional<Run>& theirs) {
    std::printf("%s: ours %llu messages, %.2f s wall, CPU %.2f s", what,
                static_cast<unsigned long long>(ours_count), ours.wall, ours.cpu);
    if (ours_count > 0)
        std::printf(" (%.0f us a message)", ours.cpu / static_cast<double>(ours_count) * 1e6);
    std::printf(", peak RSS %.1f MB\n", ours.peak_mb);
    if (!theirs) {
        std::printf("  mbsync is not installed (package isync), no ratio\n");
        return;
    }
    std::printf("  mbsync %llu messages, %.2f s wall, CPU %.2f s",
                static_cast<unsigned long long>(theirs_count), theirs->wall, theirs->cpu);
    if (theirs_count > 0)
        std::printf(" (%.0f us a message)", theirs->cpu / static_cast<double>(theirs_count) * 1e6);
    std::printf(", peak RSS %.1f MB\n  ratio ours/mbsync: wall %.2f, CPU %.2f\n", theirs->peak_mb,
                ours.wall / theirs->wall, ours.cpu / theirs->cpu);
}

// One sync of both programs on the same mail.
struct Phase {
    Run ours;
    std::uint64_t ours_count = 0;
    std::optional<Run> theirs;
    std::uint64_t theirs_count = 0;
};

// What one run of a mix measured.
struct RunFigures {
    Phase first;
    Phase added;
    Phase idle;
    double peak_mb = 0;
    double theirs_peak_mb = 0;
};

struct Options {
    std::string cores;
    int fresh = 20000;
    bool growth = false;
    int runs = 3;
    std::vector<bench::Mix> mixes{bench::Mix::Realistic, bench::Mix::Small};
};

const char* mix_name(bench::Mix mix) {
    return mix == bench::Mix::Small ? "small" : "realistic";
}

Options parse(int argc, char** argv) {
    Options options;
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cores" && i + 1 < argc) {
            options.cores = argv[++i];
        } else if (arg == "--new" && i + 1 < argc) {
            options.fresh = std::atoi(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::atoi(argv[++i]);
        } else if (arg == "--mix" && i + 1 < argc) {
            const std::string mix = argv[++i];
            if (mix == "small")
                options.mixes = {bench::Mix::Small};
            else if (mix == "realistic")
                options.mixes = {bench::Mix::Realistic};
            else if (mix == "both")
                options.mixes = {bench::Mix::Realistic, bench::Mix::Small};
            else
                bad = true;
        } else if (arg == "--growth") {
            options.growth = true;
        } else {
            bad = true;
        }
    }
    if (bad) {
        std::fprintf(stderr, "usage: sync_bench [--cores LIST] [--new N] [--runs N] "
                             "[--mix realistic|small|both] [--growth]\n");
        std::exit(2);
    }
    if (options.fresh < 1 || options.runs < 1) {
        std::fprintf(stderr, "sync_bench: --new and --runs need at least 1\n");
        std::exit(2);
    }
    return options;
}

// Runs one mix on fresh mail, fresh users and a fresh store of ours; the
// program named first goes first in each sync. With GROWTH, then grows our
// store as described at the top.
class MixRun {
public:
    MixRun(const Options& options, bench::Mix mix, bool ours_first, const std::string& dir,
           AsyncRuntime& runtime, CleanUpOnSignal& clean_up)
        : options_(options), mix_(mix), ours_first_(ours_first), dir_(dir), runtime_(runtime),
          clean_up_(clean_up), lease_(orvan::testing::lease_imap_user()),
          // mbsync gets a copy of the same mail under a user of its own. On
          // one copy, the program going second finds the server ready for
          // it: Dovecot keeps sizes, dates and parsed headers of the
          // messages the first one fetched (mbsync took 1.4 s after our run,
          // 3.4 s before it). A real sync meets mail the server has served
          // to no one, so both runs do.
          mbsync_lease_(orvan::testing::lease_imap_user()), orvan_(dir, options.cores),
          mbsync_(Mbsync::find(dir, options.cores, mbsync_lease_, kCapped, kWindow)) {
        users_.push_back(lease_.user());
        if (mbsync_)
            users_.push_back(mbsync_lease_.user());
        clean_up_.watch(users_, dir_);
    }

    RunFigures run(bool growth) {
        RunFigures figures;
        // 20,000 messages in 40 folders, 2,000 in a folder of which the
        // first sync takes the newest 500, and one in INBOX, so that the
        // messages delivered to INBOX later are new mail above a known last
        // UID.
        deliver("INBOX", 0, 1);
        for (int f = 0; f < kFolders; ++f)
            deliver("Bench" + std::to_string(f), 1 + f * kPerFolder, kPerFolder);
        deliver(kCapped, 200000, kCappedFolder);
        index_mailboxes();
        std::vector<std::string> delivered{"INBOX", kCapped};
        for (int f = 0; f < kFolders; ++f)
            delivered.push_back("Bench" + std::to_string(f));
        settle_server(delivered, true);

        both(
            [&] {
                figures.first.ours = orvan_.add_account(lease_);
                figures.first.ours += orvan_.sync(figures.first.ours_count);
            },
            [&] {
                figures.first.theirs = mbsync_->sync();
                figures.first.theirs_count = mbsync_->messages();
            });
        print_phase("first sync (add_account + sync_account)", figures.first);

        deliver("INBOX", 100000, options_.fresh);
        index_mailboxes();
        settle_server({"INBOX"}, true);
        const std::uint64_t held_before = figures.first.theirs_count;
        both([&] { figures.added.ours = orvan_.sync(figures.added.ours_count); },
             [&] {
                 figures.added.theirs = mbsync_->sync();
                 figures.added.theirs_count = mbsync_->messages() - held_before;
             });
        print_phase("incremental sync", figures.added);

        both([&] { figures.idle.ours = orvan_.sync(figures.idle.ours_count); },
             [&] { figures.idle.theirs = mbsync_->sync(); });
        print_phase("sync with nothing new", figures.idle);
        note_disk();

        figures.peak_mb = std::max(
            {figures.first.ours.peak_mb, figures.added.ours.peak_mb, figures.idle.ours.peak_mb});
        if (mbsync_)
            figures.theirs_peak_mb =
                std::max({figures.first.theirs->peak_mb, figures.added.theirs->peak_mb,
                          figures.idle.theirs->peak_mb});
        if (growth)
            figures.peak_mb = std::max(figures.peak_mb, grow(figures));
        std::printf("peak RSS: ours %.1f MB", figures.peak_mb);
        if (mbsync_)
            std::printf(", mbsync %.1f MB", figures.theirs_peak_mb);
        std::printf(
            "\nmail delivered: %.2f GB a user (first and incremental sync); the run took at "
            "most %.2f GB of disk (server, mbsync, our store)\n",
            static_cast<double>(delivered_bytes_) / 1e9, disk_gb_);
        return figures;
    }

    // The run's mail and folder go, which take gigabytes of a shared disk.
    ~MixRun() {
        for (const std::string& user : users_)
            bench::remove_mail(user);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    static constexpr int kFolders = 40;
    static constexpr int kPerFolder = 500;
    static constexpr int kCappedFolder = 2000;
    static constexpr int kWindow = 500;
    static constexpr const char* kCapped = "Archive";

    // Runs our sync and mbsync's, in this run's order.
    template <class Ours, class Theirs> void both(Ours ours, Theirs theirs) {
        if (ours_first_)
            ours();
        if (mbsync_)
            theirs();
        if (!ours_first_)
            ours();
    }

    void print_phase(const char* what, const Phase& phase) const {
        print_pair(what, phase.ours_count, phase.ours, phase.theirs_count, phase.theirs);
    }

    void deliver(const std::string& mailbox, int first, int count) {
        delivered_bytes_ += bench::deliver(users_, mailbox, first, count, mix_);
    }

    void index_mailboxes() const {
        for (const std::string& user : users_)
            bench::index_mailboxes(user);
    }

    // Dovecot moves newly delivered mail into place and indexes it when a
    // client first opens the folder for writing: whichever program ran first
    // would pay that alone. Each folder given new mail is opened once here,
    // so that both programs find the server in the same state.
    void settle_server(const std::vector<std::string>& folders, bool both) {
        auto opened_all = runtime_.block_on([&]() -> asio::awaitable<bool> {
            const bool ours_opened = co_await open_folders(lease_, folders);
            co_return !(mbsync_ && both)
                ? ours_opened
                : co_await open_folders(mbsync_lease_, folders) && ours_opened;
        }());
        if (!opened_all) {
            std::fprintf(stderr, "could not open the delivered folders\n");
            std::exit(1);
        }
    }

    // What the run takes of the disk: the server's mail (one copy for both
    // users), mbsync's folders and our store.
    void note_disk() {
        const std::string homes = orvan::testing::test_env("DOVECOT_HOMES");
        std::vector<std::string> paths{dir_};
        for (const std::string& user : users_)
            paths.push_back(homes + "/" + user);
        disk_gb_ = std::max(disk_gb_, static_cast<double>(bench::disk_use(paths)) / 1e9);
    }

    // Fills our store to 100,000 messages and syncs as many new ones as the
    // incremental sync did; prints the CPU a message against that sync's
    // and returns the peak RSS.
    double grow(const RunFigures& figures) {
        // mbsync is done: its folders and its user's mail go before ours
        // grows, so that the disk holds one of the two at a time.
        if (mbsync_) {
            bench::remove_mail(mbsync_lease_.user());
            std::error_code ec;
            fs::remove_all(dir_ + "/mbsync", ec);
        }
        // Our store only: fill it with small messages to 100,000, then the
        // same number of new messages of the same mix as before.
        const std::uint64_t held = figures.first.ours_count + figures.added.ours_count;
        const int filler = 100000 - static_cast<int>(held);
        if (filler > 0) {
            bench::deliver({lease_.user()}, "INBOX", 300000, filler, bench::Mix::Small);
            bench::index_mailboxes(lease_.user());
            settle_server({"INBOX"}, false);
            std::uint64_t filled = 0;
            (void)orvan_.sync(filled);
        }
        bench::deliver({lease_.user()}, "INBOX", 500000, options_.fresh, mix_);
        bench::index_mailboxes(lease_.user());
        settle_server({"INBOX"}, false);
        std::uint64_t grown_count = 0;
        const Run grown = orvan_.sync(grown_count);
        note_disk();
        const double at_small =
            figures.added.ours.cpu / static_cast<double>(figures.added.ours_count) * 1e6;
        const double at_large = grown.cpu / static_cast<double>(grown_count) * 1e6;
        std::printf("growth: %llu new messages into a store of %llu: %.0f us CPU a message; into "
                    "a store of 100,000: %.0f us (%.2f s wall); ratio %.2f (target 1.15 or less)\n",
                    static_cast<unsigned long long>(figures.added.ours_count),
                    static_cast<unsigned long long>(figures.first.ours_count), at_small, at_large,
                    grown.wall, at_large / at_small);
        return grown.peak_mb;
    }

    const Options& options_;
    bench::Mix mix_;
    bool ours_first_;
    std::string dir_;
    AsyncRuntime& runtime_;
    CleanUpOnSignal& clean_up_;
    orvan::testing::ImapUserLease lease_;
    orvan::testing::ImapUserLease mbsync_lease_;
    Orvan orvan_;
    std::optional<Mbsync> mbsync_;
    std::vector<std::string> users_;
    std::uint64_t delivered_bytes_ = 0;
    double disk_gb_ = 0;
};

// "min / median / max" of the values.
std::string spread_text(std::vector<double> values, const char* format) {
    if (values.empty())
        return "-";
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    char text[96];
    std::snprintf(text, sizeof text, format, values.front());
    std::string out = text;
    for (double v : {median, values.back()}) {
        std::snprintf(text, sizeof text, format, v);
        out += " / ";
        out += text;
    }
    return out;
}

// The figures of every mix's runs side by side, min / median / max.
void print_summary(const Options& options, const std::vector<std::vector<RunFigures>>& by_mix) {
    std::printf("\nsummary, %d run%s of each mix, min / median / max:\n%-30s", options.runs,
                options.runs == 1 ? "" : "s", "");
    for (bench::Mix mix : options.mixes)
        std::printf("  %-24s", mix_name(mix));
    std::printf("\n");
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    auto row = [&](const char* label, const char* format,
                   const std::function<double(const RunFigures&)>& pick) {
        std::printf("%-30s", label);
        for (const std::vector<RunFigures>& runs : by_mix) {
            std::vector<double> values;
            for (const RunFigures& figures : runs)
                if (const double v = pick(figures); !std::isnan(v)) // NaN: mbsync did not run
                    values.push_back(v);
            std::printf("  %-24s", spread_text(values, format).c_str());
        }
        std::printf("\n");
    };
    auto per_message = [](const Run& run, std::uint64_t count) {
        return count > 0 ? run.cpu / static_cast<double>(count) * 1e6 : kNone;
    };
    struct Named {
        const char* name;
        Phase RunFigures::*phase;
    };
    for (const Named& named :
         {Named{"first sync", &RunFigures::first}, Named{"incremental sync", &RunFigures::added},
          Named{"nothing new", &RunFigures::idle}}) {
        const auto phase = named.phase;
        std::printf("%s\n", named.name);
        row("  CPU ratio ours/mbsync", "%.2f", [&](const RunFigures& f) {
            const Phase& p = f.*phase;
            return p.theirs ? p.ours.cpu / p.theirs->cpu : kNone;
        });
        row("  wall ratio ours/mbsync", "%.2f", [&](const RunFigures& f) {
            const Phase& p = f.*phase;
            return p.theirs ? p.ours.wall / p.theirs->wall : kNone;
        });
        row("  CPU ours, s", "%.2f", [&](const RunFigures& f) { return (f.*phase).ours.cpu; });
        row("  CPU mbsync, s", "%.2f", [&](const RunFigures& f) {
            const Phase& p = f.*phase;
            return p.theirs ? p.theirs->cpu : kNone;
        });
        if (phase == &RunFigures::idle)
            continue;
        row("  CPU a message ours, us", "%.0f", [&](const RunFigures& f) {
            const Phase& p = f.*phase;
            return per_message(p.ours, p.ours_count);
        });
        row("  CPU a message mbsync, us", "%.0f", [&](const RunFigures& f) {
            const Phase& p = f.*phase;
            return p.theirs ? per_message(*p.theirs, p.theirs_count) : kNone;
        });
    }
    row("peak RSS ours, MB", "%.1f", [](const RunFigures& f) { return f.peak_mb; });
    row("peak RSS mbsync, MB", "%.1f",
        [&](const RunFigures& f) { return f.theirs_peak_mb > 0 ? f.theirs_peak_mb : kNone; });
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvan-sync-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return 1;
    const std::string dir = tmpl.c_str();
    // The program's per-user key goes to a file in the benchmark's folder,
    // never to the user's own keyring; set before the launcher starts, whose
    // programs inherit it.
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Launcher::get();
    static CleanUpOnSignal clean_up;
    clean_up.watch({}, dir);
    protocol::testing::add_trust_anchor_pem(
        bench::read_file(orvan::testing::test_env("ORVAN_TEST_CA")));

    std::printf("sync_bench: %s, %d run%s, load average %s\n",
                options.cores.empty() ? "all cores" : ("pinned to cores " + options.cores).c_str(),
                options.runs, options.runs == 1 ? "" : "s", load_average().c_str());
    for (bench::Mix mix : options.mixes)
        std::printf("mix %s: %s\n", mix_name(mix),
                    mix == bench::Mix::Small ? bench::kSmallMixText : bench::kRealisticMixText);

    AsyncRuntime runtime(1, 1);
    // The runs of the mixes take turns, and in every other run mbsync goes
    // first: a machine that gets busier or quieter, or a server warmed by
    // the program before, weighs on both programs and both mixes alike.
    std::vector<std::vector<RunFigures>> by_mix(options.mixes.size());
    std::vector<std::string> loads;
    for (int k = 0; k < options.runs; ++k) {
        const bool ours_first = k % 2 == 0;
        for (std::size_t m = 0; m < options.mixes.size(); ++m) {
            const bench::Mix mix = options.mixes[m];
            const std::string run_dir = dir + "/run" + std::to_string(k) + "-" + mix_name(mix);
            fs::create_directories(run_dir);
            const std::string load = load_average();
            loads.push_back(load);
            std::printf("\n== mix %s, run %d of %d, %s first, load average %s\n", mix_name(mix),
                        k + 1, options.runs, ours_first ? "ours" : "mbsync", load.c_str());
            MixRun run(options, mix, ours_first, run_dir, runtime, clean_up);
            const bool growth =
                options.growth && mix == bench::Mix::Realistic && k + 1 == options.runs;
            by_mix[m].push_back(run.run(growth));
            clean_up.watch({}, dir);
            std::fflush(stdout);
        }
    }
    print_summary(options, by_mix);
    std::printf("load average (1, 5, 15 min) at the start of each run:");
    for (const std::string& load : loads)
        std::printf(" [%s]", load.c_str());
    std::printf("; at the end: %s\n", load_average().c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
