// What real servers do that Dovecot on loopback never does, each as a scripted
// server (see fake_server.py) against the engine or the whole account sync,
// checking what the store holds afterwards.

#include "store/eml_import.hpp"
#include "store/folder_sync.hpp"
#include "store/folders.hpp"
#include "store/rules.hpp"
#include "store/sync_ops.hpp"
#include "store/threading.hpp"
#include "sync/slice_plan.hpp"
#include "sync_fake_fixture.hpp"

#include <algorithm>

namespace orvan::sync {
namespace {

using namespace orvan::sync::testing;
using orvan::testing::close_connection;
using orvan::testing::hold;
using orvan::testing::Rule;
using orvan::testing::send;
using orvan::testing::send_repeat;
using orvan::testing::serve;
using orvan::testing::Step;

// Changes the mailbox reports in the middle of the engine's fetches, and a
// message expunged between SELECT and FETCH: the messages still there are
// stored once each, and the folder's last UID is the top of the range asked
// for, so that mail arriving meanwhile (UID 4) comes with the next run.
TEST_F(SyncFakeTest, MailboxChangesInTheMiddleOfTheFetches) {
    const std::string changes =
        "* 2 EXPUNGE\r\n* 3 EXISTS\r\n* 4 EXISTS\r\n* FLAGS (\\Seen \\Deleted $Junk)\r\n"
        "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n";
    // UID 2 went between SELECT and FETCH: the answer has nothing for it.
    auto first = sync(inbox(select_reply(3, 7, 4), header_line(1, 1) + changes + header_line(2, 3),
                            body_line(1, 1) + "* 2 EXPUNGE\r\n" + body_line(1, 3)));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->pulled_new, 2u);
    EXPECT_EQ(live_uids(), (std::vector<std::int64_t>{1, 3}));
    for (const Row& r : rows())
        EXPECT_EQ(r.body_text, "body " + std::to_string(r.uid));
    EXPECT_EQ(inbox_state(), std::make_pair(std::int64_t{7}, std::int64_t{3}));

    auto second = sync(inbox(select_reply(3, 7, 5), header_line(3, 4), body_line(3, 4)));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->pulled_new, 1u);
    EXPECT_EQ(live_uids(), (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_EQ(inbox_state().second, 4);
}

// An answer with its items out of order, one of them twice, one for UID 0
// and one for a UID past UIDNEXT: the three messages asked for are stored
// once each, nothing under the UIDs no message of the range can have.
TEST_F(SyncFakeTest, DuplicateOutOfOrderAndImpossibleUids) {
    auto report = sync(inbox(select_reply(3, 7, 4),
                             header_line(3, 3) + header_line(1, 1) + header_line(2, 2) +
                                 header_line(2, 2) + header_line(4, 0) + header_line(5, 9),
                             body_line(2, 2) + body_line(3, 3) + body_line(1, 1) + body_line(1, 1) +
                                 body_line(4, 0) + body_line(5, 9)));
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 3u);
    auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].uid, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(stored[i].body_text, "body " + std::to_string(i + 1));
    }
    EXPECT_EQ(inbox_state(), std::make_pair(std::int64_t{7}, std::int64_t{3}));
}

// A fetch the server refuses with a response code tells the user the
// server's own text.
TEST_F(SyncFakeTest, FetchRefusedWithAResponseCode) {
    struct Case {
        const char* name;
        std::string answer;
        std::string shown;
    };
    const Case cases[] = {
        {"over quota", "{tag} NO [OVERQUOTA] Quota exceeded (mailbox for user is full)\r\n",
         "[OVERQUOTA] Quota exceeded (mailbox for user is full)"},
        {"unavailable", "{tag} NO [UNAVAILABLE] Backend temporarily unavailable\r\n",
         "[UNAVAILABLE] Backend temporarily unavailable"},
        {"alert on the completion", "{tag} NO [ALERT] Account suspended, see the web page\r\n",
         "[ALERT] Account suspended, see the web page"},
        {"alert before the completion",
         "* NO [ALERT] Your account is over its daily download limit\r\n{tag} NO Fetch failed\r\n",
         "Your account is over its daily download limit"},
        {"server going away", "* BYE [UNAVAILABLE] Server shutting down for maintenance\r\n",
         "Server shutting down for maintenance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto report = sync({
            {"LIST \"\" \"\\*\"", kListInbox},
            {"SELECT", select_reply(1, 7, 2)},
            {"UID FETCH", c.answer, 0, c.answer.find("BYE") != std::string::npos},
        });
        ASSERT_FALSE(report);
        EXPECT_NE(report.error().text().find(c.shown), std::string::npos) << report.error().text();
        EXPECT_TRUE(rows().empty());
    }
}

