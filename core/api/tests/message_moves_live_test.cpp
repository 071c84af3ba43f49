// Moving, copying and flagging stored messages against the test Dovecot:
// the full server, one without MOVE, and one without MOVE and UIDPLUS. The
// store must end with one row per message the server keeps, each under the
// UID the server gave it.

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/message_moves.hpp"
#include "api/open.hpp"
#include "common/mailbox_name.hpp"
#include "protocol/tls.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "sync/full_sync.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;
using orvan::testing::doveadm;
using orvan::testing::seed_message;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The subject also forms the Message-ID and the body, so it must be a single plain word. Tests
// find their messages by subject, on the server and in the store.
std::string message(const std::string& subject) {
    return "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nbody of " + subject + "\r\n";
}

// Each test works with a leased mail user, an empty store and a core in a temporary directory.
// Checks compare two independent views: the store through SQL, and the server through doveadm,
// which bypasses the code under test.
class MovesLive : public ::testing::Test {
protected:
    void SetUp() override {
        // This must come before any connection, since the test server's certificate is checked
        // against the added CA.
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        auto templ = (fs::temp_directory_path() / "orvan-moves-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        auto opened = open_ephemeral_core(dir_);
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
    }
    void TearDown() override {
        // The core goes first, so that nothing uses the store while its directory is deleted.
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        // The added anchor outlives the fixture object unless cleared, and would then still hold
        // for later tests.
        protocol::testing::clear_extra_trust_anchors();
    }
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }
    // Both arguments are names of test environment settings, not a host and a port. They choose
    // which of the servers the account talks to, always as the same leased user.
    std::int64_t add_account_on(const std::string& host_key, const std::string& port_key) {
        AccountConfigDto cfg;
        cfg.provider = "imap";
        cfg.auth_type = "password";
        cfg.email = lease_.user();
        cfg.imap_host = test_env(host_key);
        cfg.imap_port = test_env_port(port_key);
        cfg.imap_security = "tls";
        cfg.smtp_host = test_env("IMAP_HOST");
        cfg.smtp_port = 465; // not contacted here
        cfg.smtp_security = "tls";
        cfg.sync_window_days = 30;
        auto id = run(add_account(core_, cfg, lease_.password()));
        EXPECT_TRUE(id) << id.error().text();
        // On failure the test goes on with 0 as the account, after the error has been recorded.
        return id ? *id : 0;
    }
    // Runs one full sync to its end and returns its report. Settings are fetched anew each time,
    // because full_sync takes them over by move.
    sync::SyncReport sync(std::int64_t account) {
        auto settings = run(imap_settings_for_account(*core_, account));
        EXPECT_TRUE(settings) << settings.error().text();
        if (!settings)
            return {};
        auto report = run(sync::full_sync(std::move(*settings), core_->db(),
                                          std::make_shared<sync::SyncEventChannel>(), {},
                                          sync::new_cancel_flag(), account));
        EXPECT_TRUE(report) << report.error().text();
        // After a failed sync the report is a default one. The failure is already recorded, so
        // zero counts in it do not hide it.
        return report.value_or(sync::SyncReport{});
    }
    std::int64_t scalar(const std::string& sql) {
        // The database lock is held until this function returns. Do not call it, or the helpers
        // built on it, while holding a lock from lock_db.
        auto db = sync::lock_db(*core_->db());
        EXPECT_TRUE(db);
        auto value = (*db)->query_int(sql);
        EXPECT_TRUE(value) << sql;
        // A failed query gives -1, which the ASSERT_GT checks against 0 also catch.
        return value.value_or(-1);
    }
    // The name is matched as stored, in the encoded form, so a non-ASCII mailbox must go through
    // encode_mailbox_name first.
    std::int64_t folder(std::int64_t account, const std::string& remote) {
        return scalar("SELECT id FROM folder WHERE account_id = " + std::to_string(account) +
                      " AND remote_name = '" + remote + "'");
    }
    // Rows marked as orphaned are left out, and the folder is part of the condition because a copy
    // has the same subject as its source.
    std::int64_t live_row(std::int64_t account, const std::string& subject,
                          std::int64_t folder_id) {
        return scalar("SELECT id FROM message WHERE orphaned = 0 AND account_id = " +
                      std::to_string(account) + " AND subject = '" + subject +
                      "' AND folder_id = " + std::to_string(folder_id));
    }
    std::int64_t live_count(std::int64_t account, const std::string& subject) {
        return scalar("SELECT count(*) FROM message WHERE orphaned = 0 AND account_id = " +
                      std::to_string(account) + " AND subject = '" + subject + "'");
    }
    // UID to flags of every message of MAILBOX (UTF-8 name) with that subject.
    std::map<std::uint32_t, std::string> on_server(const std::string& mailbox,
                                                   const std::string& subject) {
        // The header search matches parts of a subject, so test subjects must not contain one
        // another. The flow format prints each message as one line of key=value pairs.
        auto r = doveadm({"-f", "flow", "fetch", "-u", lease_.user(), "uid flags", "mailbox",
                          mailbox, "header", "Subject", subject});
        EXPECT_EQ(r.exit_status, 0) << r.output;
        std::map<std::uint32_t, std::string> out;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            auto uid_at = line.find("uid=");
            auto flags_at = line.find("flags=");
            // The offsets skip "uid=" and "flags=". The line "uid=7 flags=\Seen $Label1" becomes
            // key 7 with the value "\Seen $Label1", as stoul stops at the space.
            if (uid_at != std::string::npos && flags_at != std::string::npos)
                out[std::stoul(line.substr(uid_at + 4))] = line.substr(flags_at + 6);
        }
        return out;
    }
    // Compares the UID and the UIDVALIDITY of a row with the server, since a UID identifies a
    // message only together with that value of its mailbox.
    void expect_row_at(std::int64_t row, const std::string& mailbox, std::uint32_t uid) {
        EXPECT_EQ(scalar("SELECT uid FROM message WHERE id = " + std::to_string(row)), uid);
        auto status = doveadm(
            {"-f", "flow", "mailbox", "status", "-u", lease_.user(), "uidvalidity", mailbox});
        auto at = status.output.find("uidvalidity=");
        ASSERT_NE(at, std::string::npos) << status.output;
        EXPECT_EQ(scalar("SELECT uidvalidity FROM message WHERE id = " + std::to_string(row)),
                  std::stoll(status.output.substr(at + 12)));
    }

    // Declared first and so destroyed last: the user stays leased until the core and the directory
    // path are gone.
    orvan::testing::ImapUserLease lease_ = orvan::testing::lease_imap_user();
    fs::path dir_;
    std::shared_ptr<AppCore> core_;
};

