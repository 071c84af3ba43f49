// The sync commands through the dispatcher, against the test Dovecot: the
// answers, the "sync-all-state" sequence, the fetch-progress window, a
// cancel and a deletion while a sync runs, and the refusals.

#include "api/accounts.hpp"
#include "api/open.hpp"
#include "api/tests/hold_database.hpp"
#include "commands/dispatcher.hpp"
#include "commands/sync_commands.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "protocol/tls.hpp"
#include "shell/recording_shell.hpp"
#include "store/outbox.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace orvan::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvan::testing::test_env;
using orvan::testing::test_env_port;
using shell::RecordingShell;

// A path that cannot be opened yields an empty string, not an error, so the caller has to check
// what it does with the result.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string message(const std::string& tag, int n) {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + tag + " " + std::to_string(n) +
           "\r\nMessage-ID: <" + tag + std::to_string(n) +
           "@example.org>\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\n\r\nBody\r\n";
}

std::string state_json(std::int64_t id, const std::string& email, int index, int total,
                       const std::string& state, int pulled, const std::string& detail) {
    // The tests compare whole strings, so key order counts. ordered_json keeps the order of
    // insertion, where plain nlohmann::json would sort the keys by name.
    nlohmann::ordered_json j;
    j["accountId"] = id;
    j["email"] = email;
    j["index"] = index;
    j["total"] = total;
    j["state"] = state;
    j["pulledNew"] = pulled;
    j["detail"] = detail;
    return j.dump();
}

