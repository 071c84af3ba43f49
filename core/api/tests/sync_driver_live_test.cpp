// The account-sync driver against the test Dovecot: counts and events, the
// cancel flag, one run per account at a time, a run that fails part-way,
// and the refusals that start nothing.

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/folders.hpp"
#include "api/open.hpp"
#include "api/proxy.hpp"
#include "api/records.hpp"
#include "api/rules.hpp"
#include "api/sync.hpp"
#include "api/tests/hold_database.hpp"
#include "api/tests/live_account.hpp"
#include "protocol/tls.hpp"
#include "store/open.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// Runs run_account_sync against the test server and checks three views of each run: the report it
// returns, the events its sink receives, and the rows and running state left behind. Collected
// gathers the events under a lock, so a test can wait for one while the run is still going. Most
// tests block on the run; those about cancelling and joining start it in the background, hold the
// database, act, and then release it. Each test gets its own core in a temporary directory, and
// direct SQL sets up states or counts results.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number goes into the subject, the Message-ID and the body, so each n is a distinct message.
// The date is fixed, which keeps the input the same on each run.
std::string message(int n) {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: Driver " + std::to_string(n) +
           "\r\nMessage-ID: <driver" + std::to_string(n) +
           "@example.org>\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\n\r\nBody " +
           std::to_string(n) + "\r\n";
}

// Collects what the pump hands over; a test can wait for an event kind.
class Collected {
public:
    // The returned function keeps a pointer to this object, so a Collected has to outlive the run
    // it is given to. Waiters are notified after the whole batch has been added.
    SyncSink sink() {
        return [this](std::vector<sync::SyncEventPayload> payloads) {
            std::lock_guard lock(mutex_);
            for (auto& payload : payloads)
                payloads_.push_back(std::move(payload));
            changed_.notify_all();
        };
    }
    // The predicate searches all the events gathered so far, so one that arrived before the call
    // counts too. Returns false if the limit passes without it.
    bool wait_for(std::string_view kind, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& p : payloads_)
                if (p.kind == kind)
                    return true;
            return false;
        });
    }
    // Returns a copy made under the lock, so the caller can walk it while more events arrive.
    std::vector<std::string> kinds() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& p : payloads_)
            out.push_back(p.kind);
        return out;
    }
    std::vector<sync::SyncEventPayload> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<sync::SyncEventPayload> payloads_;
};

std::size_t count_of(const std::vector<std::string>& kinds, std::string_view kind) {
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

class SyncDriverLive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        auto templ = (fs::temp_directory_path() / "orvan-driver-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        auto opened = open_ephemeral_core(dir_);
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
    }
    void TearDown() override {
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        protocol::testing::clear_extra_trust_anchors();
    }
    // Blocks the test's thread until the coroutine is done. Use start_sync where the test has to
    // act during the run.
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }
    // A given host replaces the one from the live test configuration. Adding the account stores it
    // without a login: a wrong password or an unreachable host is accepted here and shows up
    // later.
    std::int64_t add_account_for(const std::string& user, const std::string& password,
                                 std::optional<std::string> host = std::nullopt) {
        auto cfg = testing::live_account_config(user);
        if (host)
            cfg.imap_host = *host;
        auto id = run(add_account(core_, cfg, password));
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : 0;
    }
    // Spawns the run and returns at once. The future carries the same result that run would give.
    std::future<ApiResult<sync::SyncReport>> start_sync(std::int64_t id, SyncSink sink) {
        return core_->runtime().spawn(run_account_sync(core_, id, std::move(sink)));
    }
    // Holds the database lock until it returns, so it must not be called while the caller holds
    // that lock. A failed query is recorded and answered with -1, which no count can equal.
    std::int64_t sql_int(const std::string& sql) {
        auto db = sync::lock_db(*core_->db());
        EXPECT_TRUE(db);
        auto value = (*db)->query_int(sql);
        EXPECT_TRUE(value) << sql;
        return value ? *value : -1;
    }
    void sql(const std::string& text) {
        auto db = sync::lock_db(*core_->db());
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->exec(text)) << text;
    }

    fs::path dir_;
    std::shared_ptr<AppCore> core_;
};

