// A sync killed part-way through a folder resumes where it stopped: the
// process is killed for real (SIGKILL, no clean-up), and the next run must
// fetch only what the killed one had not stored.

#include "common/async_runtime.hpp"
#include "protocol/tls.hpp"
#include "store/accounts.hpp"
#include "store/open.hpp"
#include "sync/full_sync.hpp"
#include "tests/support/spawn_self.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace orvan::sync {
namespace {

using orvan::testing::test_env;

constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// What the parent hands the child: "<db path>\n<user>\n<password>\n<account id>".
constexpr const char* kChildEnv = "ORVAN_SYNC_KILL_CHILD";
constexpr std::uint32_t kSlice = 10;
constexpr int kMessages = 25;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string html_message(int n) {
    const std::string id = std::to_string(n);
    return "From: news@example.com\r\nTo: bob@example.com\r\nSubject: issue " + id +
           "\r\nMessage-ID: <issue" + id +
           "@example.com>\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Issue <b>" + id +
           "</b></p>\r\n";
}

ImapAccountConfig settings_for(const std::string& user, const std::string& password) {
    ImapAccountConfig s;
    s.host = test_env("IMAP_HOST");
    s.port = orvan::testing::test_env_port("IMAPS_PORT");
    s.security = protocol::Security::Tls;
    s.user = user;
    s.secret = SecretBytes::from_text(password);
    return s;
}

// The engine over its own session with slices of kSlice, at most two of them
// in one transaction; `on_prepare` runs as the HTML body of each message is
// written.
SyncResult<SyncReport> run_engine(AsyncRuntime& runtime, const DatabaseHandle& db,
                                  std::int64_t account_id, const std::string& user,
                                  const std::string& password, std::function<void()> on_prepare) {
    auto run = [&]() -> asio::awaitable<SyncResult<SyncReport>> {
        ImapAccountConfig s = settings_for(user, password);
        protocol::ImapSession session(
            protocol::ImapConfig{s.host, s.port, s.security, std::nullopt, std::nullopt});
        auto connected = co_await session.connect();
        if (!connected)
            co_return std::unexpected(SyncError(std::move(connected).error()));
        auto logged_in = co_await session.login(user, password);
        if (!logged_in)
            co_return std::unexpected(SyncError(std::move(logged_in).error()));
        SyncContext ctx;
        ctx.account_id = account_id;
        ctx.session = &session;
        ctx.db = db;
        ctx.events = std::make_shared<SyncEventChannel>();
        ctx.cancel = new_cancel_flag();
        ctx.fetch_slice = kSlice;
        ctx.commit_messages = 2 * kSlice;
        ctx.write_blob = [on_prepare](std::int64_t, ByteView) -> store::StoreResult<std::string> {
            on_prepare();
            return std::string("blob");
        };
        auto report = co_await run_sync_engine(ctx);
        session.disconnect();
        co_return report;
    };
    return runtime.block_on(run());
}

// The child: syncs and kills itself with SIGKILL as the first message of the
// third slice is inserted, that is before the third slice is committed, and
// before the second is when it waited for the store while the first was
// stored. Skipped unless the parent started it.
TEST(SyncKillChild, SyncsUntilKilled) {
    const char* handed = std::getenv(kChildEnv);
    if (!handed)
        GTEST_SKIP() << "run by SyncResume.KilledSyncResumesWithWhatIsMissing";
    std::istringstream in(handed);
    std::string db_path, user, password, account;
    std::getline(in, db_path);
    std::getline(in, user);
    std::getline(in, password);
    std::getline(in, account);
    ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
    auto opened = store::open_database(db_path, kKeyHex);
    ASSERT_TRUE(opened) << opened.error().text();
    static int inserted = 0;
    sqlite3_update_hook((*opened)->handle(),
                        [](void*, int op, const char*, const char* table, sqlite3_int64) {
                            if (op == SQLITE_INSERT && std::string_view(table) == "message" &&
                                ++inserted == 2 * kSlice + 1)
                                ::kill(::getpid(), SIGKILL);
                        },
                        nullptr);
    auto db = make_database_handle(std::move(*opened));
    AsyncRuntime runtime(2, 2);
    auto report = run_engine(runtime, db, std::stoll(account), user, password, [] {});
    FAIL() << "the sync ended without being killed: " << (report ? "ok" : report.error().text());
}

TEST(SyncResume, KilledSyncResumesWithWhatIsMissing) {
    auto lease = orvan::testing::lease_imap_user();
    ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
    for (int n = 1; n <= kMessages; ++n)
        orvan::testing::seed_message(lease.user(), "INBOX", html_message(n));

    char tmpl[] = "/tmp/orvan-sync-resume-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string db_path = dir + "/orvan.db";
    std::int64_t account_id = 0;
    {
        auto opened = store::open_database(db_path, kKeyHex);
        ASSERT_TRUE(opened) << opened.error().text();
        store::NewAccount account;
        account.uuid = "acct-" + lease.user();
        account.email = lease.user() + "@example.com";
        account.cred_ref = account.uuid;
        auto id = store::insert_account(**opened, account);
        ASSERT_TRUE(id) << id.error().text();
        account_id = *id;
    }

    // The same test program, running only the child test.
    const std::string handed =
        db_path + "\n" + lease.user() + "\n" + lease.password() + "\n" + std::to_string(account_id);
    const pid_t child =
        orvan::testing::spawn_self("SyncKillChild.SyncsUntilKilled", kChildEnv, handed);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    // The database reopens whole, holding the committed slices (the first
    // two, or the first alone) and the folder's mark just after them.
    auto reopened = store::open_database(db_path, kKeyHex);
    ASSERT_TRUE(reopened) << reopened.error().text();
    auto integrity = (*reopened)->query_optional("PRAGMA integrity_check",
                                                 [](store::Statement& s) { return s.text(0); });
    ASSERT_TRUE(integrity && *integrity);
    EXPECT_EQ(**integrity, "ok");
    const std::string inbox =
        "(SELECT id FROM folder WHERE remote_name = 'INBOX' AND account_id = " +
        std::to_string(account_id) + ")";
    const std::int64_t kept =
        *(*reopened)->query_int("SELECT count(*) FROM message WHERE folder_id = " + inbox);
    EXPECT_TRUE(kept == kSlice || kept == 2 * kSlice) << kept;
    EXPECT_EQ(*(*reopened)->query_int("SELECT last_uid FROM folder WHERE id = " + inbox), kept);
    auto db = make_database_handle(std::move(*reopened));

    // The second run fetches the rest and nothing it already has.
    AsyncRuntime runtime(2, 2);
    int prepared = 0;
    auto report =
        run_engine(runtime, db, account_id, lease.user(), lease.password(), [&] { ++prepared; });
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{static_cast<std::uint64_t>(kMessages - kept), 0, 0}));
    EXPECT_EQ(prepared, kMessages - kept);
    {
        auto locked = lock_db(*db);
        ASSERT_TRUE(locked);
        EXPECT_EQ(*(*locked)->query_int("SELECT count(*) FROM message WHERE folder_id = " + inbox),
                  kMessages);
        EXPECT_EQ(*(*locked)->query_int(
                      "SELECT count(DISTINCT uid) FROM message WHERE folder_id = " + inbox),
                  kMessages);
        EXPECT_EQ(*(*locked)->query_int("SELECT last_uid FROM folder WHERE id = " + inbox),
                  kMessages);
    }
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
} // namespace orvan::sync
