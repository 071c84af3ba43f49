// The folder commands against the loopback Dovecot: folders created,
// renamed and deleted on the server and in the store together, and a whole
// folder marked read whose flags reach the server at the next
// synchronisation.

#include "api/accounts.hpp"
#include "api/folder_server.hpp"
#include "api/folders.hpp"
#include "core_fixture.hpp"

#include "protocol/tls.hpp"
#include "sync/full_sync.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;
using orvan::testing::doveadm;
using orvan::testing::test_env;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string and no error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own leased mail user and an account for it over TLS. The helpers read the
// server's state through doveadm, so the results are checked independently of the client code
// under test.
class FoldersLive : public test::CoreFixture {
protected:
    void SetUp() override {
        // The test server's certificate is issued by a private CA, which must be trusted before
        // the first TLS connection is made.
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        // The base fixture has to be set up first, because add_account below needs its core.
        CoreFixture::SetUp();
        AccountConfigDto cfg;
        cfg.provider = "imap";
        cfg.auth_type = "password";
        cfg.email = lease_.user();
        cfg.imap_host = test_env("IMAP_HOST");
        cfg.imap_port = orvan::testing::test_env_port("IMAPS_PORT");
        cfg.imap_security = "tls";
        cfg.smtp_host = test_env("IMAP_HOST");
        cfg.smtp_port = 465; // not contacted here
        cfg.smtp_security = "tls";
        cfg.sync_window_days = 30;
        auto id = await(add_account(core, cfg, lease_.password()));
        ASSERT_TRUE(id) << id.error().text();
        account = *id;
    }
    // The added trust lives outside the fixture, so it is taken back before other tests run.
    void TearDown() override { protocol::testing::clear_extra_trust_anchors(); }

