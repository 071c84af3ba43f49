#pragma once

// An in-memory application core with one account, its inbox and a second
// folder, and short ways to run statements and store messages through the
// core's own database steps. Shared by the tests of the mailbox commands.

#include "api/core.hpp"
#include "api/open.hpp"
#include "store/threading.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace orvan::api::test {

class TempDir {
public:
    TempDir() {
        auto templ = (std::filesystem::temp_directory_path() / "orvan-core-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_ephemeral_core(dir.path());
        ASSERT_TRUE(opened) << opened.error().text();
        core = std::move(*opened);
        account = sql_insert("INSERT INTO account(uuid, provider, auth_type, email, cred_ref) "
                             "VALUES ('acct-1', 'imap', 'password', 'a@example.com', 'cred:1')");
        inbox = add_folder("INBOX");
        other = add_folder("Archive");
    }

    template <class T> T await(asio::awaitable<T> task) {
        return core->runtime().block_on(std::move(task));
    }

    // Runs `work(store::Database&)` as a database step; a failure fails the test.
    template <class F> auto with_db(F work) {
        auto result = await(run_db_step(*core, std::move(work)));
        EXPECT_TRUE(result) << result.error().text();
        return result;
    }

    // Runs one statement and answers the last inserted row id.
    std::int64_t sql_insert(std::string sql) {
        auto id = with_db([sql](store::Database& db) -> store::StoreResult<std::int64_t> {
            auto done = db.execute(sql);
            if (!done)
                return std::unexpected(done.error());
            return db.last_insert_rowid();
        });
        return id.value_or(-1);
    }

    std::int64_t scalar(std::string sql) {
        return with_db([sql](store::Database& db) -> store::StoreResult<std::int64_t> {
                   auto v = db.query_int(sql);
                   if (!v)
                       return std::unexpected(v.error());
                   return *v;
               })
            .value_or(-999);
    }

    // The first column of the first row as text; "<none>" without a row.
    std::string text(std::string sql) {
        return with_db([sql](store::Database& db) -> store::StoreResult<std::string> {
                   auto v = db.query_optional(sql, [](store::Statement& s) { return s.text(0); });
                   if (!v)
                       return std::unexpected(v.error());
                   return v->value_or("<none>");
               })
            .value_or("<error>");
    }

    std::int64_t add_folder(const std::string& name) {
        return sql_insert("INSERT INTO folder(account_id, remote_name, display_name) VALUES (" +
                          std::to_string(account) + ", '" + name + "', '" + name + "')");
    }

    // A fully fetched message of the account under UIDVALIDITY 7.
    store::NewMessage message(std::int64_t folder, std::int64_t uid, std::int64_t received_at) {
        store::NewMessage m;
        m.uuid = "uuid-" + std::to_string(folder) + "-" + std::to_string(uid);
        m.account_id = account;
        m.folder_id = folder;
        m.uid = uid;
        m.uidvalidity = 7;
        m.message_id = "<m" + std::to_string(uid) + "@x>";
        m.subject = "Subject " + std::to_string(uid);
        m.from_text = "Alice <alice@example.com>";
        m.recipients = "bob@example.com";
        m.body_text = "body " + std::to_string(uid);
        m.received_at = received_at;
        m.body_complete = true;
        return m;
    }

    // Stores the message and answers its row id.
    std::int64_t insert(store::NewMessage m) {
        return with_db([m](store::Database& db) -> store::StoreResult<std::int64_t> {
                   auto r = store::upsert_message(db, m);
                   if (!r)
                       return std::unexpected(r.error());
                   return r->id;
               })
            .value_or(-1);
    }

    std::int64_t sync_op_count() { return scalar("SELECT COUNT(*) FROM sync_op"); }

    TempDir dir;
    std::shared_ptr<AppCore> core;
    std::int64_t account = 0, inbox = 0, other = 0;
};

} // namespace orvan::api::test