// Each test gets its own data directory, recording shell, AppState and core. Commands go in
// through start() or call(), and the tests then check the reply, the events the shell recorded and
// the rows in the database.
class SyncCommandsLive : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to cope
    // with members that were not set.
    void SetUp() override {
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        // mkdtemp replaces the X characters in place, so the template has to be a writable string
        // and not a temporary literal.
        auto templ = (fs::temp_directory_path() / "orvan-synccmd-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        shell_ = std::make_shared<RecordingShell>();
        state_ = std::make_unique<AppState>(dir_, shell_);
        // The core is opened here but not yet offered to the AppState, which leaves the commands
        // in the locked state until a test calls unlock().
        auto opened = api::open_ephemeral_core(dir_);
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = *opened;
    }
    void TearDown() override {
        // The state and the core are released before their directory is removed, so no object
        // still in use by the fixture loses its files. The error_code overload keeps a failed
        // removal from throwing out of TearDown.
        state_.reset();
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        protocol::testing::clear_extra_trust_anchors();
    }
    void unlock() { state_->core_slot().offer(core_); }

    // Returns at once with a future, which lets a test issue further commands while this one is
    // still running. call() is the same thing followed by a blocking get().
    std::future<ReplyOutcome> start(const std::string& name, const std::string& json) {
        auto payload = parse_call_payload(json);
        EXPECT_TRUE(payload) << json;
        return testing::send_call(*state_, name, std::move(*payload));
    }
    ReplyOutcome call(const std::string& name, const std::string& json) {
        return start(name, json).get();
    }

    // Gives the new account's id, which add_account answers as a bare number, or 0 after recording
    // a failure. Adding does not prove the login: tests pass a wrong password or an unusable IMAP
    // port here and rely on the account being stored, so that the failure only appears in the
    // sync.
    std::int64_t add_account_for(const std::string& user, const std::string& password,
                                 std::int64_t imap_port = test_env_port("IMAPS_PORT")) {
        nlohmann::json cfg = {{"provider", "imap"},
                              {"authType", "password"},
                              {"email", user},
                              {"displayName", nullptr},
                              {"color", nullptr},
                              {"imapHost", test_env("IMAP_HOST")},
                              {"imapPort", imap_port},
                              {"imapSecurity", "tls"},
                              {"smtpHost", test_env("SMTP_HOST")},
                              {"smtpPort", test_env_port("SMTPS_PORT")},
                              {"smtpSecurity", "tls"},
                              {"syncWindowDays", 30}};
        auto added = call("add_account", nlohmann::json{{"cfg", cfg}, {"secret", password}}.dump());
        EXPECT_TRUE(added.ok) << added.text;
        return added.ok ? std::stoll(added.text) : 0;
    }

    // Copies the matching events in the order the shell holds them. The tests depend on that order
    // when they use front(), back() or an index.
    std::vector<RecordingShell::Event> events_named(std::string_view name) const {
        std::vector<RecordingShell::Event> out;
        for (auto& e : shell_->events())
            if (e.name == name)
                out.push_back(e);
        return out;
    }
    std::vector<std::string> state_events() const {
        std::vector<std::string> out;
        for (auto& e : events_named("sync-all-state"))
            out.push_back(e.json);
        return out;
    }
    std::vector<std::string> sync_kinds() const {
        std::vector<std::string> out;
        for (auto& e : events_named("sync-event"))
            out.push_back(nlohmann::json::parse(e.json)["kind"]);
        return out;
    }
    // Waits until `count` "sync-event" of that kind have been sent.
    bool wait_for_kind(const std::string& kind, std::ptrdiff_t count) const {
        // The count covers every event since the fixture was set up, not since this call, so a
        // test must add the runs it has already made. Comparing with >= means an event that
        // arrived before the first poll is not missed. After 60 seconds the result is false, for
        // the caller to assert on.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto kinds = sync_kinds();
            if (std::count(kinds.begin(), kinds.end(), kind) >= count)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::int64_t messages_of(std::int64_t account) {
        auto db = sync::lock_db(*core_->db());
        EXPECT_TRUE(db);
        auto n = (*db)->query_int("SELECT count(*) FROM message WHERE account_id = ?1", account);
        // A failed query gives -1, which cannot be mistaken for a real count such as 0.
        return n ? *n : -1;
    }

    fs::path dir_;
    // Shared with the AppState, so the tests read the very events and window operations that the
    // commands produced.
    std::shared_ptr<RecordingShell> shell_;
    std::unique_ptr<AppState> state_;
    // Kept by the fixture as well as offered to the AppState, so the tests can reach the database
    // and the blobs directly.
    std::shared_ptr<api::AppCore> core_;
};

TEST_F(SyncCommandsLive, SyncAccountAnswersTheCountsAndOpensNoWindow) {
    unlock();
    auto lease = orvan::testing::lease_imap_user();
    for (int i = 1; i <= 2; ++i)
        orvan::testing::seed_message(lease.user(), "INBOX", message("one", i));
    const auto id = add_account_for(lease.user(), lease.password());

    // The raw literal ends at its closing parenthesis, so the final brace is added by hand: id 7
    // becomes {"accountId":7}.
    auto first = call("sync_account", R"({"accountId":)" + std::to_string(id) + "}");
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text, R"({"pulledNew":2,"flagsUpdated":0,"orphaned":0})");
    auto kinds = sync_kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "Started");
    EXPECT_EQ(kinds.back(), "Completed");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "MessageFetched"), 2);
    for (auto& e : events_named("sync-event")) {
        // Parsed as ordered_json so that the key list below checks the order in which the keys
        // were sent, not just their presence.
        auto j = nlohmann::ordered_json::parse(e.json);
        EXPECT_EQ(j["accountId"], id);
        std::vector<std::string> keys;
        for (auto& [k, v] : j.items())
            keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "kind", "folder", "detail"}));
    }
    // Synchronising a single account is silent towards the progress window: "sync-all-state" and
    // the window belong to sync_all_sequential.
    EXPECT_TRUE(state_events().empty());
    EXPECT_TRUE(shell_->window_ops().empty());

    // The two messages are already stored, so a second run over the unchanged mailbox has nothing
    // to pull.
    auto again = call("sync_account", R"({"accountId":)" + std::to_string(id) + "}");
    EXPECT_EQ(again.text, R"({"pulledNew":0,"flagsUpdated":0,"orphaned":0})");

    auto missing = call("sync_account", R"({"accountId":424242})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "目标不存在: 账户 424242");
}

