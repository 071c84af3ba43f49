// Folder changes against a scripted server whose hierarchy separator is
// ".": names are built with the separator the server announces.

#include "api/accounts.hpp"
#include "api/folders.hpp"
#include "core_fixture.hpp"

#include "core/protocol/tests/fake_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orvan::api {
namespace {

using orvan::testing::FakeServer;
using orvan::testing::Rule;
using orvan::testing::send;
using orvan::testing::serve;

// Runs the folder commands over a plain connection to a scripted server. A test starts its server
// first, because the account needs the port, and then calls add_account_on before anything else.
class FoldersDotServer : public test::CoreFixture {
protected:
    // An account on a plain-text server at `port`, with an INBOX folder.
    void add_account_on(std::uint16_t port) {
        AccountConfigDto cfg;
        cfg.provider = "imap";
        cfg.auth_type = "password";
        cfg.email = "user@example.com";
        cfg.imap_host = "127.0.0.1";
        cfg.imap_port = port;
        cfg.imap_security = "none";
        cfg.smtp_host = "127.0.0.1";
        cfg.smtp_port = 1; // not contacted here
        cfg.smtp_security = "none";
        cfg.sync_window_days = 30;
        auto id = await(add_account(core, cfg, "secret"));
        // A failed assertion here leaves only this helper, and the test body would go on.
        ASSERT_TRUE(id) << id.error().text();
        // Replaces the fixture's account, so that the tests pass the one on the scripted server.
        account = *id;
        dot_inbox = add_folder("INBOX");
    }

    // The commands the server answers, each with its reply. LIST with two empty arguments is how
    // IMAP asks for the hierarchy separator, and the "." in the reply is what the tests depend on.
    static std::vector<Rule> rules() {
        return {
            {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n{tag} OK\r\n"},
            {"LOGIN", "{tag} OK logged in\r\n"},
            {"LIST \"\" \"\"", "* LIST (\\Noselect) \".\" \"\"\r\n{tag} OK\r\n"},
            {"CREATE", "{tag} OK created\r\n"},
            {"RENAME", "{tag} OK renamed\r\n"},
            {"LOGOUT", "* BYE\r\n{tag} OK\r\n", 0, true},
        };
    }

    // Looks for a part of a line, so callers need not know the tag in front of a command.
    static bool sent(const std::vector<std::string>& transcript, const std::string& line) {
        return std::any_of(transcript.begin(), transcript.end(),
                           [&](const std::string& l) { return l.find(line) != std::string::npos; });
    }

    std::int64_t dot_inbox = 0;
};

TEST_F(FoldersDotServer, AServerWithAnotherSeparatorIsLearnedBeforeAnythingIsCreated) {
    FakeServer server({send("* OK ready\r\n"), serve(rules())});
    add_account_on(server.port());

    // "/" was assumed: the server's "." is learned, nothing is created on
    // the first connection, and the one retry finds no server (the script
    // serves one connection): the creation is queued under the right name.
    auto created = await(create_folder(*core, account, dot_inbox, "Reports"));
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->remote_name, "INBOX.Reports");
    auto transcript = server.transcript();
    // No CREATE was sent, so the separator was learned before a name built with "/" could reach
    // the server.
    EXPECT_FALSE(sent(transcript, "CREATE")) << transcript.size();
    EXPECT_TRUE(sent(transcript, "LOGOUT"));
    // The queued operation must already hold the corrected name, since it is what remains of the
    // request.
    EXPECT_EQ(text("SELECT payload_json FROM sync_op"),
              R"({"folder_id":)" + std::to_string(created->id) +
                  R"(,"op":"create_folder","remote_name":"INBOX.Reports"})");
    // The separator is remembered per account, with the account id at the end of the key.
    EXPECT_EQ(
        text("SELECT value FROM meta WHERE key = 'imap.separator." + std::to_string(account) + "'"),
        ".");

    // With "." known as the separator, "a.b" would mean two levels, so it is refused as a single
    // name. The script has no connection left, so the refusal cannot depend on the server.
    auto dotted = await(create_folder(*core, account, std::nullopt, "a.b"));
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().text(), "配置缺失或非法: 文件夹名不能包含层级分隔符“.”");
}

TEST_F(FoldersDotServer, TheRememberedSeparatorBuildsTheNewName) {
    FakeServer server({send("* OK ready\r\n"), serve(rules())});
    add_account_on(server.port());
    // With the separator already stored there is nothing to learn, and the single scripted
    // connection is free for the CREATE itself.
    sql_insert("INSERT INTO meta(key, value) VALUES ('imap.separator." + std::to_string(account) +
               "', '.')");

    auto created = await(create_folder(*core, account, dot_inbox, "项目"));
    ASSERT_TRUE(created) << created.error().text();
    // Mailbox names travel in IMAP's modified UTF-7: the two characters, U+9879 and U+76EE, become
    // mHl27g between "&" and "-".
    EXPECT_EQ(created->remote_name, "INBOX.&mHl27g-");
    // The server accepted the creation, so nothing is left to queue.
    EXPECT_EQ(sync_op_count(), 0);
    auto transcript = server.transcript();
    EXPECT_TRUE(sent(transcript, "CREATE \"INBOX.&mHl27g-\"")) << transcript.size();
}

TEST_F(FoldersDotServer, RenameKeepsTheParentLevel) {
    FakeServer server({send("* OK ready\r\n"), serve(rules())});
    add_account_on(server.port());
    sql_insert("INSERT INTO meta(key, value) VALUES ('imap.separator." + std::to_string(account) +
               "', '.')");
    auto old = add_folder("INBOX.Old");

    // Only the part after the last separator is replaced: INBOX.Old becomes INBOX.New and not a
    // top-level New.
    ASSERT_TRUE(await(rename_folder(*core, old, "New")));
    auto transcript = server.transcript();
    EXPECT_TRUE(sent(transcript, "RENAME \"INBOX.Old\" \"INBOX.New\"")) << transcript.size();
    // Both names are read in one query, as the full path and the displayed last level have to
    // change together.
    EXPECT_EQ(text("SELECT remote_name || '|' || display_name FROM folder WHERE id = " +
                   std::to_string(old)),
              "INBOX.New|New");
}

} // namespace
} // namespace orvan::api
