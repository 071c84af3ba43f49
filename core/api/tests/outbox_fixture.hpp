/*
 * Gives outbox tests a throwaway core in a temporary directory, accounts aimed at an SMTP server,
 * and helpers that queue mail and read the stored items back. SetUp has to succeed before a helper
 * is used, because coroutines go through run() into the core's runtime and database work goes
 * through db(), itself built on run(). A test adds an account, queues raw messages, drives the
 * outbox with the hand-moved clock, then compares the stored item with what the server captured.
 * SlowSmtp offers a second server, a child process that lives as long as its object and shares a
 * folder with it.
 */
#pragma once

// An in-memory core with accounts that send through the loopback test SMTP
// server (or a server of the test's own), and helpers to look at the outbox.

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/open.hpp"
#include "api/outbox.hpp"
#include "protocol/tls.hpp"
#include "store/folders.hpp"
#include "store/outbox.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn is given it below so that the child
// inherits the test's environment.
extern "C" char** environ;

namespace orvan::api::testing {

namespace fs = std::filesystem;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// A clock the test moves by hand.
struct ManualClock {
    // Shared, so that a function handed out by clock() earlier still sees a later advance(). The
    // atomic allows a read on another thread while the test moves the time.
    std::shared_ptr<std::atomic<std::int64_t>> now =
        std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
    // The lambda holds its own reference to the counter and stays usable after the ManualClock is
    // gone.
    Clock clock() const {
        return [now = now] { return now->load(); };
    }
    void advance(std::int64_t ms) { *now += ms; }
    std::int64_t get() const { return now->load(); }
};

// Bytes come back unchanged, CRLF included. A file that cannot be opened gives an empty string,
// not an error.
inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct SmtpTarget {
    std::string host;
    std::int64_t port = 0;
    std::string security; // "tls", "starttls" or "none"
    std::string user;
    std::string password;
};

// "tls" reads SMTPS_PORT and "starttls" reads SMTP_STARTTLS_PORT; any other string takes the plain
// port and is still passed on unchanged as the security setting.
inline SmtpTarget test_smtp(const std::string& security = "tls") {
    std::string port_key = security == "tls"        ? "SMTPS_PORT"
                           : security == "starttls" ? "SMTP_STARTTLS_PORT"
                                                    : "SMTP_PLAIN_PORT";
    return {test_env("SMTP_HOST"), test_env_port(port_key), security, test_env("SMTP_USER"),
            test_env("SMTP_PASSWORD")};
}

class OutboxCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The extra anchors are not tied to this object and would outlast the test, which is why
        // TearDown clears them.
        ASSERT_TRUE(
            protocol::testing::add_trust_anchor_pem(read_text_file(test_env("ORVAN_TEST_CA"))));
        // mkdtemp overwrites the six X characters in place, so it needs a mutable string of its
        // own.
        auto templ = (fs::temp_directory_path() / "orvan-outbox-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        auto opened = open_ephemeral_core(dir_);
        // The streamed text is evaluated only when the assertion fails, so error() is not touched
        // on a good result. The same holds for the other checks written this way.
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
    }
    void TearDown() override {
        // The fixture lets go of the core before the directory below it is deleted.
        core_.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
        protocol::testing::clear_extra_trust_anchors();
    }
    // Blocks the calling thread until the coroutine has finished, so a test can be written as
    // straight-line code.
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }
    // The return type follows the work: when its result carries no value the constexpr branch
    // drops out and db() returns void, otherwise the value is moved out.
    template <class F> auto db(F work) {
        auto result = run(run_db_step(*core_, std::move(work)));
        EXPECT_TRUE(result) << result.error().text();
        if constexpr (!std::is_void_v<typename decltype(result)::value_type>)
            return std::move(*result);
    }
    // Without an email the SMTP user becomes the account's address. On failure the error is
    // recorded and 0 returned, since a function with a return value cannot use the ASSERT macros.
    std::int64_t add_account_for(const SmtpTarget& smtp, const std::string& email = {}) {
        AccountConfigDto cfg;
        cfg.provider = "imap";
        cfg.auth_type = "password";
        cfg.email = email.empty() ? smtp.user : email;
        cfg.imap_host = "127.0.0.1";
        cfg.imap_port = 993; // never contacted here
        cfg.imap_security = "tls";
        cfg.smtp_host = smtp.host;
        cfg.smtp_port = smtp.port;
        cfg.smtp_security = smtp.security;
        cfg.sync_window_days = 30;
        auto id = run(add_account(core_, cfg, smtp.password));
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : 0;
    }
    // A Sent folder for the account's local copies.
    std::int64_t add_sent_folder(std::int64_t account, std::int64_t uidvalidity = 7) {
        // The insert comes first because both later writes need the new id. The first error ends
        // the step and is handed up.
        return db([account, uidvalidity](store::Database& d) -> store::StoreResult<std::int64_t> {
            auto id = store::insert_folder(d, account, "Sent", "Sent", std::nullopt);
            if (!id)
                return id;
            if (auto r =
                    store::set_folder_special_use(d, *id, store::SpecialUse::Sent, std::nullopt);
                !r)
                return std::unexpected(r.error());
            // Parameters bind by number: ?1 is the id and ?2 the UIDVALIDITY, though ?2 appears
            // first in the statement.
            if (auto r =
                    d.execute("UPDATE folder SET uidvalidity = ?2 WHERE id = ?1", *id, uidvalidity);
                !r)
                return std::unexpected(store::StoreError(r.error()));
            return *id;
        });
    }
    // Stores a message as a queued outbox item, as composing does.
    std::int64_t queue_raw(std::int64_t account, const std::string& raw,
                           const std::string& recipients_json,
                           std::optional<std::int64_t> scheduled = std::nullopt) {
        // The blob has to exist first, as the outbox row holds only a reference to it. The
        // recipient list is passed on unparsed, so a test can queue a malformed one on purpose.
        auto ref = core_->blobs()->write_blob(account, as_bytes(raw));
        EXPECT_TRUE(ref) << ref.error().text();
        return db([&](store::Database& d) {
            return store::insert_outbox_item(d, account, std::nullopt, *ref, recipients_json,
                                             scheduled);
        });
    }
    // A missing row fails the test but still yields a default item, so the caller's checks have
    // something to compare.
    store::OutboxItem item(std::int64_t id) {
        auto found = db([id](store::Database& d) { return store::find_outbox_item(d, id); });
        EXPECT_TRUE(found.has_value());
        return found.value_or(store::OutboxItem{});
    }
    // A view, not a copy: the string must outlive every use of the result.
    static ByteView as_bytes(const std::string& s) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }

    fs::path dir_;
    std::shared_ptr<AppCore> core_;
    ManualClock clock_;
};