// Moves and copies into synchronised folders, a non-ASCII one among them,
// with each server's capabilities: the rows take the server's UIDs, another
// message marked \Deleted in the source survives, and the next sync stores
// nothing a second time.
TEST_F(MovesLive, ServerMovesAndCopiesTakeTheServersUids) {
    // One row per server. The subject tells the cases apart, because all three messages wait in
    // the same INBOX.
    struct Case {
        std::string host_key, port_key, subject;
        bool original_left_deleted; // neither MOVE nor UIDPLUS
    };
    const std::vector<Case> cases{
        {"IMAP_HOST", "IMAPS_PORT", "full", false},
        {"IMAP_NOMOVE_HOST", "IMAPS_NOMOVE_PORT", "nomove", false},
        {"IMAP_NOUIDPLUS_HOST", "IMAPS_NOUIDPLUS_PORT", "nouidplus", true},
    };
    // This bystander already carries \Deleted. Expunging the whole folder after a move would
    // remove it too, which the check after each move would reveal.
    seed_message(lease_.user(), "INBOX", message("marked"), "\\Deleted");
    // The seed message makes the mailbox known on the server, so that the first sync brings a
    // folder row for it.
    seed_message(lease_.user(), "项目", message("seed"));
    for (const Case& c : cases)
        seed_message(lease_.user(), "INBOX", message(c.subject), "$Label1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_key);
        // Every round adds another account to the same store. Queries therefore always filter by
        // account.
        const std::int64_t account = add_account_on(c.host_key, c.port_key);
        sync(account);
        const std::int64_t inbox = folder(account, "INBOX");
        const std::int64_t archive = folder(account, "Archive");
        const std::int64_t project = folder(account, encode_mailbox_name("项目"));
        ASSERT_GT(project, 0);
        const std::int64_t row = live_row(account, c.subject, inbox);

        auto moved = run(move_message(core_, row, archive));
        ASSERT_TRUE(moved) << moved.error().text();
        auto in_archive = on_server("Archive", c.subject);
        ASSERT_EQ(in_archive.size(), 1u);
        // The keyword set when seeding must travel with the message.
        EXPECT_NE(in_archive.begin()->second.find("$Label1"), std::string::npos);
        // The row keeps its id and changes its folder. A move must not replace it by a new row.
        EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + std::to_string(row)),
                  archive);
        expect_row_at(row, "Archive", in_archive.begin()->first);
        auto left = on_server("INBOX", c.subject);
        // Without MOVE and UIDPLUS the message cannot be expunged on its own, so one copy remains
        // in INBOX on that server.
        EXPECT_EQ(left.size(), c.original_left_deleted ? 1u : 0u);
        ASSERT_EQ(on_server("INBOX", "marked").size(), 1u);

        // The copy starts from the moved row, so this also shows that its new folder and UID work
        // for a further command.
        auto copied = run(copy_message(core_, row, project));
        ASSERT_TRUE(copied) << copied.error().text();
        auto in_project = on_server("项目", c.subject);
        ASSERT_EQ(in_project.size(), 1u);
        const std::int64_t copy = live_row(account, c.subject, project);
        ASSERT_GT(copy, 0);
        expect_row_at(copy, "项目", in_project.begin()->first);

        auto again = sync(account);
        // A row with a wrong UID would make the server's message look new, and it would be pulled
        // again.
        EXPECT_EQ(again.pulled_new, 0u);
        // One live row in Archive and one in the project folder. A source copy left in INBOX must
        // not count as a third.
        EXPECT_EQ(live_count(account, c.subject), 2);
    }
}