TEST_F(SyncDriverLive, StoresNewMailThenFindsNothingNew) {
    auto lease = orvan::testing::lease_imap_user();
    for (int i = 1; i <= 3; ++i)
        orvan::testing::seed_message(lease.user(), "INBOX", message(i));
    const auto id = add_account_for(lease.user(), lease.password());

    Collected events;
    auto report = run(run_account_sync(core_, id, events.sink()));
    ASSERT_TRUE(report) << report.error().text();
    // The first number is the count of newly pulled messages, here the three seeded ones.
    EXPECT_EQ(*report, (sync::SyncReport{3, 0, 0}));
    auto kinds = events.kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "Started");
    EXPECT_EQ(kinds.back(), "Completed");
    EXPECT_EQ(count_of(kinds, "MessageFetched"), 3u);
    for (const auto& p : events.payloads())
        EXPECT_EQ(p.account_id, id);
    // A finished run has to leave no trace in either record of running syncs, and a cancel request
    // must find nothing to cancel.
    EXPECT_FALSE(core_->running_syncs().contains(id));
    EXPECT_FALSE(core_->sync_runs().running(id));
    EXPECT_FALSE(core_->request_sync_cancel(id));

    // A fresh collector, so the counts belong to the second run alone. Nothing changed on the
    // server, so no message is announced again and the table still holds three rows.
    Collected again;
    auto second = run(run_account_sync(core_, id, again.sink()));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, (sync::SyncReport{0, 0, 0}));
    EXPECT_EQ(count_of(again.kinds(), "MessageFetched"), 0u);
    EXPECT_EQ(sql_int("SELECT count(*) FROM message WHERE account_id = " + std::to_string(id)), 3);
}

// Dovecot lists INBOX with \HasNoChildren alone. After the first fetch of a
// new account the folder pane's data holds one inbox, the server's INBOX
// with the messages, and reopening the store adds no other.
TEST_F(SyncDriverLive, TheFirstFetchGivesThePaneTheServersInbox) {
    auto lease = orvan::testing::lease_imap_user();
    for (int i = 1; i <= 3; ++i)
        orvan::testing::seed_message(lease.user(), "INBOX", message(i));
    const auto id = add_account_for(lease.user(), lease.password());
    Collected events;
    auto report = run(run_account_sync(core_, id, events.sink()));
    ASSERT_TRUE(report) << report.error().text();

    // Picks the inbox records from the same JSON the folder list is turned into. If listing fails,
    // the failure is recorded and an empty list is walked.
    auto inboxes = [&] {
        std::vector<Json> out;
        auto folders = run(list_folders(*core_, id));
        EXPECT_TRUE(folders) << folders.error().text();
        for (const FolderDto& f : folders.value_or(std::vector<FolderDto>{}))
            if (Json record = to_json(f); record["specialUse"] == "inbox")
                out.push_back(std::move(record));
        return out;
    };
    auto listed = inboxes();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["remoteName"], "INBOX");
    EXPECT_EQ(listed[0]["displayName"], "收件箱");
    EXPECT_EQ(listed[0]["isSynced"], true);
    // Kept so that the check at the end can tell the same folder from a replacement that merely
    // looks alike.
    const auto inbox = listed[0]["id"].get<std::int64_t>();
    auto unread = run(folder_unread_counts(*core_, id));
    ASSERT_TRUE(unread) << unread.error().text();
    // The three seeded messages have not been read, and INBOX is the only folder in the answer.
    EXPECT_EQ(*unread, "[{\"folderId\":" + std::to_string(inbox) + ",\"unread\":3}]");

    {
        // The inner scope gives the database lock back before inboxes() needs the database again.
        // The 0 means that no default folder was added.
        auto db = sync::lock_db(*core_->db());
        ASSERT_TRUE(db);
        EXPECT_EQ(store::ensure_default_folders(**db).value(), 0);
    }
    listed = inboxes();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], inbox);
}

TEST_F(SyncDriverLive, RefusalsStartNothingAndSendNoEvent) {
    const auto good = add_account_for(test_env("IMAP_USER"), test_env("IMAP_PASSWORD"));
    const auto no_host = add_account_for(test_env("IMAP_USER"), test_env("IMAP_PASSWORD"));
    // The host is cleared by SQL after the account was added, which leaves a stored account that
    // lacks it.
    sql("UPDATE account SET imap_host = NULL WHERE id = " + std::to_string(no_host));
    const auto wrong = add_account_for(test_env("IMAP_USER"), "not-the-password");
    (void)good;

    struct Case {
        std::int64_t id;
        ApiError::Kind kind;
        std::string text; // empty: only the kind is checked
    };
    // The three cases stop at different points: no such account, settings that cannot be
    // completed, and a login the server refuses. The wording of the last one depends on the
    // server, so its text is left empty.
    const std::vector<Case> cases = {
        {987654, ApiError::Kind::NotFound, "目标不存在: 账户 987654"},
        {no_host, ApiError::Kind::Config, "配置缺失或非法: 账户缺 imap_host"},
        {wrong, ApiError::Kind::Protocol, ""},
    };
    for (const auto& c : cases) {
        Collected events;
        auto report = run(run_account_sync(core_, c.id, events.sink()));
        ASSERT_FALSE(report) << c.id;
        EXPECT_EQ(report.error().kind(), c.kind) << report.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(report.error().text(), c.text);
        }
        // A failed login comes before "Started": the pages see nothing.
        EXPECT_TRUE(events.kinds().empty()) << c.id;
        EXPECT_FALSE(core_->running_syncs().contains(c.id));
        EXPECT_FALSE(core_->sync_runs().running(c.id));
    }
}