// LIST answers as servers give them: no hierarchy delimiter, names sent as
// literals, names in 8-bit bytes rather than modified UTF-7. Each folder is
// stored under the name the server gave and synchronised.
TEST_F(SyncFakeTest, ListQuirks) {
    const std::string list = "* LIST (\\HasNoChildren) NIL INBOX\r\n"
                             "* LIST (\\HasNoChildren) \"/\" {12}\r\nWork Stuff 1\r\n"
                             "* LIST (\\HasNoChildren) \"/\" \"Caf\xC3\xA9\"\r\n"
                             "{tag} OK listed\r\n";
    auto report = sync({
        {"LIST \"\" \"\\*\"", list},
        // The server takes a name the way it gave it.
        {"SELECT \"?INBOX", select_reply(1, 7, 2)},
        {"SELECT \"Work Stuff 1\"", select_reply(1, 8, 2)},
        {"SELECT \"Caf\xC3\xA9\"", select_reply(1, 9, 2)},
        {"SELECT", "{tag} NO [NONEXISTENT] Unknown mailbox\r\n"},
        {"UID FETCH 1:1 .*ENVELOPE", header_line(1, 1) + "{tag} OK fetched\r\n"},
        {"UID FETCH", "{tag} OK fetched\r\n"},
    });
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(uids_in("INBOX"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(uids_in("Work Stuff 1"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(uids_in("Caf\xC3\xA9"), (std::vector<std::int64_t>{1}));
}

// A server listing its INBOX as "Inbox", with no attribute. Earlier releases
// took the role from the attributes alone and stored that folder beside the
// seeded inbox "INBOX", which kept what was imported or moved to the inbox
// and was never synchronised. One sync makes the two one folder, the
// server's, with all their mail once, and with the queued change and the
// rule that named the seeded one.
TEST_F(SyncFakeTest, InboxListedInAnotherLetterCaseBecomesTheOneInbox) {
    std::int64_t seeded = 0, server = 0, twin = 0, imported = 0, queued = 0, rule = 0;
    {
        auto db = lock_db(*db_);
        ASSERT_TRUE(db);
        store::Database& d = **db;
        ASSERT_TRUE(store::ensure_default_folders(d));
        seeded = *d.query_int("SELECT id FROM folder WHERE remote_name = 'INBOX'");
        server = *store::upsert_folder_from_list(d, account_id_, "Inbox", "Inbox", std::nullopt, 0);
        ASSERT_TRUE(store::store_folder_sync_state(d, server, 7, 2, 0));
        auto stored = [&](std::int64_t folder, int uid, std::int64_t flags) {
            store::NewMessage m;
            m.uuid = std::to_string(folder) + "-" + std::to_string(uid);
            m.account_id = account_id_;
            m.folder_id = folder;
            m.uid = uid;
            m.uidvalidity = 7;
            m.message_id = "<m" + std::to_string(uid) + "@example.com>";
            m.subject = "s" + std::to_string(uid);
            m.flags = flags;
            auto r = store::upsert_message(d, m);
            EXPECT_TRUE(r) << r.error().text();
            return r ? r->id : 0;
        };
        stored(server, 1, 0);
        stored(server, 2, 0);
        // Message 2 was moved to the seeded inbox, the move replayed and the
        // server's answer taken; the next sync stored it again as new.
        twin = stored(seeded, 2, 1);
        auto eml = store::import_eml_message(
            d, account_id_, seeded, "From: c@example.com\r\nSubject: imported\r\n\r\nhi\r\n");
        ASSERT_TRUE(eml) << eml.error().text();
        imported = *eml;
        auto op = store::insert_sync_op(d, account_id_, seeded, twin, store::SyncOpType::Flags,
                                        R"({"flags":1,"folder_id":)" + std::to_string(seeded) +
                                            R"(,"uid":2,"uidvalidity":7})");
        ASSERT_TRUE(op) << op.error().text();
        queued = *op;
        store::RuleFields f;
        f.name = "to the inbox";
        f.trigger = "incoming";
        f.conditions_json = "[]";
        f.actions_json =
            R"([{"kind":"move_to_folder","param":")" + std::to_string(seeded) + R"("}])";
        rule = *store::insert_rule(d, account_id_, f);
    }

    const std::string list = "* LIST (\\HasNoChildren) \"/\" Inbox\r\n{tag} OK listed\r\n";
    const std::vector<Rule> server_rules = {
        {"LIST \"\" \"\\*\"", list},
        {"SELECT \"Inbox\"", select_reply(2, 7, 3)},
        {"SELECT", "{tag} NO [NONEXISTENT] Unknown mailbox\r\n"},
        {"UID STORE", "{tag} OK stored\r\n"},
        {"UID FETCH", "{tag} OK fetched\r\n"},
    };
    auto report = sync(server_rules);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 0u);
    // Messages 1 and 2 once each, and the imported one.
    EXPECT_EQ(uids_in("Inbox").size(), 3u);

    auto db = lock_db(*db_);
    ASSERT_TRUE(db);
    store::Database& d = **db;
    auto number = [&](const std::string& sql) { return d.query_int(sql).value_or(-1); };
    auto folders = store::list_folders_for_account(d, account_id_);
    ASSERT_TRUE(folders) << folders.error().text();
    std::vector<std::int64_t> inboxes;
    for (const store::FolderRow& f : *folders)
        if (f.special_use == store::SpecialUse::Inbox)
            inboxes.push_back(f.id);
    EXPECT_EQ(inboxes, std::vector<std::int64_t>{server});
    EXPECT_EQ(number("SELECT count(*) FROM folder WHERE id = " + std::to_string(seeded)), 0);
    EXPECT_EQ(number("SELECT is_protected FROM folder WHERE id = " + std::to_string(server)), 1);

    EXPECT_EQ(number("SELECT count(*) FROM message"), 3);
    EXPECT_EQ(number("SELECT folder_id FROM message WHERE id = " + std::to_string(imported)),
              server);
    const std::int64_t kept =
        number("SELECT id FROM message WHERE uid = 2 AND folder_id = " + std::to_string(server));
    // Message 2 was read in the seeded inbox, and the change still queued:
    // the row that stays is read too. Imports are stored read, so message 1
    // alone is unread.
    EXPECT_EQ(number("SELECT flags FROM message WHERE id = " + std::to_string(kept)), 1);
    auto unread = store::count_unread_by_folder(d, account_id_);
    ASSERT_TRUE(unread);
    ASSERT_EQ(unread->size(), 1u);
    EXPECT_EQ((*unread)[0].folder_id, server);
    EXPECT_EQ((*unread)[0].unread, 1);
    EXPECT_EQ(number("SELECT count(*) FROM thread t WHERE message_count <> (SELECT count(*) FROM "
                     "message m WHERE m.thread_id = t.id AND m.orphaned = 0) OR unread_count <> "
                     "(SELECT count(*) FROM message m WHERE m.thread_id = t.id AND m.orphaned = 0 "
                     "AND (m.flags & 1) = 0)"),
              0);
    EXPECT_EQ(number("SELECT sum(message_count) FROM thread"), 3);

    // The queued change reached the server's message through the folder that
    // stayed.
    EXPECT_EQ(number("SELECT message_id FROM sync_op WHERE id = " + std::to_string(queued)), kept);
    EXPECT_EQ(number("SELECT folder_id FROM sync_op WHERE id = " + std::to_string(queued)), server);
    EXPECT_EQ(number("SELECT state = 'done' FROM sync_op WHERE id = " + std::to_string(queued)), 1);
    EXPECT_EQ(std::count_if(transcript_.begin(), transcript_.end(),
                            [](const std::string& line) {
                                return line.find("UID STORE 2 +FLAGS.SILENT (\\Seen)") !=
                                       std::string::npos;
                            }),
              1);
    auto moved_to = store::get_rule(d, rule);
    ASSERT_TRUE(moved_to && *moved_to);
    EXPECT_EQ((*moved_to)->actions_json,
              R"([{"kind":"move_to_folder","param":")" + std::to_string(server) + R"("}])");
    // A restart seeds no other inbox beside it.
    EXPECT_EQ(store::ensure_default_folders(d).value(), 0);
}

// A server ending its lines with LF alone, inside its literals too.
TEST_F(SyncFakeTest, BareLineFeeds) {
    auto lf_literal = [](const std::string& text) {
        return "{" + std::to_string(text.size()) + "}\n" + text;
    };
    auto header = [&](int uid) {
        return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
               " FLAGS (\\Seen) ENVELOPE " + envelope_of(uid) + " BODY[HEADER] " +
               lf_literal("From: alice@example.com\nSubject: s" + std::to_string(uid) + "\n\n") +
               ")\n";
    };
    auto body = [&](int uid) {
        return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[TEXT] " +
               lf_literal("body " + std::to_string(uid) + "\n") + ")\n";
    };
    auto report = sync({
        {"LIST \"\" \"\\*\"", "* LIST (\\HasNoChildren) \"/\" INBOX\n{tag} OK listed\n"},
        {"SELECT", "* 2 EXISTS\n* OK [UIDVALIDITY 7] ok\n* OK [UIDNEXT 3] ok\n{tag} OK selected\n"},
        {"UID FETCH .*ENVELOPE", header(1) + header(2) + "{tag} OK fetched\n"},
        {"UID FETCH .*BODY\\.PEEK\\[TEXT\\]", body(1) + body(2) + "{tag} OK fetched\n"},
        {"UID FETCH", "{tag} OK fetched\n"},
    });
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 2u);
    auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].body_text, "body 1");
    EXPECT_EQ(stored[1].body_text, "body 2");
    EXPECT_EQ(inbox_state(), std::make_pair(std::int64_t{7}, std::int64_t{2}));
}

