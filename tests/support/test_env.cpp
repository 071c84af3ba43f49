/*
 * Looks up settings in the endpoints file, runs child programs with bounded pipes, and builds
 * mailbox and captured mail helpers on those two. Each lookup reads the file again, so nothing is
 * cached between calls. The doveadm calls go through run_program, which feeds stdin and collects
 * the output in one poll loop. A lease must be held before its user's mailbox is seeded: the lock
 * keeps other tests away and taking it empties the mail folder. Errors are raised through fail, as
 * exceptions that end the running test.
 */
#include "tests/support/test_env.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace orvan::testing {
namespace {

namespace fs = std::filesystem;

// Bounds one doveadm run, not a whole helper: seed_message on a missing mailbox makes three runs
// (save, create, save), each with its own 20 s.
constexpr std::chrono::seconds kCommandTimeout{20};

// Since it never returns, callers need no return after it, as at the end of lease_imap_user().
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test environment: " + what);
}

// The std::less<> comparator lets test_env search with a string_view without building a string
// first.
std::map<std::string, std::string, std::less<>> read_env_file() {
    std::ifstream in(ORVAN_TEST_ENV_FILE);
    if (!in) {
        fail(std::string("cannot read ") + ORVAN_TEST_ENV_FILE +
             " (is the test registered with the FIXTURES it needs?)");
    }
    std::map<std::string, std::string, std::less<>> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Splits at the first "=" only, so "A=b=c" gives key "A" and value "b=c". Nothing is
        // trimmed, a line without "=" is passed over, and when a key occurs twice emplace keeps
        // the first value.
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            out.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path.string());
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Empty pieces are dropped: "a,,b," gives "a" and "b", and an empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        auto end = text.find(sep, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        // Steps past the separator. After the last piece this is size() + 1, which ends the loop:
        // for "a,b" start goes 0, 2, 4.
        start = end + 1;
    }
    return parts;
}

// Owns one descriptor and closes it on every way out, including the throws of fail. After reset
// the value is -1, so a second reset, or the destructor after it, closes nothing.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

} // namespace

// ARGV must not be empty, and since posix_spawn does not search PATH, its first element has to be
// a path. A nonzero exit is returned to the caller rather than thrown.
CommandResult run_program(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::seconds timeout) {
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // lose the flag and stay open. Without it the child would hold the write end of its own stdin
    // and never see end of input.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        fail(std::string("pipe: ") + std::strerror(errno));
    }
    Fd in_read(in_pipe[0]), in_write(in_pipe[1]), out_read(out_pipe[0]), out_write(out_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
        // posix_spawn wants char* but does not change the strings. The pointers refer into argv,
        // which outlives the call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // Returns the error number itself instead of setting errno, hence strerror(rc) below.
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fail("cannot run " + argv[0] + ": " + std::strerror(rc));
    }
    // The child has its own copies now. If the parent kept out_write open, reading out_read would
    // never reach end of file and the loop below would run until the timeout.
    in_read.reset();
    out_write.reset();
    ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);

    // Feed stdin and drain stdout together so neither side can block the other.
    CommandResult result;
    std::size_t written = 0;
    // With nothing to send, stdin is closed at once so that the child sees end of input.
    if (input.empty()) {
        in_write.reset();
    }
    // A fixed deadline, not a fresh timeout per poll: a child that keeps printing small pieces is
    // still stopped on time.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    while (out_read.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Once stdin is closed its descriptor is -1 and the count passed to poll leaves it out.
        // Both revents start at 0, so a poll interrupted by a signal goes round again without
        // reading or writing.
        pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
        int n = ::poll(fds, in_write.fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) {
            break;
        }
        // Tests for any event, not POLLIN alone: when the child closes its output poll may report
        // only POLLHUP, and the read that then returns 0 is what ends the loop.
        if (fds[0].revents != 0) {
            char buf[4096];
            ssize_t got = ::read(out_read.fd, buf, sizeof buf);
            if (got > 0) {
                result.output.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                out_read.reset();
            }
        }
        if (in_write.fd >= 0 && fds[1].revents != 0) {
            // The pipe is non-blocking, so a large input goes out in parts: write takes what fits,
            // `written` remembers how far it got, and EAGAIN just waits for the next poll.
            ssize_t put = ::write(in_write.fd, input.data() + written, input.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
            }
            // Closing after the last byte gives the child its end of input; a program that reads
            // stdin to the end would otherwise wait for more.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                in_write.reset();
            }
        }
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    // Reaps the child after a kill as well, before the timeout is reported, so no zombie is left
    // behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        fail(argv[0] + " did not finish within " + std::to_string(timeout.count()) +
             " s; output so far:\n" + result.output);
    }
    // WEXITSTATUS means something only after a normal exit; a child ended by a signal gives -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