// A move into a folder the server does not know yet is queued; the next sync
// creates the folder, moves the message once, and the row takes its UID
// there. A flag change made meanwhile reaches the moved message, and the
// keyword set by another client stays.
TEST_F(MovesLive, QueuedMoveLandsOnceWithItsFlags) {
    seed_message(lease_.user(), "INBOX", message("queued"), "$Label1");
    const std::int64_t account = add_account_on("IMAP_HOST", "IMAPS_PORT");
    sync(account);
    std::int64_t later = 0;
    {
        auto db = sync::lock_db(*core_->db());
        // The folder is added to the store only, so the server has no such mailbox yet. The inner
        // block ends the database lock before the calls below need it.
        auto id = store::insert_folder(**db, account, "Later", "Later", std::nullopt);
        ASSERT_TRUE(id) << id.error().text();
        later = *id;
    }
    const std::int64_t row = live_row(account, "queued", folder(account, "INBOX"));
    auto moved = run(move_message(core_, row, later));
    ASSERT_TRUE(moved) << moved.error().text();
    // No UID is made up for it in the target.
    EXPECT_LE(scalar("SELECT uid FROM message WHERE id = " + std::to_string(row)), 0);
    // The flags change while the move is still waiting, so the sync has to bring both to the
    // server.
    auto flagged = run(set_message_flags(core_, row, store::kFlagSeen | store::kFlagFlagged));
    ASSERT_TRUE(flagged) << flagged.error().text();
    // The server still holds the message in INBOX, as the move has not been carried out there.
    EXPECT_EQ(on_server("INBOX", "queued").size(), 1u);

    sync(account);
    auto landed = on_server("Later", "queued");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_TRUE(on_server("INBOX", "queued").empty());
    // A reference into landed, which is assigned again further down, so it may be read only before
    // that.
    const std::string& flags = landed.begin()->second;
    EXPECT_NE(flags.find("\\Flagged"), std::string::npos) << flags;
    EXPECT_NE(flags.find("\\Seen"), std::string::npos) << flags;
    EXPECT_NE(flags.find("$Label1"), std::string::npos) << flags;
    expect_row_at(row, "Later", landed.begin()->first);
    // No operation may stay pending after the sync, or a later one could repeat it.
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_op WHERE state <> 'done'"), 0);

    // A second sync must find nothing left to do: still one message on the server and one live
    // row.
    sync(account);
    EXPECT_EQ(on_server("Later", "queued").size(), 1u);
    EXPECT_EQ(live_count(account, "queued"), 1);

    // And back: clearing the flags keeps the keyword.
    ASSERT_TRUE(run(set_message_flags(core_, row, 0)));
    sync(account);
    landed = on_server("Later", "queued");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed.begin()->second.find("\\Flagged"), std::string::npos);
    EXPECT_EQ(landed.begin()->second.find("\\Seen"), std::string::npos);
    EXPECT_NE(landed.begin()->second.find("$Label1"), std::string::npos);
}

// A synchronised folder another client deleted: the server answers
// [TRYCREATE], the folder is made again and the move goes through.
TEST_F(MovesLive, MoveIntoAFolderTheServerLostRecreatesIt) {
    seed_message(lease_.user(), "INBOX", message("lost"));
    // The filler message puts the mailbox on the server, so the first sync learns of the folder
    // before it is deleted.
    seed_message(lease_.user(), "Gone", message("filler"));
    const std::int64_t account = add_account_on("IMAP_HOST", "IMAPS_PORT");
    sync(account);
    const std::int64_t gone = folder(account, "Gone");
    ASSERT_GT(gone, 0);
    // Deleted behind the core's back: the store keeps its folder row and knows nothing of the loss
    // when the move starts.
    ASSERT_EQ(doveadm({"mailbox", "delete", "-u", lease_.user(), "-s", "Gone"}).exit_status, 0);
    const std::int64_t row = live_row(account, "lost", folder(account, "INBOX"));
    auto moved = run(move_message(core_, row, gone));
    ASSERT_TRUE(moved) << moved.error().text();
    // No sync runs in between, so the mailbox was made again and filled by the move itself.
    auto there = on_server("Gone", "lost");
    ASSERT_EQ(there.size(), 1u);
    // The new mailbox can have another UIDVALIDITY than the deleted one, so the row must take the
    // new value along with the UID.
    expect_row_at(row, "Gone", there.begin()->first);
}

} // namespace
} // namespace orvan::api