// A server that lets a user log in on one connection at a time refuses the
// second connection's LOGIN, as servers do it: the run goes on with the first
// connection alone and stores every folder, each selected and fetched once.
TEST_F(SyncFakeTest, OneConnectionPerUser) {
    const std::pair<const char*, Rule> refusals[] = {
        {"a BYE and the connection closed",
         {"LOGIN",
          "* BYE Maximum number of connections from user+IP exceeded "
          "(mail_max_userip_connections=1)\r\n",
          0, true}},
        {"a NO with the LIMIT code", {"LOGIN", "{tag} NO [LIMIT] Too many connections\r\n"}},
    };
    for (const auto& [name, refusal] : refusals) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        // Folder k holds UID k alone; the same rules answer both connections.
        std::vector<Rule> rules = {
            {"LOGIN", "{tag} OK logged in\r\n", 1, false, true},
            refusal,
            {"LIST \"\" \"\\*\"", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                                  "* LIST (\\HasNoChildren) \"/\" Lists\r\n"
                                  "* LIST (\\HasNoChildren) \"/\" Receipts\r\n{tag} OK listed\r\n"},
            {"SELECT \"?INBOX", select_reply(1, 7, 2)},
            {"SELECT \"?Lists", select_reply(1, 8, 3)},
            {"SELECT \"?Receipts", select_reply(1, 9, 4)},
        };
        for (int k = 1; k <= 3; ++k) {
            const std::string n = std::to_string(k);
            rules.push_back(
                {"UID FETCH 1:" + n + " .*ENVELOPE", header_line(1, k) + "{tag} OK fetched\r\n"});
            rules.push_back({"UID FETCH " + n + " .*BODY\\.PEEK\\[TEXT\\]",
                             body_line(1, k) + "{tag} OK fetched\r\n"});
        }
        rules.push_back({"UID FETCH", "{tag} OK fetched\r\n"});
        auto report = full_sync_run(rules, std::nullopt);
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->pulled_new, 3u);
        EXPECT_EQ(uids_in("INBOX"), (std::vector<std::int64_t>{1}));
        EXPECT_EQ(uids_in("Lists"), (std::vector<std::int64_t>{2}));
        EXPECT_EQ(uids_in("Receipts"), (std::vector<std::int64_t>{3}));
        for (const Row& r : rows())
            EXPECT_EQ(r.body_text, "body " + std::to_string(r.uid));
        auto sent = [&](const std::string& command) {
            return std::count_if(transcript_.begin(), transcript_.end(), [&](const std::string& l) {
                return l.find(" " + command) != std::string::npos;
            });
        };
        EXPECT_EQ(sent("LOGIN"), 2);
        EXPECT_EQ(sent("SELECT"), 3);
        ASSERT_FALSE(events_.empty());
        EXPECT_EQ(events_.back().kind, SyncEventKind::Completed);
    }
}

