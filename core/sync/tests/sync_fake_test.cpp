// The engine against a scripted server: the odd answers Dovecot never gives.
// Each scenario answers the engine's commands by rule (see fake_server.py),
// so it holds whatever order the engine sends them in, and checks what was
// stored rather than which commands went out.

#include "sync_fake_fixture.hpp"

namespace orvan::sync {
namespace {

using namespace orvan::sync::testing;
using orvan::testing::FakeServer;
using orvan::testing::Rule;
using orvan::testing::send;
using orvan::testing::serve;

// A message whose envelope is missing or cannot be read is still a message
// of the slice: it is stored under its UID with its body.
TEST_F(SyncFakeTest, MessagesWithoutAReadableEnvelopeAreKept) {
    std::string no_envelope = "* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"01-Dec-2026 10:00:00 "
                              "+0000\" BODY[HEADER] " +
                              literal(header_of(1)) + ")\r\n";
    auto report = sync(
        inbox(select_reply(3, 7, 4),
              no_envelope + header_line(2, 2, "NIL") + header_line(3, 3, "(\"date only\" \"s3\")"),
              body_line(1, 1) + body_line(2, 2) + body_line(3, 3)));
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 3u);
    auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const int uid = static_cast<int>(i) + 1;
        EXPECT_EQ(stored[i].uid, uid);
        EXPECT_EQ(stored[i].uidvalidity, 7);
        EXPECT_FALSE(stored[i].orphaned);
        EXPECT_EQ(stored[i].body_text, "body " + std::to_string(uid)) << "UID " << uid;
    }
    EXPECT_EQ(inbox_state(), std::make_pair(std::int64_t{7}, std::int64_t{3}));
}