// The rules see each new message once: a message the user marked unread
// after the first sync stays unread through the next one.
TEST_F(SyncCommandsLive, RulesRunOnceOnTheNewMail) {
    unlock();
    auto lease = orvan::testing::lease_imap_user();
    orvan::testing::seed_message(lease.user(), "INBOX", message("rule", 1));
    orvan::testing::seed_message(lease.user(), "INBOX", message("other", 2));
    const auto id = add_account_for(lease.user(), lease.password());
    // Only "rule 1" matches the subject condition. "other 2" is the control that shows the rule
    // does not star everything.
    const std::string rule = R"({"input":{"accountId":)" + std::to_string(id) +
                             R"(,"name":"r","priority":0,"trigger":"incoming",)"
                             R"("conditions":[{"field":"subject","op":"contains","value":"rule"}],)"
                             R"("actions":[{"kind":"mark_starred"}],"stopProcessing":false}})";
    auto created = call("rules_create", rule);
    ASSERT_TRUE(created.ok) << created.text;
    const std::string arg = R"({"accountId":)" + std::to_string(id) + "}";
    ASSERT_TRUE(call("sync_account", arg).ok);
    auto starred = [&] {
        // The query selects messages with bit 4 set in flags, the bit that mark_starred is
        // expected to set. A failed query returns a text that no expected list contains.
        auto db = sync::lock_db(*core_->db());
        auto subjects = (*db)->query_list(
            "SELECT subject FROM message WHERE account_id = ?1 AND (flags & 4) = 4 ORDER BY id",
            [](store::Statement& s) { return s.text(0); }, id);
        return subjects ? *subjects : std::vector<std::string>{"(query failed)"};
    };
    EXPECT_EQ(starred(), (std::vector<std::string>{"rule 1"}));
    {
        // Clearing the flags takes the star off "rule 1" again. If the next sync ran the rules
        // over old mail, the star would come back and the last check would see two subjects. The
        // inner block drops the database lock before that sync starts.
        auto db = sync::lock_db(*core_->db());
        ASSERT_TRUE((*db)->execute("UPDATE message SET flags = 0 WHERE account_id = ?1", id));
    }
    orvan::testing::seed_message(lease.user(), "INBOX", message("rule", 3));
    auto second = call("sync_account", arg);
    EXPECT_EQ(second.text, R"({"pulledNew":1,"flagsUpdated":0,"orphaned":0})");
    EXPECT_EQ(starred(), (std::vector<std::string>{"rule 3"}));
}