// A body cut where the header request stopped it is completed by asking for
// its rest alone, from the byte it was cut at, and stored whole. A server
// that answers that with anything but the rest from there (the body from its
// start, a rest from elsewhere, nothing, a refusal) has the body asked for
// whole by itself, and it is still stored whole.
TEST_F(SyncFakeTest, CutBodyIsCompletedWithItsRestOnly) {
    const SyncContext defaults;
    const std::uint64_t cap = text_cap(defaults.header_text_bytes, defaults.fetch_slice);
    const std::string at = std::to_string(cap);
    const std::string text = std::string(cap, 'a') + " and the rest\r\n";
    const std::string header = header_of(1);
    const std::string headers = "* 1 FETCH (UID 1 FLAGS () ENVELOPE " + envelope_of(1) +
                                " RFC822.SIZE " + std::to_string(header.size() + text.size()) +
                                " BODY[HEADER] " + literal(header) + " BODY[TEXT]<0> " +
                                literal(text.substr(0, cap)) + ")\r\n{tag} OK fetched\r\n";
    struct Case {
        const char* name;
        std::string answer; // to the request for the rest
        bool asked_whole;
    };
    const Case cases[] = {
        {"the rest from the cut",
         "* 1 FETCH (UID 1 BODY[TEXT]<" + at + "> " + literal(text.substr(cap)) +
             ")\r\n{tag} OK fetched\r\n",
         false},
        {"the body from its start",
         "* 1 FETCH (UID 1 BODY[TEXT]<0> " + literal(text) + ")\r\n{tag} OK fetched\r\n", true},
        {"a rest from elsewhere",
         "* 1 FETCH (UID 1 BODY[TEXT]<5> " + literal(text.substr(5)) + ")\r\n{tag} OK fetched\r\n",
         true},
        {"nothing", "{tag} OK fetched\r\n", true},
        {"a refusal", "{tag} NO not now\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto report = sync({
            {"LIST \"\" \"\\*\"", kListInbox},
            {"SELECT", select_reply(1, 7, 2)},
            {"UID FETCH .*ENVELOPE", headers},
            {"UID FETCH 1 \\(UID BODY\\.PEEK\\[TEXT\\]<" + at + "\\.", c.answer},
            {"UID FETCH 1 \\(BODY\\.PEEK\\[TEXT\\]\\)",
             "* 1 FETCH (UID 1 BODY[TEXT] " + literal(text) + ")\r\n{tag} OK fetched\r\n"},
            {"UID FETCH", "{tag} OK fetched\r\n"},
        });
        ASSERT_TRUE(report) << report.error().text();
        auto stored = rows();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].body_text, std::string(cap, 'a') + " and the rest");
        EXPECT_EQ(stored[0].fetch_state, "full");
        const auto whole =
            std::count_if(transcript_.begin(), transcript_.end(), [](const std::string& line) {
                return line.find(" UID FETCH 1 (BODY.PEEK[TEXT])") != std::string::npos;
            });
        EXPECT_EQ(whole, c.asked_whole ? 1 : 0);
    }
}

