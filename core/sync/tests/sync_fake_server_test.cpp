// Full synchronisations against a scripted server: answers no real server
// gives, which the engine must not store anything under.

#include "common/async_runtime.hpp"
#include "core/protocol/tests/fake_server.hpp"
#include "store/accounts.hpp"
#include "store/open.hpp"
#include "sync/full_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace orvan::sync {
namespace {

using orvan::testing::expect;
using orvan::testing::FakeServer;
using orvan::testing::send;

// Runs the sync engine end to end over a loopback connection and judges it from both sides: the
// commands the server recorded and the rows left in the store. Every test starts with a new
// encrypted database in its own temporary directory, holding one account. The fixture's sync call
// blocks until the run ends, so the queries that follow see its final state.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class SyncFakeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to
        // a literal.
        char tmpl[] = "/tmp/orvan-sync-fake-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto opened = store::open_database(dir_ + "/orvan.db", kKeyHex);
        ASSERT_TRUE(opened) << opened.error().text();
        store::NewAccount account;
        account.uuid = "acct-fake";
        account.email = "me@example.com";
        account.cred_ref = account.uuid;
        auto id = store::insert_account(**opened, account);
        ASSERT_TRUE(id) << id.error().text();
        account_id_ = *id;
        // Moves the database out of the opened result, so the account has to be inserted before
        // this.
        db_ = make_database_handle(std::move(*opened));
    }
    void TearDown() override {
        // Drop the fixture's handle before deleting the files beneath it.
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    SyncResult<SyncReport> sync(std::uint16_t port) {
        ImapAccountConfig s;
        s.host = "127.0.0.1";
        s.port = port;
        s.security = protocol::Security::None;
        s.user = "me";
        s.secret = SecretBytes::from_text("pw");
        auto channel = std::make_shared<SyncEventChannel>();
        return runtime_.block_on(
            full_sync(std::move(s), db_, channel, nullptr, new_cancel_flag(), account_id_));
    }

    // A failed query yields -1, which no COUNT can equal.
    std::int64_t scalar(const std::string& sql) {
        auto db = lock_db(*db_);
        EXPECT_TRUE(db);
        auto v = (*db)->query_int(sql);
        EXPECT_TRUE(v) << sql;
        return v.value_or(-1);
    }

    AsyncRuntime runtime_{2, 1};
    std::string dir_;
    std::int64_t account_id_ = 0;
    DatabaseHandle db_;
};

// A SELECT that gives no UIDVALIDITY, or 0, leaves the folder untouched: no
// message is fetched or stored under UIDVALIDITY 0.
TEST_F(SyncFakeServerTest, SelectWithoutValidUidvalidityStoresNothing) {
    // Both rounds share one database, so the second also starts from whatever the first left.
    for (std::string validity : {std::string(), std::string("* OK [UIDVALIDITY 0] x\r\n")}) {
        // The replies carry fixed tags, so the script relies on the client sending exactly one
        // command before each reply, with LIST third and SELECT fourth. EXISTS 2 and UIDNEXT 3
        // promise mail, so an engine that ignored the missing value would have something to fetch.
        // The literal length {6} counts "X: y" plus CRLF.
        FakeServer server({send("* OK ready\r\n"), expect(),
                           send("* CAPABILITY IMAP4rev1\r\nA0001 OK\r\n"), expect(),
                           send("A0002 OK logged in\r\n"), expect(),
                           send("* LIST () \"/\" INBOX\r\nA0003 OK\r\n"), expect(),
                           send("* 2 EXISTS\r\n* OK [UIDNEXT 3] x\r\n" + validity +
                                "A0004 OK [READ-WRITE] done\r\n"),
                           // Whatever the client asks next is recorded.
                           expect(),
                           send("* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"1-Jan-2020 "
                                "00:00:00 +0000\" BODY[HEADER] {6}\r\nX: y\r\n)\r\n"
                                "A0005 OK\r\n")});
        auto result = sync(server.port());
        EXPECT_TRUE(result) << validity;
        auto sent = server.transcript();
        // Guards the index below: the SELECT is the fourth command, sent[3].
        ASSERT_GE(sent.size(), 4u) << validity;
        EXPECT_EQ(sent[3], "A0004 SELECT \"INBOX\"\r\n");
        for (const auto& line : sent)
            EXPECT_EQ(line.find("FETCH"), std::string::npos) << line;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM message"), 0) << validity;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM folder WHERE uidvalidity <> 0 OR last_uid <> 0"), 0);
    }
}

} // namespace
} // namespace orvan::sync