std::string describe(const std::vector<std::string>& args) {
    std::string text = "doveadm";
    for (const auto& a : args) {
        text += " " + a;
    }
    return text;
}

// For steps that have no acceptable failure. seed_message calls doveadm directly where it must
// look at particular exit codes.
CommandResult doveadm_checked(const std::vector<std::string>& args, std::string_view input = {}) {
    auto r = doveadm(args, input);
    if (r.exit_status != 0) {
        fail(describe(args) + " failed with status " + std::to_string(r.exit_status) + ":\n" +
             r.output);
    }
    return r;
}

} // namespace

std::string test_env(std::string_view key) {
    auto env = read_env_file();
    auto it = env.find(key);
    if (it == env.end()) {
        fail("key " + std::string(key) + " is missing from " + ORVAN_TEST_ENV_FILE +
             " (does the test declare the fixture that provides it? see tests/services)");
    }
    return it->second;
}

std::uint16_t test_env_port(std::string_view key) {
    auto text = test_env(key);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the parse to stop at the end of the text refuses "143x". The value is read as
    // unsigned first, so 70000 is seen and refused instead of wrapping to 4464 in 16 bits.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        fail("key " + std::string(key) + " is not a port: " + text);
    }
    return static_cast<std::uint16_t>(value);
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock
// the new object now holds.
ImapUserLease::ImapUserLease(ImapUserLease&& other) noexcept
    : user_(std::move(other.user_)), password_(std::move(other.password_)),
      fd_(std::exchange(other.fd_, -1)) {}

// Releases the lease held so far before taking over the other one. Without the self check,
// assigning an object to itself would close its own lock.
ImapUserLease& ImapUserLease::operator=(ImapUserLease&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        user_ = std::move(other.user_);
        password_ = std::move(other.password_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ImapUserLease::~ImapUserLease() {
    if (fd_ >= 0) {
        ::close(fd_); // drops the flock
    }
}

namespace {

// Close-on-exec matters here: a child that inherited the descriptor would share the flock and keep
// the user leased after this object is gone.
int open_lease_file(const fs::path& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    }
    return fd;
}

// The lease of USER over the locked FD, with the user's mail folder emptied.
ImapUserLease fresh_lease(ImapUserLease lease, const fs::path& homes) {
    // A fresh account: Dovecot recreates the mail folder (with the
    // special-use mailboxes) on the next login or doveadm call.
    std::error_code ec;
    // A missing folder is not an error for remove_all, so a user never used before passes too. If
    // this fails, the lease parameter is destroyed by the throw and the user becomes free again.
    fs::remove_all(homes / lease.user() / "Maildir", ec);
    if (ec) {
        fail("cannot empty the mailbox of " + lease.user() + ": " + ec.message());
    }
    return lease;
}

} // namespace

ImapUserLease lease_imap_user() {
    auto users = split(test_env("IMAP_POOL_USERS"), ',');
    auto password = test_env("IMAP_POOL_PASSWORD");
    fs::path lease_dir = test_env("IMAP_LEASE_DIR");
    fs::path homes = test_env("DOVECOT_HOMES");
    // Takes the first user in pool order whose lock is free. It goes through the list once and
    // does not wait.
    for (const auto& user : users) {
        int fd = open_lease_file(lease_dir / (user + ".lock"));
        // An flock belongs to this open file, so a second lease in the same
        // process is refused as well, and a crashed test frees its user.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        return fresh_lease(ImapUserLease(user, password, fd), homes);
    }
    fail("all " + std::to_string(users.size()) + " pool users are leased");
}

ImapUserLease lease_imap_user(const std::string& user, std::chrono::seconds wait) {
    auto users = split(test_env("IMAP_POOL_USERS"), ',');
    // Checked before the lease file is opened, since opening creates it: an unknown name fails at
    // once instead of getting a lock file of its own.
    if (std::find(users.begin(), users.end(), user) == users.end()) {
        fail(user + " is not a pool user");
    }
    int fd = open_lease_file(fs::path(test_env("IMAP_LEASE_DIR")) / (user + ".lock"));
    // Other tests hold a user for one test at most: poll until it is free
    // rather than block without bound.
    auto deadline = std::chrono::steady_clock::now() + wait;
    // The lock is tried before the clock is checked, so even a wait of zero makes one attempt.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            fail(user + " is still leased after " + std::to_string(wait.count()) + " s");
        }
        ::usleep(20000);
    }
    return fresh_lease(ImapUserLease(user, test_env("IMAP_POOL_PASSWORD"), fd),
                       test_env("DOVECOT_HOMES"));
}