TEST_F(SyncCommandsLive, SyncAllReportsEachAccountInTurnAndAFailureSummary) {
    unlock();
    auto lease_a = orvan::testing::lease_imap_user();
    auto lease_b = orvan::testing::lease_imap_user();
    orvan::testing::seed_message(lease_a.user(), "INBOX", message("a", 1));
    for (int i = 1; i <= 2; ++i)
        orvan::testing::seed_message(lease_b.user(), "INBOX", message("b", i));
    const auto a = add_account_for(lease_a.user(), lease_a.password());
    // This account and the next one use the same mailbox, and only the password differs. The mail
    // is therefore there to be fetched, and the failure comes from the login alone.
    const auto bad = add_account_for(lease_b.user(), "wrong-password");
    const auto b = add_account_for(lease_b.user(), lease_b.password());

    // An id twice: synchronised twice and counted twice.
    const std::string ids = "[" + std::to_string(a) + "," + std::to_string(bad) + "," +
                            std::to_string(b) + "," + std::to_string(a) + "]";
    auto answer = call("sync_all_sequential", R"({"accountIds":)" + ids + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");

    auto states = state_events();
    // Each of the four entries sends "running" and then "done" or "failed", and one "all_done"
    // closes the sequence: 4 * 2 + 1 = 9.
    ASSERT_EQ(states.size(), 9u);
    // Index 3 is the second event of the second entry, the "failed" one. Its wording is taken from
    // the event, with only the prefix fixed, and must then reappear unchanged in the summary.
    const std::string failure = nlohmann::json::parse(states[3])["detail"];
    EXPECT_TRUE(failure.starts_with("协议层: ")) << failure;
    // The repeated account reports 0 new messages at index 3, because its first turn already
    // pulled the one message. The closing event names no account: id 0, an empty email, and an
    // index equal to the total.
    const std::vector<std::string> expected = {
        state_json(a, lease_a.user(), 0, 4, "running", 0, ""),
        state_json(a, lease_a.user(), 0, 4, "done", 1, ""),
        state_json(bad, lease_b.user(), 1, 4, "running", 0, ""),
        state_json(bad, lease_b.user(), 1, 4, "failed", 0, failure),
        state_json(b, lease_b.user(), 2, 4, "running", 0, ""),
        state_json(b, lease_b.user(), 2, 4, "done", 2, ""),
        state_json(a, lease_a.user(), 3, 4, "running", 0, ""),
        state_json(a, lease_a.user(), 3, 4, "done", 0, ""),
        state_json(0, "", 4, 4, "all_done", 0,
                   "1 个账号收取失败：" + lease_b.user() + "：" + failure),
    };
    EXPECT_EQ(states, expected);
    EXPECT_EQ(messages_of(a), 1);
    EXPECT_EQ(messages_of(bad), 0);
    EXPECT_EQ(messages_of(b), 2);

    EXPECT_EQ(shell_->window_ops(),
              (std::vector<std::string>{"built:" + std::string(kSyncWindowLabel),
                                        "centred:" + std::string(kSyncWindowLabel)}));
    auto built = shell_->built_windows();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].page, "sync-progress.html");
    EXPECT_EQ(built[0].title, "收取邮件");
    EXPECT_EQ(std::pair(built[0].width, built[0].height), std::pair(420, 240));
    EXPECT_EQ(built[0].data_folder, dir_ / "webview2");

    // The window is reused: shown and focused, not built or placed again.
    auto empty = call("sync_all_sequential", R"({"accountIds":[]})");
    EXPECT_EQ(empty.text, "null");
    EXPECT_EQ(shell_->window_ops().back(), "shown:" + std::string(kSyncWindowLabel));
    EXPECT_EQ(shell_->window_ops().size(), 3u);
    // An empty list still sends the closing event, with index and total both 0, so the window
    // learns that there is nothing left to wait for.
    EXPECT_EQ(state_events().back(), state_json(0, "", 0, 0, "all_done", 0, ""));
    EXPECT_EQ(state_events().size(), 10u);
}