// The engine waits right after "Started" while the test holds the
// database: the cancel request lands before the first folder.
TEST_F(SyncDriverLive, CancelBeforeTheFirstFolderSucceedsWithNothingStored) {
    auto lease = orvan::testing::lease_imap_user();
    orvan::testing::seed_message(lease.user(), "INBOX", message(1));
    const auto id = add_account_for(lease.user(), lease.password());

    auto hold = testing::HoldDatabaseAtSecret::install(*core_);
    // Armed before the run starts, so that the run meets the held database and cannot get past
    // "Started" on its own.
    hold->arm();
    Collected events;
    auto running = start_sync(id, events.sink());
    // Waiting for "Started" makes sure the run is registered, so the cancel request finds it and
    // answers true. The database is released only after the request, so the flag is already set
    // when the run goes on.
    ASSERT_TRUE(events.wait_for("Started"));
    EXPECT_TRUE(core_->request_sync_cancel(id));
    hold->release();
    auto report = running.get();
    ASSERT_TRUE(report) << report.error().text();
    // A cancelled run counts as a success with an empty report. "Cancelled" takes the place of
    // "Completed" as the last event.
    EXPECT_EQ(*report, (sync::SyncReport{0, 0, 0}));
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"Started", "Cancelled"}));
    EXPECT_EQ(sql_int("SELECT count(*) FROM message WHERE account_id = " + std::to_string(id)), 0);
    EXPECT_FALSE(core_->request_sync_cancel(id));
}

TEST_F(SyncDriverLive, ASecondRunOfTheAccountJoinsTheFirst) {
    auto lease = orvan::testing::lease_imap_user();
    for (int i = 1; i <= 4; ++i)
        orvan::testing::seed_message(lease.user(), "INBOX", message(i));
    const auto id = add_account_for(lease.user(), lease.password());

    auto hold = testing::HoldDatabaseAtSecret::install(*core_);
    hold->arm();
    Collected first_events;
    Collected second_events;
    auto first = start_sync(id, first_events.sink());
    ASSERT_TRUE(first_events.wait_for("Started"));
    // Started only after the first run has sent "Started", so it is certain which of the two does
    // the work.
    auto second = start_sync(id, second_events.sink());
    // The second one is waiting on the first, which waits on the test.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(core_->sync_runs().running(id));
    // The release has to come before get(), since both runs are waiting on the held database.
    hold->release();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*a, (sync::SyncReport{4, 0, 0}));
    // The second caller gets the first run's report, 4 new messages, although its own sink hears
    // nothing. The row count of 4 shows the mail was stored once.
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(count_of(first_events.kinds(), "Started"), 1u);
    EXPECT_TRUE(second_events.kinds().empty());
    EXPECT_EQ(sql_int("SELECT count(*) FROM message WHERE account_id = " + std::to_string(id)), 4);
    EXPECT_FALSE(core_->sync_runs().running(id));
}

