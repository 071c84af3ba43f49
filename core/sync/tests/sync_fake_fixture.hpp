#pragma once

// The engine against a scripted server (core/protocol/tests/fake_server.py):
// the answers a server gives, a store to check what was kept, and one run of
// the engine (or of the whole account sync, with its second connection).

#include "common/async_runtime.hpp"
#include "store/accounts.hpp"
#include "store/open.hpp"
#include "sync/full_sync.hpp"

#include "../../protocol/tests/fake_server.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvan::sync::testing {

using orvan::testing::FakeServer;
using orvan::testing::Rule;
using orvan::testing::send;
using orvan::testing::serve;

inline constexpr const char* kKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

inline std::string literal(const std::string& bytes) {
    return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

inline std::string header_of(int n) {
    return "From: alice@example.com\r\nSubject: s" + std::to_string(n) + "\r\nMessage-ID: <m" +
           std::to_string(n) + "@example.com>\r\n\r\n";
}
inline std::string text_of(int n) {
    return "body " + std::to_string(n) + "\r\n";
}
inline std::string envelope_of(int n) {
    return "(\"Tue, 1 Dec 2026 10:00:00 +0000\" \"s" + std::to_string(n) +
           "\" ((\"Alice\" NIL \"alice\" \"example.com\")) NIL NIL "
           "((NIL NIL \"bob\" \"example.com\")) NIL NIL NIL \"<m" +
           std::to_string(n) + "@example.com>\")";
}

// One FETCH line of the header request; ITEMS replaces the UID and ENVELOPE
// part when given.
inline std::string header_line(int seq, int uid, const std::string& envelope = {}) {
    std::string items = "UID " + std::to_string(uid) + " FLAGS (\\Seen) ENVELOPE " +
                        (envelope.empty() ? envelope_of(uid) : envelope);
    return "* " + std::to_string(seq) + " FETCH (" + items +
           " INTERNALDATE \"01-Dec-2026 10:00:00 +0000\" BODY[HEADER] " + literal(header_of(uid)) +
           ")\r\n";
}
inline std::string body_line(int seq, int uid) {
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[TEXT] " +
           literal(text_of(uid)) + ")\r\n";
}

inline std::string select_reply(int exists, int uidvalidity, int uidnext) {
    return "* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY " +
           std::to_string(uidvalidity) + "] ok\r\n* OK [UIDNEXT " + std::to_string(uidnext) +
           "] ok\r\n{tag} OK [READ-WRITE] selected\r\n";
}

inline const std::string kListInbox = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n{tag} OK listed\r\n";

// The answers of a server holding one folder, INBOX: SELECT, the header
// request answered by HEADERS, the bodies by BODIES; the size request and
// anything else the engine may ask of a folder are answered with nothing.
inline std::vector<Rule> inbox(const std::string& select, const std::string& headers,
                               const std::string& bodies) {
    return {
        {"LIST \"\" \"\\*\"", kListInbox},
        {"SELECT", select},
        {"UID FETCH .*ENVELOPE", headers + "{tag} OK fetched\r\n"},
        {"UID FETCH .*BODY\\.PEEK\\[TEXT\\]", bodies + "{tag} OK fetched\r\n"},
        {"UID FETCH", "{tag} OK fetched\r\n"},
    };
}

struct Row {
    std::int64_t uid = 0;
    std::int64_t uidvalidity = 0;
    bool orphaned = false;
    std::string body_text;
    std::string fetch_state;
};

class SyncFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvan-sync-fake-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto opened = store::open_database(dir_ + "/orvan.db", kKeyHex);
        ASSERT_TRUE(opened) << opened.error().text();
        store::NewAccount account;
        account.uuid = "acct-fake";
        account.email = "user@example.com";
        account.cred_ref = account.uuid;
        auto id = store::insert_account(**opened, account);
        ASSERT_TRUE(id) << id.error().text();
        account_id_ = *id;
        db_ = make_database_handle(std::move(*opened));
    }
    void TearDown() override {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // One engine run over a session to a server answering by RULES.
    SyncResult<SyncReport> sync(std::vector<Rule> rules) {
        rules.insert(rules.begin(), Rule{"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n{tag} OK\r\n"});
        FakeServer server({send("* OK ready\r\n"), serve(rules)});
        auto events = std::make_shared<SyncEventChannel>();
        auto run = [&]() -> asio::awaitable<SyncResult<SyncReport>> {
            asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
            co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                          asio::use_awaitable);
            protocol::ImapSession session;
            session.set_line_timeout(std::chrono::seconds(5));
            auto connected = co_await session.connect_stream(
                protocol::MailStream(std::move(socket)), protocol::Security::None, "127.0.0.1");
            if (!connected)
                co_return std::unexpected(SyncError(std::move(connected).error()));
            SyncContext ctx;
            ctx.account_id = account_id_;
            ctx.session = &session;
            ctx.db = db_;
            ctx.events = events;
            ctx.cancel = new_cancel_flag();
            auto report = co_await run_sync_engine(ctx);
            session.disconnect();
            co_return report;
        };
        auto result = runtime_.block_on(run());
        transcript_ = server.transcript();
        take_events(*events);
        return result;
    }

    // One whole account sync, as the program runs it: its own connection
    // and login, and a second connection beside it. The first connection
    // the server takes is answered by RULES (after a greeting; a LOGIN no
    // rule of them answers succeeds), every later one by LATER when given
    // (else the same).
    SyncResult<SyncReport> full_sync_run(std::vector<Rule> rules,
                                         std::optional<std::vector<orvan::testing::Step>> later,
                                         SyncSlicing slicing = {}) {
        rules.push_back(Rule{"LOGIN", "{tag} OK logged in\r\n"});
        rules.insert(rules.begin(), Rule{"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n{tag} OK\r\n"});
        const std::vector<orvan::testing::Step> first = {send("* OK ready\r\n"), serve(rules)};
        FakeServer server(first, later ? *later : first);
        ImapAccountConfig settings;
        settings.host = "127.0.0.1";
        settings.port = server.port();
        settings.security = protocol::Security::None;
        settings.user = "user";
        settings.secret = SecretBytes::from_text("secret");
        auto events = std::make_shared<SyncEventChannel>();
        auto result = runtime_.block_on(full_sync(std::move(settings), db_, events, {},
                                                  new_cancel_flag(), account_id_, {}, {}, slicing));
        transcript_ = server.transcript();
        take_events(*events);
        return result;
    }

    void take_events(SyncEventChannel& channel) {
        events_.clear();
        while (auto event = channel.try_receive())
            events_.push_back(std::move(*event));
    }

    // The UIDs stored (not orphaned) in the folder the server named so.
    std::vector<std::int64_t> uids_in(const std::string& remote_name) {
        auto db = lock_db(*db_);
        EXPECT_TRUE(db);
        if (!db)
            return {};
        auto list = (*db)->query_list(
            "SELECT m.uid FROM message m JOIN folder f ON f.id = m.folder_id "
            "WHERE f.remote_name = ? AND m.orphaned = 0 ORDER BY m.uid",
            [](store::Statement& st) -> store::DbResult<std::int64_t> {
                return st.int64(0).value_or(-1);
            },
            remote_name);
        EXPECT_TRUE(list) << list.error().text();
        return list.value_or(std::vector<std::int64_t>{});
    }

    // The last UID stored for the folder the server named so; -1 without a row.
    std::int64_t last_uid_of(const std::string& remote_name) {
        auto db = lock_db(*db_);
        EXPECT_TRUE(db);
        if (!db)
            return -1;
        return (*db)
            ->query_int("SELECT last_uid FROM folder WHERE remote_name = ?", remote_name)
            .value_or(-1);
    }

    std::vector<Row> rows() {
        auto db = lock_db(*db_);
        EXPECT_TRUE(db);
        if (!db)
            return {};
        auto list = (*db)->query_list(
            "SELECT uid, uidvalidity, orphaned, body_text, fetch_state FROM message ORDER BY uid, "
            "uidvalidity",
            [](store::Statement& s) -> store::DbResult<Row> {
                return Row{s.int64(0).value_or(-1), s.int64(1).value_or(-1),
                           s.int64(2).value_or(-1) != 0, s.text(3).value_or("?"),
                           s.text(4).value_or("?")};
            });
        EXPECT_TRUE(list) << list.error().text();
        return list.value_or(std::vector<Row>{});
    }

    std::vector<std::int64_t> live_uids() {
        std::vector<std::int64_t> out;
        for (const Row& r : rows())
            if (!r.orphaned)
                out.push_back(r.uid);
        return out;
    }

    // (UIDVALIDITY, last UID) stored for INBOX; (-1, -1) when it has no row.
    std::pair<std::int64_t, std::int64_t> inbox_state() {
        auto db = lock_db(*db_);
        EXPECT_TRUE(db);
        if (!db)
            return {-1, -1};
        auto v = (*db)->query_int("SELECT uidvalidity FROM folder WHERE remote_name = 'INBOX'");
        auto last = (*db)->query_int("SELECT last_uid FROM folder WHERE remote_name = 'INBOX'");
        return {v.value_or(-1), last.value_or(-1)};
    }

    AsyncRuntime runtime_{1, 1};
    std::string dir_;
    std::int64_t account_id_ = 0;
    DatabaseHandle db_;
    std::vector<std::string> transcript_;
    std::vector<SyncEvent> events_;
};

} // namespace orvan::sync::testing