TEST_F(SyncCommandsLive, SyncAllRefusalsAndUnknownIds) {
    // Before the unlock: the window comes up, no event is sent.
    auto locked = call("sync_all_sequential", R"({"accountIds":[1]})");
    EXPECT_EQ(locked.text, "应用核心尚未就绪（主密码解锁前不可用）");
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(shell_->built_windows().size(), 1u);
    EXPECT_TRUE(shell_->events().empty());
    unlock();

    // Unknown ids, and a thousand of them: each fails by itself, in order.
    auto unknown = call("sync_all_sequential", R"({"accountIds":[999999,999998]})");
    // Failures of single accounts do not fail the command. The reply stays "null" and the failures
    // travel in the events.
    EXPECT_EQ(unknown.text, "null");
    // An unknown id has no email, so the summary labels it by its number, where the earlier test
    // saw the email. Entries are joined with a full-width semicolon.
    EXPECT_EQ(state_events().back(),
              state_json(0, "", 2, 2, "all_done", 0,
                         "2 个账号收取失败：账号 999999：目标不存在: 账户 999999；"
                         "账号 999998：目标不存在: 账户 999998"));
    EXPECT_EQ(state_events()[1],
              state_json(999999, "", 0, 2, "failed", 0, "目标不存在: 账户 999999"));

    std::string many = "[";
    for (int i = 0; i < 1000; ++i)
        many += (i ? "," : "") + std::to_string(500000 + i);
    many += "]";
    const auto before = state_events().size();
    auto thousand = call("sync_all_sequential", R"({"accountIds":)" + many + "}");
    EXPECT_EQ(thousand.text, "null");
    auto states = state_events();
    // Two events for each of the 1000 ids plus the closing one.
    ASSERT_EQ(states.size() - before, 2001u);
    EXPECT_TRUE(nlohmann::json::parse(states.back())["detail"].get<std::string>().starts_with(
        "1000 个账号收取失败：账号 500000：目标不存在: 账户 500000；"));
    // An unknown account fails before the engine starts, so not even "Started" is sent for it.
    EXPECT_TRUE(sync_kinds().empty());

    // Arguments the decoder refuses end the call before anything else.
    auto fraction = call("sync_all_sequential", R"({"accountIds":[1.5]})");
    EXPECT_FALSE(fraction.ok);
    // `states` was copied before the refused call, so equal sizes mean that the call sent no
    // event.
    EXPECT_EQ(states.size(), state_events().size());
}