// tests/slow_smtp.py: a plain SMTP server that holds every message a while
// before accepting it, over as many connections as come.
class SlowSmtp {
public:
    // Starts the child and returns only after reading the port from its output, so target() is
    // complete once construction succeeds.
    explicit SlowSmtp(int delay_ms) {
        auto templ = (fs::temp_directory_path() / "orvan-slow-smtp-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe; the read end belongs to
        // the parent alone.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = std::string(ORVAN_SOURCE_DIR) + "/core/api/tests/slow_smtp.py";
        std::string folder = dir_.string();
        std::string delay = std::to_string(delay_ms);
        // The pointers refer to the named strings above, which stay alive through the call. The
        // closing null marks the end of the list.
        std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), program.data(),
                                folder.data(), delay.data(), nullptr};
        int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start slow_smtp.py");
        }
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        // Waits up to ten seconds for each piece until a whole line is there. The parent's write
        // end is already closed, so a child that dies early gives end of file rather than a full
        // wait.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            char buf[64];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // stoi stops at the newline: "40123\n" gives 40123.
        port_ = std::stoi(line);
    }
    ~SlowSmtp() {
        // waitpid reaps the killed child, so no zombie is left, and the folder is removed only
        // once the child can no longer write to it.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    SmtpTarget target() const { return {"127.0.0.1", port_, "none", "slow@example.org", "secret"}; }
    // The messages accepted so far (written before the delay).
    std::vector<std::string> messages() const {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".eml")
                files.push_back(e.path());
        // directory_iterator promises no order; sorting by path makes the result repeatable.
        std::sort(files.begin(), files.end());
        std::vector<std::string> out;
        for (const auto& f : files)
            out.push_back(read_text_file(f.string()));
        return out;
    }
    bool data_started() const { return fs::exists(dir_ / "data-started"); }

private:
    fs::path dir_;
    // Stays -1 until a child runs. The destructor tests for a positive value because kill() with
    // -1 would signal every process it may reach.
    pid_t pid_ = -1;
    std::int64_t port_ = 0;
};

// A unique marker per test run, so a test finds its own captured mail among
// the messages of tests running beside it.
inline std::string unique_marker(const std::string& what) {
    // The counter separates calls within a process, the pid separates processes, and the clock
    // reading separates runs that happen to get the same pid.
    static std::atomic<int> counter{0};
    return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Matches a substring anywhere in the message data. Searching for a bare marker therefore also
// finds messages whose marker continues with "-a" or "-b", so tests search with the suffix.
inline std::vector<orvan::testing::CapturedMessage> captured_with(const std::string& marker) {
    std::vector<orvan::testing::CapturedMessage> out;
    for (auto& m : orvan::testing::captured_smtp_messages())
        if (m.data.find(marker) != std::string::npos)
            out.push_back(std::move(m));
    return out;
}

} // namespace orvan::api::testing