// Only the UIDs asked for are stored: a FETCH for another UID (a change the
// server reports of its own accord) names no message of the slice.
TEST_F(SyncFakeTest, FetchForAUidNotAskedForStoresNothing) {
    auto report = sync(inbox(select_reply(1, 7, 2), header_line(1, 1) + header_line(9, 17),
                             body_line(1, 1) + body_line(9, 17)));
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(live_uids(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(report->pulled_new, 1u);
}

// A FETCH without a UID names no message the engine can store: its sequence
// number is no UID, and a row stored under it would stand for whichever
// message holds that UID, or for none.
TEST_F(SyncFakeTest, FetchWithoutUidStoresNothing) {
    std::string without_uid = "* 2 FETCH (FLAGS () INTERNALDATE \"01-Dec-2026 10:00:00 +0000\" "
                              "ENVELOPE " +
                              envelope_of(2) + " BODY[HEADER] " + literal(header_of(2)) + ")\r\n";
    // UIDs 1 and 3 exist; the answer for the second lacks its UID, and its
    // sequence number 2 lies inside the range asked for.
    auto report =
        sync(inbox(select_reply(2, 7, 4), header_line(1, 1) + without_uid, body_line(1, 1)));
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(live_uids(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(report->pulled_new, 1u);
}

// The server announces a new UIDVALIDITY in the middle of the header answer.
// Whatever the engine makes of that run, once the server says the new value
// on SELECT the folder holds each message once, under the new value.
TEST_F(SyncFakeTest, UidvalidityChangedBetweenSelectAndFetchConverges) {
    auto first = sync(inbox(select_reply(1, 7, 2),
                            "* OK [UIDVALIDITY 8] mailbox recreated\r\n" + header_line(1, 1),
                            body_line(1, 1)));
    std::size_t stored_under_old = 0;
    for (const Row& r : rows())
        stored_under_old += r.uidvalidity == 7 && !r.orphaned;

    auto second = sync(inbox(select_reply(1, 8, 2), header_line(1, 1), body_line(1, 1)));
    ASSERT_TRUE(second) << second.error().text();
    std::vector<Row> live;
    for (const Row& r : rows())
        if (!r.orphaned)
            live.push_back(r);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].uid, 1);
    EXPECT_EQ(live[0].uidvalidity, 8);
    EXPECT_EQ(live[0].body_text, "body 1");
    EXPECT_EQ(second->orphaned, stored_under_old);
    EXPECT_EQ(inbox_state().first, 8);
}

// A SELECT that gives no UIDVALIDITY, or 0 (which is none), leaves the folder
// as it is: nothing is fetched or stored under it, and what was stored under
// the folder's real UIDVALIDITY is not orphaned as if the mailbox had been
// replaced.
TEST_F(SyncFakeTest, SelectWithoutValidUidvalidityStoresNothing) {
    auto first = sync(inbox(select_reply(1, 7, 2), header_line(1, 1), body_line(1, 1)));
    ASSERT_TRUE(first) << first.error().text();
    for (std::string validity : {std::string(), std::string("* OK [UIDVALIDITY 0] ok\r\n")}) {
        std::string select = "* 2 EXISTS\r\n" + validity +
                             "* OK [UIDNEXT 3] ok\r\n{tag} OK [READ-WRITE] selected\r\n";
        auto report = sync(inbox(select, header_line(1, 1) + header_line(2, 2),
                                 body_line(1, 1) + body_line(2, 2)));
        ASSERT_TRUE(report) << report.error().text();
        for (const auto& line : transcript_)
            EXPECT_EQ(line.find("FETCH"), std::string::npos) << line;
        auto stored = rows();
        ASSERT_EQ(stored.size(), 1u) << validity;
        EXPECT_EQ(stored[0].uidvalidity, 7);
        EXPECT_FALSE(stored[0].orphaned);
        EXPECT_EQ(inbox_state(), std::make_pair(std::int64_t{7}, std::int64_t{1}));
    }
}

// A folder the server refuses to open ends the run with the refusal; what was
// stored of the folders before it stays, with their state.
TEST_F(SyncFakeTest, NoOnSelectOfOneFolder) {
    auto report = sync({
        {"LIST \"\" \"\\*\"", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                              "* LIST (\\HasNoChildren) \"/\" Broken\r\n{tag} OK listed\r\n"},
        {"SELECT \"?INBOX", select_reply(1, 7, 2)},
        {"SELECT \"?Broken", "{tag} NO [NONEXISTENT] no such mailbox\r\n"},
        {"UID FETCH .*ENVELOPE", header_line(1, 1) + "{tag} OK fetched\r\n"},
        {"UID FETCH .*BODY\\.PEEK\\[TEXT\\]", body_line(1, 1) + "{tag} OK fetched\r\n"},
        {"UID FETCH", "{tag} OK fetched\r\n"},
    });
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), SyncError::Kind::Protocol);
    EXPECT_NE(report.error().text().find("no such mailbox"), std::string::npos)
        << report.error().text();
    EXPECT_EQ(live_uids(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(inbox_state(), std::make_pair(std::int64_t{7}, std::int64_t{1}));
}

// Folders of a role are synchronised after the others, wherever the server
// lists them: each waits until everything fetched before it is stored.
TEST_F(SyncFakeTest, FoldersOfARoleComeAfterTheOthers) {
    auto report = sync({
        {"LIST \"\" \"\\*\"", "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n"
                              "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                              "* LIST (\\HasNoChildren \\Trash) \"/\" Trash\r\n"
                              "* LIST (\\HasNoChildren) \"/\" Plain\r\n{tag} OK listed\r\n"},
        {"SELECT", select_reply(0, 7, 1)},
        {"UID FETCH", "{tag} OK fetched\r\n"},
    });
    ASSERT_TRUE(report) << report.error().text();
    std::vector<std::string> selected;
    for (const auto& line : transcript_)
        if (auto at = line.find(" SELECT "); at != std::string::npos)
            selected.push_back(line.substr(at + 8));
    EXPECT_EQ(selected, (std::vector<std::string>{"\"INBOX\"\r\n", "\"Plain\"\r\n", "\"Sent\"\r\n",
                                                  "\"Trash\"\r\n"}));
}

// The connection ends in the middle of a slice: by BYE, or inside a literal.
// Lost in the header answer, the run fails and stores nothing of the slice,
// and the folder's state stays where it was so the next run fetches it again.
// Lost in the body answer, no message is stored with a part of its body:
// each has its whole body or none and is then marked as still to be fetched.
TEST_F(SyncFakeTest, ConnectionLostInTheMiddleOfASlice) {
    const std::string bye = "* BYE server shutting down\r\n";
    const std::string cut_header = "* 2 FETCH (UID 2 FLAGS () ENVELOPE " + envelope_of(2) +
                                   " BODY[HEADER] {400}\r\n" + header_of(2);
    const std::string cut_body = "* 2 FETCH (UID 2 BODY[TEXT] {400}\r\n" + text_of(2);
    struct Case {
        const char* name;
        bool in_headers;
        std::string answer; // sent before the connection is closed
    };
    const Case cases[] = {
        {"BYE in the header answer", true, header_line(1, 1) + bye},
        {"literal cut short in the header answer", true, header_line(1, 1) + cut_header},
        {"BYE in the body answer", false, body_line(1, 1) + bye},
        {"literal cut short in the body answer", false, body_line(1, 1) + cut_body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string headers = header_line(1, 1) + header_line(2, 2);
        std::vector<Rule> rules = {
            {"LIST \"\" \"\\*\"", kListInbox},
            {"SELECT", select_reply(2, 7, 3)},
            {"UID FETCH .*ENVELOPE", c.in_headers ? c.answer : headers + "{tag} OK fetched\r\n", 0,
             c.in_headers},
            {"UID FETCH .*BODY\\.PEEK\\[TEXT\\]", c.answer, 0, true},
            {"UID FETCH", "{tag} OK fetched\r\n"},
        };
        auto report = sync(rules);
        if (c.in_headers) {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().kind(), SyncError::Kind::Protocol);
            EXPECT_TRUE(rows().empty());
            EXPECT_EQ(inbox_state().second, 0);
            continue;
        }
        for (const Row& r : rows()) {
            SCOPED_TRACE("UID " + std::to_string(r.uid));
            EXPECT_TRUE(r.body_text.empty() || r.body_text == "body " + std::to_string(r.uid))
                << r.body_text;
            if (r.body_text.empty()) {
                EXPECT_EQ(r.fetch_state, "header_only");
            }
        }
    }
}

} // namespace
} // namespace orvan::sync