// A nonzero exit status comes back in the result; only a failed start or a timeout throws.
CommandResult doveadm(const std::vector<std::string>& args, std::string_view input) {
    std::vector<std::string> argv{test_env("DOVEADM")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input, kCommandTimeout);
}

void seed_message(const std::string& user, const std::string& mailbox, std::string_view raw,
                  const std::string& flags) {
    // doveadm save refuses a missing mailbox (exit 68); create it then.
    auto saved = doveadm({"save", "-u", user, "-m", mailbox}, raw);
    if (saved.exit_status == 68) {
        auto created = doveadm({"mailbox", "create", "-u", user, mailbox});
        if (created.exit_status != 0 && created.exit_status != 65) { // 65: already there
            fail(describe({"mailbox", "create", "-u", user, mailbox}) + " failed:\n" +
                 created.output);
        }
        // Also reached when create answered 65: the mailbox exists either way, so the message is
        // saved again. The check below then judges this second save.
        saved = doveadm({"save", "-u", user, "-m", mailbox}, raw);
    }
    if (saved.exit_status != 0) {
        fail("doveadm save -u " + user + " -m " + mailbox + " failed with status " +
             std::to_string(saved.exit_status) + ":\n" + saved.output);
    }
    if (flags.empty()) {
        return;
    }
    // The new message has the highest UID: the lease keeps others away.
    auto status =
        doveadm_checked({"-f", "flow", "mailbox", "status", "-u", user, "uidnext", mailbox});
    auto pos = status.output.find("uidnext=");
    if (pos == std::string::npos) {
        fail("unexpected doveadm mailbox status output: " + status.output);
    }
    // Skips the 8 characters of "uidnext="; stoul stops at the first character that is not a
    // digit. UIDNEXT is the UID the next message will get, so "uidnext=8" means the new message
    // has UID 7.
    unsigned long uidnext = std::stoul(status.output.substr(pos + 8));
    doveadm_checked({"flags", "add", "-u", user, flags, "mailbox", mailbox, "uid",
                     std::to_string(uidnext - 1)});
}

// The commands are sent in one go as stdin. The literal's length is counted in bytes and must
// match RAW exactly: 120 bytes give "{120+}", and the server reads just that many before it looks
// for the end of the command.
void append_message(const std::string& user, const std::string& mailbox, std::string_view raw,
                    const std::string& internal_date, const std::string& flags) {
    // LITERAL+ lets the message follow its command without a continuation.
    std::string input = "a APPEND \"" + mailbox + "\" (" + flags + ") \"" + internal_date + "\" {" +
                        std::to_string(raw.size()) + "+}\r\n";
    input += raw;
    input += "\r\nb LOGOUT\r\n";
    auto r = doveadm({"exec", "imap", "-u", user}, input);
    // The tagged reply is checked besides the exit status, because a session can log out normally
    // after a refused APPEND. The leading newline ties the match to the start of a line.
    if (r.exit_status != 0 || r.output.find("\na OK") == std::string::npos) {
        fail("APPEND to " + mailbox + " of " + user + " failed with status " +
             std::to_string(r.exit_status) + ":\n" + r.output);
    }
}

std::vector<CapturedMessage> captured_smtp_messages() {
    fs::path folder = test_env("SMTP_MAILDIR");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".eml") {
            files.push_back(entry.path());
        }
    }
    // directory_iterator gives no particular order; sorting by path makes the result follow the
    // file names.
    std::sort(files.begin(), files.end());
    std::vector<CapturedMessage> out;
    for (const auto& eml : files) {
        // Changes a copy, as replace_extension works in place: "x.eml" is paired with "x.json" in
        // the same folder.
        auto meta_path = fs::path(eml).replace_extension(".json");
        // The false turns exceptions off, so malformed JSON yields a discarded value and the
        // failure below can name the file.
        auto meta = nlohmann::json::parse(read_file(meta_path), nullptr, false);
        if (meta.is_discarded() || !meta.is_object()) {
            fail("bad envelope file " + meta_path.string());
        }
        CapturedMessage m;
        m.path = eml;
        m.data = read_file(eml);
        // A missing key gives an empty string here; value throws if the key holds something other
        // than a string.
        m.listener = meta.value("listener", "");
        m.mail_from = meta.value("mail_from", "");
        if (meta.contains("rcpt_tos") && meta["rcpt_tos"].is_array()) {
            for (const auto& r : meta["rcpt_tos"]) {
                if (r.is_string()) {
                    m.rcpt_tos.push_back(r.get<std::string>());
                }
            }
        }
        // A null or missing auth_user leaves the field empty, which value would not allow for
        // null.
        if (meta.contains("auth_user") && meta["auth_user"].is_string()) {
            m.auth_user = meta["auth_user"].get<std::string>();
        }
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace orvan::testing