// An answer that would take far more memory to read than it has bytes ends
// the run with a protocol error instead of the memory, and what was stored
// before it stays.
TEST_F(SyncFakeTest, AnswerTooCostlyToHold) {
    // A megabyte of one-byte flags: a string for every two bytes.
    std::string flags;
    for (int i = 0; i < 512 * 1024; ++i)
        flags += "a ";
    auto report = sync({
        {"LIST \"\" \"\\*\"", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                              "* LIST (\\HasNoChildren) \"/\" Huge\r\n{tag} OK listed\r\n"},
        {"SELECT \"?INBOX", select_reply(1, 7, 2)},
        {"SELECT \"?Huge", select_reply(1, 8, 2)},
        {"UID FETCH .*ENVELOPE", header_line(1, 1) + "{tag} OK fetched\r\n", 1},
        {"UID FETCH .*ENVELOPE", "* 1 FETCH (UID 1 FLAGS (" + flags + "))\r\n{tag} OK fetched\r\n"},
        {"UID FETCH", "{tag} OK fetched\r\n"},
    });
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), SyncError::Kind::Protocol);
    EXPECT_NE(report.error().text().find("响应过大"), std::string::npos) << report.error().text();
    EXPECT_EQ(uids_in("INBOX"), (std::vector<std::int64_t>{1}));
}

} // namespace
} // namespace orvan::sync
