// A program killed while it sends: the item it had claimed stays "sending"
// only until its lease ends, then goes back to the retry schedule.

#include "api/open.hpp"
#include "api/outbox.hpp"
#include "common/time.hpp"
#include "core/api/tests/outbox_fixture.hpp"
#include "store/outbox.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

namespace orvan::api::testing {
namespace {

// Starts the program at ORVAN_CALL_PATH with `args` and returns at once with its process id, or -1
// when the spawn fails. The caller reaps the child, through wait_call or its own waitpid.
pid_t start_call(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> all{ORVAN_CALL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // `argv` points into the strings of `all`, so `all` must be complete before this loop and stay
    // unchanged until posix_spawn returns.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Blocks until the child ends. Death by a signal gives -1, so a killed call can't pass for exit
// code 0.
int wait_call(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OutboxCrash, AKilledSendBecomesRetriableWhenItsLeaseEnds) {
    SlowSmtp server(60'000);
    auto templ = (fs::temp_directory_path() / "orvan-crash-XXXXXX").string();
    fs::path dir = ::mkdtemp(templ.data());
    fs::path password = dir / "password";
    {
        // The inner scope closes the stream, so the password is on disk before a child reads it.
        // The tool strips the line end, which is why open_core below gets the text without it.
        std::ofstream out(password);
        out << "crash test password\n";
    }
    fs::path data = dir / "data";
    const std::vector<std::string> base{"--data-dir", data.string(), "--password-file",
                                        password.string()};
    auto target = server.target();
    nlohmann::json cfg = {
        {"provider", "imap"},      {"authType", "password"},  {"email", target.user},
        {"imapHost", "127.0.0.1"}, {"imapPort", 993},         {"imapSecurity", "tls"},
        {"smtpHost", target.host}, {"smtpPort", target.port}, {"smtpSecurity", target.security},
        {"syncWindowDays", 30}};
    auto args = base;
    args.insert(args.end(), {"add_account", nlohmann::json{{"cfg", cfg}, {"secret", "s"}}.dump()});
    // Waiting here also means the first process is gone before the second one opens the same data
    // folder.
    ASSERT_EQ(wait_call(start_call(args)), 0);

    nlohmann::json compose = {{"accountId", 1},
                              {"to", {"to@example.org"}},
                              {"cc", nlohmann::json::array()},
                              {"bcc", nlohmann::json::array()},
                              {"subject", "crash"},
                              {"bodyText", "b"}};
    args = base;
    args.insert(args.end(), {"send_mail", nlohmann::json{{"compose", compose}}.dump()});
    // Not waited for, since it has to be killed in the middle of its send.
    pid_t sender = start_call(args);
    ASSERT_GT(sender, 0);
    // The sender opens the store (a deliberately slow key derivation) before
    // it connects: on a busy machine that alone has taken more than 30 s, so
    // the wait ends when the message's data starts or the sender is gone,
    // not at a fixed time.
    int status = 0;
    pid_t ended = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!server.data_started() && ended == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // With WNOHANG this gives 0 while the sender runs; its pid or an error's -1 ends the loop.
        ended = ::waitpid(sender, &status, WNOHANG);
    }
    ASSERT_EQ(ended, 0) << "the sender ended before its message's data started, with status "
                        << status;
    ASSERT_TRUE(server.data_started());
    ::kill(sender, SIGKILL);
    // Reaps the killed sender, so that it is gone before this process opens its store.
    wait_call(sender);

    auto opened = open_core(data / "orvan.db", data, "crash test password", nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    auto core = *opened;
    auto find = [&] {
        return core->runtime()
            .block_on(run_db_step(*core,
                                  [](store::Database& d) { return store::find_outbox_item(d, 1); }))
            .value()
            .value();
    };
    auto stranded = find();
    // The killed sender recorded no outcome, so its claim still stands, with the attempt already
    // counted.
    EXPECT_EQ(stranded.state, store::OutboxState::Sending);
    EXPECT_EQ(stranded.attempts, 1);
    ASSERT_TRUE(stranded.next_retry_at);
    const std::int64_t lease = *stranded.next_retry_at;
    // At least 540,000 ms of the lease must remain, which leaves a minute for the time since the
    // claim.
    EXPECT_GT(lease, now_unix_ms() + 600'000 - 60'000);

    // A clock frozen at `t` lets the test step past the lease without waiting.
    auto at = [](std::int64_t t) -> Clock { return [t] { return t; }; };
    // The lease's last millisecond still protects the item: nothing is released at `lease`, one
    // item at `lease + 1`.
    EXPECT_EQ(
        core->runtime().block_on(release_stalled_sends(*core, std::nullopt, at(lease))).value(), 0);
    EXPECT_EQ(
        core->runtime().block_on(release_stalled_sends(*core, std::nullopt, at(lease + 1))).value(),
        1);
    auto released = find();
    EXPECT_EQ(released.state, store::OutboxState::Retrying);
    EXPECT_EQ(released.attempts, 1);
    EXPECT_EQ(released.last_error, kStalledSendText);
    // The backoff counts from the moment of release, not from the claim, and starts at the first
    // step.
    EXPECT_EQ(released.next_retry_at, lease + 1 + kRetryBackoffMs[0]);
    // Due again on its schedule, for a run or the retry command to take.
    auto due = core->runtime().block_on(run_db_step(*core, [&](store::Database& d) {
        // Asked at exactly the retry time, so the item must count as due at that very millisecond.
        return store::list_due_outbox_items(d, lease + 1 + kRetryBackoffMs[0], -1);
    }));
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 1u);
    // `core` and `opened` share ownership, so both let go before the folder is removed.
    core.reset();
    opened->reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
} // namespace orvan::api::testing
