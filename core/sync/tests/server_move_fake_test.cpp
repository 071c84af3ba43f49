// Moving and copying one message on a scripted server (see
// core/protocol/tests/fake_server.py): with and without MOVE and UIDPLUS, a
// target the server says is missing, a source message the server no longer
// holds. Each case checks what the task reports and which commands it sent.

#include "common/async_runtime.hpp"
#include "sync/server_move.hpp"

#include "../../protocol/tests/fake_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvan::sync {
namespace {

using orvan::testing::FakeServer;
using orvan::testing::Rule;
using orvan::testing::send;
using orvan::testing::serve;

// An IMAP literal: the byte count in braces, a line break, then exactly that many bytes. The count
// is taken from the string itself, since a wrong one would make the reader swallow or cut what
// follows.
std::string literal(const std::string& bytes) {
    return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// The answer to a header FETCH of UID `uid` whose envelope names
// `message_id`.
std::string header_fetch(int uid, const std::string& message_id) {
    // The id goes into the header block as well as the envelope, so both places agree whichever
    // one is read. The empty line at the end closes the header block.
    std::string header = "Subject: s\r\nMessage-ID: " + message_id + "\r\n\r\n";
    return "* 1 FETCH (UID " + std::to_string(uid) +
           " FLAGS () INTERNALDATE \"01-Dec-2026 10:00:00 +0000\" ENVELOPE (\"Tue, 1 Dec 2026 "
           "10:00:00 +0000\" \"s\" NIL NIL NIL NIL NIL NIL NIL \"" +
           message_id + "\") BODY[HEADER] " + literal(header) + ")\r\n{tag} OK fetched\r\n";
}

// The two numbers tell the folders apart: the test gives INBOX UIDVALIDITY 7 and Archive 9, so an
// expected 9 proves that the outcome carries the target's value and not the source's.
std::string select_reply(int uidvalidity, int uidnext) {
    return "* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidvalidity) +
           "] ok\r\n* OK [UIDNEXT " + std::to_string(uidnext) +
           "] ok\r\n{tag} OK [READ-WRITE] selected\r\n";
}

// Passed to each transfer as the id of the message with UID 5, and used in the scripted headers
// that are meant to match it.
const std::string kMessageId = "<m5@example.com>";

// Each field has a default, so a row names only what matters to it. A row without `expected` or
// `error_part` still checks that the outcome keeps its default values.
struct Case {
    std::string name{};
    std::string capabilities{};
    // Chooses between remote_move_message and remote_copy_message.
    bool is_move = true;
    // Rules tried before the common ones.
    std::vector<Rule> rules{};
    // The outcome, or the text the error must contain.
    RemoteTransferOutcome expected{};
    // When this is not empty the task has to fail, and `expected` is not looked at.
    std::string error_part{};
    std::vector<std::string> sent{};     // each must be among the commands sent
    std::vector<std::string> not_sent{}; // none of these may begin a command sent
};

// Rule patterns are regular expressions, hence the escaped star and the "$" after "UID EXPUNGE 5".
// In COPYUID 9 5 77 the numbers are the target's UIDVALIDITY, the old UID and the new UID. Without
// COPYUID the new UID comes from a Message-ID search, whose hit is fetched and compared because a
// HEADER search also matches parts of a value. From the hits 40 and 57, it is 57 that is fetched
// and moved. In the TRYCREATE row the 1 limits the first UID MOVE rule to one use, so the second
// attempt reaches the later rule.
std::vector<Case> cases() {
    return {
        {.name = "move without MOVE or UIDPLUS: copy, \\Deleted, no expunge of any kind, the "
                 "new UID by Message-ID",
         .capabilities = "",
         .rules = {{"UID COPY 5 ", "{tag} OK copied\r\n"},
                   {"UID SEARCH UID 1:\\* HEADER Message-ID", "* SEARCH 12\r\n{tag} OK\r\n"},
                   {"UID FETCH 12:12", header_fetch(12, kMessageId)}},
         .expected = {.uidvalidity = 9, .new_uid = 12},
         .sent = {"UID COPY 5 \"Archive\"", "UID STORE 5 +FLAGS.SILENT (\\Deleted)"},
         .not_sent = {"CLOSE", "EXPUNGE", "UID EXPUNGE", "UID MOVE"}},
        {.name = "move with MOVE and UIDPLUS: UID MOVE and its COPYUID",
         .capabilities = "MOVE UIDPLUS",
         .rules = {{"UID MOVE 5 ", "* OK [COPYUID 9 5 77] moved\r\n{tag} OK done\r\n"}},
         .expected = {.uidvalidity = 9, .new_uid = 77},
         .sent = {"UID MOVE 5 \"Archive\""},
         .not_sent = {"UID COPY", "UID STORE", "CLOSE", "UID SEARCH", "EXPUNGE"}},
        {.name = "move with UIDPLUS only: copy, \\Deleted and UID EXPUNGE of that UID",
         .capabilities = "UIDPLUS",
         .rules = {{"UID COPY 5 ", "{tag} OK [COPYUID 9 5 78] copied\r\n"},
                   {"UID EXPUNGE 5$", "* 2 EXPUNGE\r\n{tag} OK\r\n"}},
         .expected = {.uidvalidity = 9, .new_uid = 78},
         .sent = {"UID STORE 5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5"},
         .not_sent = {"CLOSE", "EXPUNGE", "UID SEARCH"}},
        {.name = "MOVE announced but not understood: copy, \\Deleted and UID EXPUNGE instead",
         .capabilities = "MOVE UIDPLUS",
         .rules = {{"UID MOVE 5 ", "{tag} BAD Error in IMAP command: Unknown command\r\n"},
                   {"UID COPY 5 ", "{tag} OK [COPYUID 9 5 81] copied\r\n"},
                   {"UID EXPUNGE 5$", "* 2 EXPUNGE\r\n{tag} OK\r\n"}},
         .expected = {.uidvalidity = 9, .new_uid = 81},
         .sent = {"UID MOVE 5 \"Archive\"", "UID COPY 5 \"Archive\"",
                  "UID STORE 5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5"},
         .not_sent = {"CLOSE", "EXPUNGE", "CREATE"}},
        {.name = "MOVE announced but refused for the target: the copy does it",
         .capabilities = "MOVE UIDPLUS",
         .rules = {{"UID MOVE 5 ", "{tag} NO [CANNOT] Can't move between these mailboxes\r\n"},
                   {"UID COPY 5 ", "{tag} OK [COPYUID 9 5 82] copied\r\n"},
                   {"UID EXPUNGE 5$", "* 2 EXPUNGE\r\n{tag} OK\r\n"}},
         .expected = {.uidvalidity = 9, .new_uid = 82},
         .sent = {"UID COPY 5 \"Archive\"", "UID EXPUNGE 5"},
         .not_sent = {"CLOSE", "EXPUNGE"}},
        {.name = "TRYCREATE: the target is created and the move tried once more",
         .capabilities = "MOVE UIDPLUS",
         .rules = {{"UID MOVE 5 ", "{tag} NO [TRYCREATE] Mailbox doesn't exist: Archive\r\n", 1},
                   {"CREATE \"Archive\"", "{tag} OK created\r\n"},
                   {"UID MOVE 5 ", "* OK [COPYUID 9 5 79] moved\r\n{tag} OK done\r\n"}},
         .expected = {.uidvalidity = 9, .new_uid = 79, .created_target = true},
         .sent = {"CREATE \"Archive\""}},
        {.name = "TRYCREATE and a CREATE the server refuses: a clear error",
         .capabilities = "MOVE UIDPLUS",
         .rules = {{"UID MOVE 5 ", "{tag} NO [TRYCREATE] Mailbox doesn't exist: Archive\r\n"},
                   {"CREATE", "{tag} NO [NOPERM] permission denied\r\n"}},
         .error_part = "目标文件夹 Archive 在服务器上不存在，且创建失败",
         .sent = {"CREATE \"Archive\"", "LOGOUT"}},
        {.name = "a refused COPY that names no missing target fails without CREATE",
         .capabilities = "",
         .rules = {{"UID COPY 5 ", "{tag} NO [OVERQUOTA] quota exceeded\r\n"}},
         .error_part = "UID COPY 被拒",
         .not_sent = {"CREATE", "UID STORE"}},
        {.name = "a UID the source no longer holds, nor its Message-ID: source gone",
         .capabilities = "UIDPLUS",
         .rules = {{"UID COPY 5 ", "{tag} OK No messages found.\r\n"},
                   {"UID SEARCH", "* SEARCH\r\n{tag} OK\r\n"}},
         .expected = {.source_gone = true},
         .sent = {"UID SEARCH UID 1:* HEADER Message-ID \"<m5@example.com>\""},
         .not_sent = {"UID STORE", "CLOSE", "UID EXPUNGE"}},
        {.name = "a stale UID whose Message-ID the source holds under 57: 57 is moved",
         .capabilities = "UIDPLUS",
         .rules = {{"UID COPY 5 ", "{tag} NO Mails not exist\r\n"},
                   {"UID SEARCH", "* SEARCH 40 57\r\n{tag} OK\r\n"},
                   {"UID FETCH 57:57", header_fetch(57, kMessageId)},
                   {"UID COPY 57 ", "{tag} OK [COPYUID 9 57 80] copied\r\n"}},
         .expected = {.uidvalidity = 9, .new_uid = 80},
         .sent = {"UID STORE 57 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 57"},
         .not_sent = {"UID STORE 5 "}},
        {.name = "copy without UIDPLUS: the source stays, the new UID by Message-ID",
         .capabilities = "",
         .is_move = false,
         .rules = {{"UID COPY 5 ", "{tag} OK copied\r\n"},
                   {"UID SEARCH", "* SEARCH 30 31\r\n{tag} OK\r\n"},
                   {"UID FETCH 31:31", header_fetch(31, "<other@example.com>")}},
         // UID 31 carries another Message-ID: the search matched only a part.
         .expected = {},
         .not_sent = {"UID STORE", "CLOSE", "EXPUNGE", "UID MOVE"}},
    };
}

TEST(ServerMoveFake, Cases) {
    AsyncRuntime runtime{1, 1};
    for (const Case& c : cases()) {
        // Puts the row's name into each failure message, as all rows share the same checks.
        SCOPED_TRACE(c.name);
        // A copy, because the common rules are appended to it. They come last so that a row's own
        // rule for the same command wins.
        std::vector<Rule> rules = c.rules;
        // The space is added only when there is something to add: "IMAP4rev1" alone, or "IMAP4rev1
        // MOVE UIDPLUS".
        const std::string caps = "IMAP4rev1" + (c.capabilities.empty() ? "" : " " + c.capabilities);
        for (Rule common : std::vector<Rule>{
                 {"CAPABILITY", "* CAPABILITY " + caps + "\r\n{tag} OK\r\n"},
                 {"LOGIN", "{tag} OK logged in\r\n"},
                 {"SELECT \"INBOX\"", select_reply(7, 100)},
                 {"SELECT \"Archive\"", select_reply(9, 200)},
                 {"UID STORE", "{tag} OK stored\r\n"},
                 {"LOGOUT", "* BYE\r\n{tag} OK\r\n", 0, true},
             })
            rules.push_back(std::move(common));
        // A new server for each row, so that its transcript holds the commands of this row only.
        FakeServer server({send("* OK ready\r\n"), serve(rules)});

        ImapAccountConfig settings;
        settings.host = "127.0.0.1";
        settings.port = server.port();
        settings.security = protocol::Security::None;
        settings.user = "user";
        settings.secret = SecretBytes::from_text("secret");
        // Only the chosen branch is evaluated, so `settings` is moved from once. The 5 is the UID
        // in the source folder that the rules answer for.
        auto task =
            c.is_move
                ? remote_move_message(std::move(settings), "INBOX", "Archive", 5, kMessageId, {})
                : remote_copy_message(std::move(settings), "INBOX", "Archive", 5, kMessageId, {});
        // Runs the task to its end, so the transcript read below is that of a finished transfer.
        auto result = runtime.block_on(std::move(task));
        std::vector<std::string> sent;
        for (const std::string& line : server.transcript()) {
            // Strips the line ending, then the tag up to the first space: "A1 UID EXPUNGE 5"
            // followed by a line break becomes "UID EXPUNGE 5". A line without a space is kept
            // whole, since npos + 1 is 0.
            std::string text = line.substr(0, line.find_last_not_of("\r\n") + 1);
            sent.push_back(text.substr(text.find(' ') + 1));
        }

        if (!c.error_part.empty()) {
            // A failed ASSERT leaves the whole test, so the rows after this one are not run.
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().text().find(c.error_part), std::string::npos)
                << result.error().text();
        } else {
            ASSERT_TRUE(result) << result.error().text();
            // All four fields are compared in each successful row, so a move that did not create
            // its target must also report created_target as false.
            EXPECT_EQ(result->uidvalidity, c.expected.uidvalidity);
            EXPECT_EQ(result->new_uid, c.expected.new_uid);
            EXPECT_EQ(result->source_gone, c.expected.source_gone);
            EXPECT_EQ(result->created_target, c.expected.created_target);
        }
        // Compares whole commands, arguments included, but not their order or how often they were
        // sent.
        for (const std::string& want : c.sent)
            EXPECT_NE(std::find(sent.begin(), sent.end(), want), sent.end()) << want;
        // Compares beginnings only: "EXPUNGE" forbids the plain command yet lets "UID EXPUNGE 5"
        // pass, and the space ending "UID STORE 5 " keeps it from hitting "UID STORE 57".
        for (const std::string& never : c.not_sent)
            for (const std::string& command : sent)
                EXPECT_FALSE(command.starts_with(never)) << command;
    }
}

} // namespace
} // namespace orvan::sync