    // The user's mailboxes as the server names them, in UTF-8.
    std::vector<std::string> server_mailboxes() {
        auto listed = doveadm({"mailbox", "list", "-u", lease_.user()});
        // A function that returns a value cannot use the ASSERT macros, so a failed command is
        // recorded here and the list comes back without usable names.
        EXPECT_EQ(listed.exit_status, 0) << listed.output;
        std::vector<std::string> names;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                names.push_back(line);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Compares whole names, so "Projects" is not found merely because "Projects/Taken" exists.
    bool on_server(const std::string& name) {
        auto names = server_mailboxes();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // Returns 0 when the account has no such folder; COALESCE turns the empty subquery into that
    // value. The name must be given in the form the store keeps.
    std::int64_t folder_named(const std::string& remote) {
        return scalar("SELECT COALESCE((SELECT id FROM folder WHERE account_id = " +
                      std::to_string(account) + " AND remote_name = '" + remote + "'), 0)");
    }

    // Held as a member so that the lease lasts for the whole test and is there before SetUp reads
    // the user name.
    orvan::testing::ImapUserLease lease_ = orvan::testing::lease_imap_user();
};

TEST_F(FoldersLive, CreateRenameAndDeleteKeepServerAndStoreInStep) {
    // The surrounding spaces are dropped before the name is used, as the exact lookup on the
    // server shows.
    auto top = await(create_folder(*core, account, std::nullopt, " Projects "));
    ASSERT_TRUE(top) << top.error().text();
    EXPECT_TRUE(on_server("Projects"));

    // The parent is passed as a store id; the path on the server is built from the parent's own
    // name.
    auto year = await(create_folder(*core, account, top->id, "项目 2024"));
    ASSERT_TRUE(year) << year.error().text();
    EXPECT_EQ(year->display_name, "项目 2024");
    EXPECT_TRUE(on_server("Projects/项目 2024"));
    auto deep = await(create_folder(*core, account, year->id, "Q1"));
    ASSERT_TRUE(deep) << deep.error().text();
    EXPECT_TRUE(on_server("Projects/项目 2024/Q1"));
    // Each creation reached the server directly, so none was left in the queue.
    EXPECT_EQ(sync_op_count(), 0);

    // Renaming the middle level takes its child along, there and here.
    ASSERT_TRUE(await(rename_folder(*core, year->id, "Archiv 日本")));
    EXPECT_TRUE(on_server("Projects/Archiv 日本/Q1"));
    EXPECT_FALSE(on_server("Projects/项目 2024"));
    auto folders = await(list_folders(*core, account));
    ASSERT_TRUE(folders) << folders.error().text();
    std::vector<std::string> names;
    // Pairs the displayed name with the decoded path. Q1 has to keep its own name while its path
    // follows the renamed parent.
    for (const auto& f : *folders)
        names.push_back(f.display_name + "=" + decode_folder_display_name(f.remote_name));
    EXPECT_NE(std::find(names.begin(), names.end(), "Archiv 日本=Projects/Archiv 日本"),
              names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Q1=Projects/Archiv 日本/Q1"), names.end());

    // A name the server already holds: the server refuses, nothing changes.
    ASSERT_EQ(doveadm({"mailbox", "create", "-u", lease_.user(), "Projects/Taken"}).exit_status, 0);
    auto refused = await(rename_folder(*core, year->id, "Taken"));
    ASSERT_FALSE(refused);
    // The error must come from the protocol layer, which shows that the server was asked. The
    // store could not know of the conflict, since the mailbox was made behind its back.
    EXPECT_TRUE(refused.error().text().starts_with("协议层: ")) << refused.error().text();
    EXPECT_TRUE(on_server("Projects/Archiv 日本"));

    // Deleting the top deletes its children first: the server refuses to
    // delete a mailbox that still has some.
    auto deleted = await(delete_folder(*core, top->id));
    ASSERT_TRUE(deleted) << deleted.error().text();
    // The list of deleted ids starts with the folder that was asked for, although its children go
    // first on the server. The three are the top, the renamed level and Q1.
    EXPECT_EQ(deleted->front(), top->id);
    EXPECT_EQ(deleted->size(), 3u);
    EXPECT_FALSE(on_server("Projects/Archiv 日本/Q1"));
    EXPECT_FALSE(on_server("Projects/Archiv 日本"));
    // The pattern also covers the children, so no row may remain below the deleted top.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folder WHERE remote_name LIKE 'Projects%'"), 0);
    // The mailbox only the server had stays there.
    EXPECT_TRUE(on_server("Projects/Taken"));
}

TEST_F(FoldersLive, RefusalsAndMissingMailboxes) {
    // The server already has it: stored here all the same, its creation queued.
    ASSERT_EQ(doveadm({"mailbox", "create", "-u", lease_.user(), "Exists"}).exit_status, 0);
    auto exists = await(create_folder(*core, account, std::nullopt, "Exists"));
    ASSERT_TRUE(exists) << exists.error().text();
    // This is the only queued operation, so the query needs no condition.
    EXPECT_EQ(text("SELECT payload_json FROM sync_op"),
              R"({"folder_id":)" + std::to_string(exists->id) +
                  R"(,"op":"create_folder","remote_name":"Exists"})");

    // Gone from the server meanwhile: the deletion still goes through.
    ASSERT_EQ(doveadm({"mailbox", "delete", "-u", lease_.user(), "Exists"}).exit_status, 0);
    // The mailbox is already missing on the server, which counts as success: the goal of the
    // deletion is met and the row goes too.
    auto deleted = await(delete_folder(*core, exists->id));
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(folder_named("Exists"), 0);

    // A bad name never reaches the server.
    auto bad = await(create_folder(*core, account, std::nullopt, "evil\r\nA1 DELETE INBOX"));
    // In IMAP a line break ends a command, so this name would turn into a second command that
    // deletes the inbox.
    ASSERT_FALSE(bad);
    auto names = server_mailboxes();
    // The inbox is still listed exactly once, so no such command was carried out.
    EXPECT_EQ(std::count(names.begin(), names.end(), "INBOX"), 1);
}

TEST_F(FoldersLive, MarkingMoreThanTenThousandReadReachesTheServer) {
    constexpr std::int64_t kCount = 10'050;
    const std::string user = lease_.user();
    // Fast seeding: the message files go straight into the Maildir.
    fs::path home = fs::path(test_env("DOVECOT_HOMES")) / user;
    // Lets the server look at the user's mail first; the home directory must exist for the stat
    // below.
    ASSERT_EQ(doveadm({"mailbox", "status", "-u", user, "messages", "INBOX"}).exit_status, 0);
    // Files in a Maildir's "new" directory carry no flags, so all of the messages start out
    // unread.
    fs::path dir = home / "Maildir" / "INBOX" / "new";
    fs::create_directories(dir);
    // The files must belong to the owner of the home directory, not to the user running the test,
    // or the mail server may be unable to move or rename them.
    struct stat owner {};
    ASSERT_EQ(::stat(home.c_str(), &owner), 0);
    ASSERT_EQ(::chown(dir.c_str(), owner.st_uid, owner.st_gid), 0);
    for (std::int64_t i = 1; i <= kCount; ++i) {
        // The running number keeps both the file name and the Message-ID unique.
        fs::path file = dir / ("1765700000." + std::to_string(i) + ".seed");
        std::ofstream(file, std::ios::binary)
            << "From: a@example.com\r\nTo: b@example.com\r\nSubject: m" << i << "\r\nMessage-ID: <m"
            << i << "@example.com>\r\n\r\nbody " << i << "\r\n";
        // The stream above is a temporary that is closed at the end of its statement, so the file
        // is complete by now.
        ASSERT_EQ(::chown(file.c_str(), owner.st_uid, owner.st_gid), 0);
    }
    auto status = doveadm({"mailbox", "status", "-u", user, "uidvalidity", "INBOX"});
    ASSERT_EQ(status.exit_status, 0) << status.output;
    // The number follows the equals sign, and stoll stops at the line end after it.
    auto eq = status.output.find('=');
    ASSERT_NE(eq, std::string::npos) << status.output;
    const std::int64_t uidvalidity = std::stoll(status.output.substr(eq + 1));

    // The store already holds them all, as a synchronisation would leave it.
    std::int64_t inbox_id = folder_named("INBOX");
    // The folder is added only if setting up the account has not already stored one.
    if (inbox_id == 0)
        inbox_id = add_folder("INBOX");
    ASSERT_GT(inbox_id, 0);
    // UIDs are valid only together with their UIDVALIDITY, so the store must hold the server's
    // value for its messages to match. With last_uid at 10050 the synchronisation has no newer
    // mail to fetch.
    sql_insert("UPDATE folder SET uidvalidity = " + std::to_string(uidvalidity) + ", last_uid = " +
               std::to_string(kCount) + ", is_synced = 1 WHERE id = " + std::to_string(inbox_id));
    auto first = message(inbox_id, 1, 1000);
    first.uidvalidity = uidvalidity;
    auto first_id = insert(first);
    // One message plus 10049 copies makes 10050, the number of files written above.
    seed_copies(first_id, inbox_id, 2, kCount - 1);

    auto changed = await(mark_folder(*core, inbox_id, true));
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, kCount);
    // Each message gets its own queued operation; none are dropped beyond ten thousand.
    EXPECT_EQ(sync_op_count(), kCount);

    auto settings = await(imap_settings_for_account(*core, account));
    ASSERT_TRUE(settings) << settings.error().text();
    auto events = std::make_shared<sync::SyncEventChannel>();
    // Returns an empty reference and stores nothing, as this test is about flags and not about
    // bodies.
    sync::BlobWriter no_blobs = [](std::int64_t, ByteView) -> store::StoreResult<std::string> {
        return std::string();
    };
    // Runs the synchronisation to its end on the test's thread. The settings are moved in because
    // nothing uses them afterwards.
    auto report = core->runtime().block_on(sync::full_sync(
        std::move(*settings), core->db(), events, no_blobs, sync::new_cancel_flag(), account));
    ASSERT_TRUE(report) << report.error().text();

    auto unseen = doveadm({"search", "-u", user, "mailbox", "INBOX", "UNSEEN"});
    ASSERT_EQ(unseen.exit_status, 0) << unseen.output;
    // On failure only the first 200 characters are printed, since the full list could run to
    // thousands of lines.
    EXPECT_TRUE(unseen.output.empty()) << unseen.output.substr(0, 200);
    auto seen = doveadm({"search", "-u", user, "mailbox", "INBOX", "SEEN"});
    // Matches are printed one per line. This count is needed too, because an empty mailbox would
    // also have no unread messages.
    EXPECT_EQ(std::count(seen.output.begin(), seen.output.end(), '\n'), kCount);
    // Finished operations may stay in the table, so the check is for rows in any other state.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_op WHERE state <> 'done'"), 0);
}

} // namespace
} // namespace orvan::api