TEST_F(SyncCommandsLive, AWindowThatCannotBeBuiltEndsTheCall) {
    unlock();
    // With an empty account list, no account can fail, so the error has to come from the window.
    // The reply carries the shell's own reason after a fixed prefix, and even the closing
    // "all_done" is not sent.
    shell_->fail_window_build("no display");
    auto answer = call("sync_all_sequential", R"({"accountIds":[]})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "进度子窗创建失败: no display");
    EXPECT_TRUE(shell_->events().empty());
}

// The engine waits right after "Started" while the test holds the
// database.
TEST_F(SyncCommandsLive, CancelAndDeleteWhileTheSyncRuns) {
    unlock();
    auto lease = orvan::testing::lease_imap_user();
    orvan::testing::seed_message(lease.user(), "INBOX", message("c", 1));
    auto kept = orvan::testing::lease_imap_user();
    orvan::testing::seed_message(kept.user(), "INBOX", message("k", 1));
    const auto id = add_account_for(lease.user(), lease.password());
    const auto other = add_account_for(kept.user(), kept.password());
    // The first "Started" is this one's.
    ASSERT_TRUE(call("sync_account", R"({"accountId":)" + std::to_string(other) + "}").ok);
    const std::string arg = R"({"accountId":)" + std::to_string(id) + "}";
    auto hold = api::testing::HoldDatabaseAtSecret::install(*core_);

    // Armed before the sync starts, since otherwise the run could get past the point where it is
    // to be held.
    hold->arm();
    auto syncing = start("sync_account", arg);
    // One "Started" came from the other account's sync, so the second one shows that this run is
    // under way.
    ASSERT_TRUE(wait_for_kind("Started", 2));
    // The answer says whether there was a running sync to cancel: "true" here, "false" once the
    // run has ended. The cancel comes before the release, so the engine finds it set when it
    // resumes and pulls nothing.
    EXPECT_EQ(call("cancel_sync_cmd", arg).text, "true");
    hold->release();
    auto cancelled = syncing.get();
    EXPECT_EQ(cancelled.text, R"({"pulledNew":0,"flagsUpdated":0,"orphaned":0})");
    EXPECT_EQ(sync_kinds().back(), "Cancelled");
    EXPECT_EQ(call("cancel_sync_cmd", arg).text, "false");
    EXPECT_EQ(messages_of(id), 0);

    // A purge while the account synchronises waits for the whole run.
    hold->arm();
    syncing = start("sync_account", arg);
    ASSERT_TRUE(wait_for_kind("Started", 3));
    auto deleting =
        start("delete_account", R"({"accountId":)" + std::to_string(id) + R"(,"purge":true})");
    // The deletion must still be pending while the sync is held. After the release both finish,
    // and the sync itself still succeeds.
    EXPECT_EQ(deleting.wait_for(200ms), std::future_status::timeout);
    hold->release();
    auto synced = syncing.get();
    EXPECT_TRUE(synced.ok) << synced.text;
    auto deleted = deleting.get();
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(nlohmann::json::parse(deleted.text)["mode"], "purged");
    // The released sync was free to store the seeded message, so a count of 0 shows that the purge
    // also covers what that run brought in. The other account's message must survive.
    EXPECT_EQ(messages_of(id), 0);
    EXPECT_EQ(messages_of(other), 1);
    auto after = call("sync_account", arg);
    EXPECT_EQ(after.text, "目标不存在: 账户 " + std::to_string(id));
}

// A due outbox item goes out after its account's sync has succeeded; the
// item of an account whose sync failed stays queued.
TEST_F(SyncCommandsLive, DueOutboxItemsAreSentAfterASuccessfulSync) {
    unlock();
    auto good_lease = orvan::testing::lease_imap_user();
    auto bad_lease = orvan::testing::lease_imap_user();
    const auto good = add_account_for(good_lease.user(), good_lease.password());
    // Only the IMAP port is made unusable. The SMTP settings match those of the good account, so
    // the failed sync is what keeps this item from going out.
    const auto bad = add_account_for(bad_lease.user(), bad_lease.password(), 1);
    // The process id and account id keep this run's mail apart from other messages the SMTP server
    // may have captured.
    const std::string marker =
        "after-sync-" + std::to_string(::getpid()) + "-" + std::to_string(good);
    // An ASSERT inside the lambda returns from the lambda only: the failure is recorded, but the
    // test body carries on.
    auto queue = [&](std::int64_t account, const std::string& tag) {
        const std::string raw = "From: <" + good_lease.user() + ">\r\nTo: <" + tag +
                                "@example.org>\r\nSubject: " + marker + "-" + tag +
                                "\r\nMessage-ID: <" + marker + "-" + tag +
                                "@orvan.test>\r\n\r\nbody\r\n";
        // The blob is written first because the outbox row refers to it. The database lock is
        // taken after that and ends with the lambda, before the sync needs the database.
        auto ref = core_->blobs()->write_blob(
            account, ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
        ASSERT_TRUE(ref) << ref.error().text();
        auto db = sync::lock_db(*core_->db());
        ASSERT_TRUE(db);
        auto id = store::insert_outbox_item(**db, account, std::nullopt, *ref,
                                            "[\"" + tag + "@example.org\"]", std::nullopt);
        ASSERT_TRUE(id) << id.error().text();
    };
    queue(good, "good");
    queue(bad, "bad");

    const std::string ids = "[" + std::to_string(good) + "," + std::to_string(bad) + "]";
    auto answer = call("sync_all_sequential", R"({"accountIds":)" + ids + "}");
    ASSERT_TRUE(answer.ok) << answer.text;

    int good_sent = 0;
    int bad_sent = 0;
    for (const auto& m : orvan::testing::captured_smtp_messages()) {
        // Each comparison adds 0 or 1, so the totals count messages. Expecting exactly 1 also
        // catches an item that is sent twice.
        good_sent += m.data.find("Subject: " + marker + "-good") != std::string::npos;
        bad_sent += m.data.find("Subject: " + marker + "-bad") != std::string::npos;
    }
    EXPECT_EQ(good_sent, 1);
    EXPECT_EQ(bad_sent, 0);
    auto db = sync::lock_db(*core_->db());
    ASSERT_TRUE(db);
    // Counts every state other than 'sent', so the check does not depend on which unsent state the
    // item is in.
    auto waiting = (*db)->query_int(
        "SELECT count(*) FROM outbox WHERE account_id = ?1 AND state <> 'sent'", bad);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, 1);
}

} // namespace
} // namespace orvan::commands