// A store failure after two new messages: the two stay, their events were
// sent, the rules ran on them, the run fails; the next run stores the rest,
// announces only those and runs the rules only on those: a message the user
// marked unread meanwhile stays unread.
TEST_F(SyncDriverLive, ARunFailingPartWayKeepsWhatItStoredAndTheNextRunGoesOn) {
    auto lease = orvan::testing::lease_imap_user();
    for (int i = 1; i <= 5; ++i)
        orvan::testing::seed_message(lease.user(), "INBOX", message(i));
    const auto id = add_account_for(lease.user(), lease.password());
    RuleInputDto rule;
    rule.account_id = id;
    rule.name = "read";
    rule.trigger = "incoming";
    // Matches each seeded subject, "Driver 1" to "Driver 5", so the read flag shows exactly which
    // messages the rules ran on.
    rule.conditions.push_back({"subject", "contains", std::string("Driver")});
    rule.actions.push_back({"mark_read", std::nullopt});
    auto created = run(create_rule(*core_, rule));
    ASSERT_TRUE(created) << created.error().text();
    // Begins with a blank and the FROM, so it can be appended to a SELECT list, also inside a
    // subquery.
    const std::string of_account = " FROM message WHERE account_id = " + std::to_string(id);
    // The first two inserts see 0 and 1 rows and pass; the third sees 2 and is aborted. A TEMP
    // trigger belongs to one SQLite connection, so it works because the sync writes through the
    // connection that sql() uses.
    sql("CREATE TEMP TRIGGER fail_third BEFORE INSERT ON message "
        "WHEN (SELECT count(*) FROM message) >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

    Collected events;
    auto failed = run(run_account_sync(core_, id, events.sink()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ApiError::Kind::Store) << failed.error().text();
    EXPECT_NE(failed.error().text().find("disk is full"), std::string::npos);
    // The details of the announced messages are kept for comparison with the next run, which must
    // not announce them again.
    std::vector<std::string> announced;
    for (const auto& p : events.payloads())
        if (p.kind == "MessageFetched")
            announced.push_back(p.detail);
    EXPECT_EQ(announced.size(), 2u);
    EXPECT_EQ(sql_int("SELECT count(*) FROM message WHERE account_id = " + std::to_string(id)), 2);
    EXPECT_FALSE(core_->running_syncs().contains(id));
    // Bit 1 is the read flag that mark_read sets. Both stored messages have it, and one queued
    // flags operation for each waits to go to the server.
    EXPECT_EQ(sql_int("SELECT count(*)" + of_account + " AND (flags & 1) = 1"), 2);
    EXPECT_EQ(sql_int("SELECT count(*) FROM sync_op WHERE op_type = 'flags'"), 2);
    // Stands in for the user marking the oldest message unread. The row is changed directly, so no
    // operation is added to the queue and the count below stays exact.
    sql("UPDATE message SET flags = 0 WHERE id = (SELECT min(id)" + of_account + ")");

    sql("DROP TRIGGER fail_third");
    Collected resumed;
    auto report = run(run_account_sync(core_, id, resumed.sink()));
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 3u);
    for (const auto& p : resumed.payloads()) {
        if (p.kind == "MessageFetched") {
            EXPECT_EQ(std::count(announced.begin(), announced.end(), p.detail), 0) << p.detail;
        }
    }
    EXPECT_EQ(sql_int("SELECT count(*) FROM message WHERE account_id = " + std::to_string(id)), 5);
    // One of the first two still has the flag, and the three new messages got it from the rule: 1
    // + 3 = 4. A rule run over all the mail would give 5.
    EXPECT_EQ(sql_int("SELECT count(*)" + of_account + " AND (flags & 1) = 1"), 4);
    EXPECT_EQ(sql_int("SELECT flags FROM message WHERE id = (SELECT min(id)" + of_account + ")"),
              0);
    // Two rows from the first run and three from the second. Running the rules again on the
    // earlier messages could push this beyond 5.
    EXPECT_EQ(sql_int("SELECT count(*) FROM sync_op WHERE op_type = 'flags'"), 5);
}

// With the system proxy, the connection settings go around it for the
// hosts the system's bypass list names and for loopback. Nothing connects.
TEST_F(SyncDriverLive, SettingsTakeTheSystemBypassListPerHost) {
    // Both spellings of each variable are cleared, so the settings of the machine running the test
    // cannot decide the outcome.
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                           "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    // Remembers an unset variable as nullopt, apart from one set to an empty text, so that both
    // can be restored as they were.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : names) {
        const char* v = std::getenv(name);
        saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(name);
    }
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    auto set = run(proxy_config_set(core_, {"system", "", "", 0, std::nullopt, std::nullopt}));
    ASSERT_TRUE(set) << set.error().text();

    // Each account differs in its host alone. The hosts need not exist, since only the settings
    // are computed.
    const auto far = add_account_for("u", "p", std::string("imap.example.org"));
    const auto near = add_account_for("u", "p", std::string("imap.near.example.com"));
    const auto loopback = add_account_for("u", "p", std::string("127.0.0.1"));
    // Reads the settings anew on each call, so a change to the environment between two calls can
    // show.
    auto proxied = [&](std::int64_t id) {
        auto settings = run(imap_settings_for_account(*core_, id));
        EXPECT_TRUE(settings) << settings.error().text();
        return settings && settings->proxy ? protocol::describe_proxy(*settings->proxy)
                                           : std::string("direct");
    };
    EXPECT_EQ(proxied(far), "http 127.0.0.1:9");
    EXPECT_EQ(proxied(near), "http 127.0.0.1:9");
    // Loopback goes direct although no bypass list is set at this point.
    EXPECT_EQ(proxied(loopback), "direct");
    ::setenv("no_proxy", ".example.com", 1);
    // The proxy setting was not stored again after no_proxy changed, yet the new list is in force.
    // ".example.com" covers imap.near.example.com by its ending but not imap.example.org.
    EXPECT_EQ(proxied(far), "http 127.0.0.1:9");
    EXPECT_EQ(proxied(near), "direct");

    // The environment belongs to the whole process, so later tests would see what is left here.
    // Variables that were unset before are removed, not set to an empty text.
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

} // namespace
} // namespace orvan::api
