// Encrypted mail read as a user reads it: a key pair made by the key
// command, mail encrypted and signed by an independent OpenPGP
// implementation (the "openpgp" npm package) delivered to the test Dovecot,
// synchronised, and opened by the message view; and encrypted mail sent to
// that correspondent and read there.

#include "api/compose.hpp"
#include "api/keys.hpp"
#include "api/message_view.hpp"
#include "api/sync.hpp"
#include "api/tests/live_account.hpp"
#include "core/api/tests/outbox_fixture.hpp"
#include "crypto/pgp/message.hpp"
#include "tests/support/test_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>

namespace orvan::api::testing {
namespace {

using nlohmann::json;

// The node OpenPGP peer (tests/node/pgp_peer.mjs): one request, one answer.
json node_peer(const fs::path& dir, const json& request) {
    // Numbers the request files so that several calls in one directory do not overwrite each
    // other.
    static int counter = 0;
    auto file = dir / ("request-" + std::to_string(counter++) + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node is started to read it.
    std::ofstream(file) << request.dump();
    std::string out;
    FILE* pipe = ::popen(("node '" + std::string(ORVAN_SOURCE_DIR) + "/tests/node/pgp_peer.mjs' '" +
                          file.string() + "'")
                             .c_str(),
                         "r");
    if (pipe) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        ::pclose(pipe);
    }
    // Parsing with exceptions off turns bad output into a discarded value. The check then prints
    // the raw output, and the caller receives an empty object, on which value() lookups give their
    // defaults.
    auto answer = json::parse(out, nullptr, false);
    EXPECT_TRUE(!answer.is_discarded() && answer.value("ok", false)) << out;
    return answer.is_discarded() ? json::object() : answer;
}

// The two-part form of PGP/MIME: a control part saying "Version: 1", then the armored data as an
// octet stream. The subject is also used in the Message-ID, so each subject gives a distinct
// message.
std::string pgp_mime(const std::string& subject, const std::string& armored) {
    return "From: Carol <carol@example.org>\r\nTo: me\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject +
           "@example.org>\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\r\n"
           " boundary=\"outer\"\r\n\r\n--outer\r\nContent-Type: application/pgp-encrypted\r\n\r\n"
           "Version: 1\r\n\r\n--outer\r\n"
           "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
           armored + "\r\n--outer--\r\n";
}

// The armored text is the whole plain body. Nothing in the headers announces encryption, so it can
// be recognised only from the body.
std::string inline_pgp(const std::string& subject, const std::string& armored) {
    return "From: carol@example.org\r\nTo: me\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           subject +
           "@example.org>\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           armored + "\r\n";
}

// Accounts here need a working IMAP side as well, so they are built from a leased pool user
// instead of through add_account_for, whose IMAP server is never contacted.
class PgpMailLive : public OutboxCoreTest {
protected:
    // An account that synchronises from the test Dovecot and sends through
    // the test SMTP server, as the same pool user.
    std::int64_t add_mail_account(const orvan::testing::ImapUserLease& user) {
        auto id =
            run(add_account(core_, testing::live_account_config(user.user()), user.password()));
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : 0;
    }
    // Looks the message up by its whole subject, so a test must give each message a subject of its
    // own. If rendering fails, the error is recorded and an empty view returned.
    MessageViewDto view_of(const std::string& subject) {
        auto id = db([&](store::Database& d) -> store::StoreResult<std::int64_t> {
            auto n = d.query_int("SELECT id FROM message WHERE subject = ?1", subject);
            if (!n)
                return std::unexpected(store::StoreError(n.error()));
            return *n;
        });
        auto view = run(render_message_view(*core_, id));
        EXPECT_TRUE(view) << subject << ": " << view.error().text();
        return view ? std::move(*view) : MessageViewDto{};
    }
};

TEST_F(PgpMailLive, EncryptedMailToTheUsersNewKeyOpens) {
    auto user = orvan::testing::lease_imap_user();
    auto account = add_mail_account(user);
    // A passphrase the page keeps; reading must not need it.
    auto pair = run(generate_key_pair(*core_, user.user(), "Me", "correct horse"));
    ASSERT_TRUE(pair) << pair.error();
    // Carol writes and signs the mail. The stranger's key is only ever a recipient, one for which
    // the user holds no secret key.
    auto carol = node_peer(dir_, {{"op", "generate"}, {"email", "carol@example.org"}});
    auto stranger = node_peer(dir_, {{"op", "generate"}, {"email", "other@example.org"}});
    // Gives the core the public key belonging to carol's signatures, which are expected to be
    // "verified" below.
    auto imported = run(
        import_key(*core_, "carol@example.org", carol["publicKey"].get<std::string>(), "manual"));
    ASSERT_TRUE(imported) << imported.error().text();

    // Carol signs everything and only the recipient key varies. An answer without a message
    // becomes an empty string, which the assertion on both armored texts catches.
    auto encrypt = [&](const std::string& text, const std::string& to_key) -> std::string {
        return node_peer(dir_, {{"op", "encrypt"},
                                {"recipientKey", to_key},
                                {"text", text},
                                {"signingKey", carol["privateKey"].get<std::string>()}})
            .value("message", "");
    };
    // A complete MIME entity with its own Content-Type, as PGP/MIME encrypts one. The script
    // element is there to show that HTML which appears only after decryption is sanitised too.
    const std::string inner = "Content-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
                              "--in\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                              "The plan is at https://plan.example/x 你好\r\n"
                              "--in\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                              "<p>The plan is <a href=\"https://plan.example/x\">here</a> 你好</p>"
                              "<script>alert(1)</script>\r\n--in--\r\n";
    const std::string mime_armored = encrypt(inner, pair->public_armored);
    // Inline mail encrypts the bare words, with no MIME header inside.
    const std::string inline_armored = encrypt("Inline words 再见\r\n", pair->public_armored);
    ASSERT_FALSE(mime_armored.empty() || inline_armored.empty());
    // One letter of the encrypted data changed, well inside the armor.
    std::string tampered = mime_armored;
    // The blank line ends the armor's headers. Counting 40 from its first newline, with the data
    // starting at 2, lands on the 39th character of the data.
    const auto body_at = tampered.find("\n\n") + 40;
    // An A becomes B and anything else becomes A, so the character always changes yet stays in the
    // armor's alphabet: the data is damaged, not the armor's form.
    tampered[body_at] = tampered[body_at] == 'A' ? 'B' : 'A';

    orvan::testing::seed_message(user.user(), "INBOX", pgp_mime("pgp-mime", mime_armored));
    orvan::testing::seed_message(user.user(), "INBOX", inline_pgp("pgp-inline", inline_armored));
    orvan::testing::seed_message(user.user(), "INBOX", pgp_mime("pgp-tampered", tampered));
    orvan::testing::seed_message(
        user.user(), "INBOX",
        pgp_mime("pgp-other-key",
                 encrypt("not for you", stranger["publicKey"].get<std::string>())));
    // One run fetches all four messages; the callback drops the events, since only the stored
    // result matters here.
    auto report = run(run_account_sync(core_, account, [](std::vector<sync::SyncEventPayload>) {}));
    ASSERT_TRUE(report) << report.error().text();

    auto mime = view_of("pgp-mime");
    EXPECT_TRUE(mime.record.is_encrypted);
    EXPECT_FALSE(mime.record.pgp_locked);
    EXPECT_EQ(mime.record.pgp_signature_state, "verified");
    // The line break before a boundary belongs to the boundary, so the text ends without one.
    EXPECT_EQ(mime.record.body_text, "The plan is at https://plan.example/x 你好");
    ASSERT_TRUE(mime.safe_html);
    EXPECT_NE(mime.safe_html->find("The plan is"), std::string::npos);
    EXPECT_EQ(mime.safe_html->find("alert"), std::string::npos);
    EXPECT_NE(mime.plain_html.find("你好"), std::string::npos);
    // Checked with ASSERT because the first element is read next.
    ASSERT_FALSE(mime.links.empty());
    EXPECT_EQ(mime.links[0].url, "https://plan.example/x");

    auto in_text = view_of("pgp-inline");
    EXPECT_TRUE(in_text.record.is_encrypted);
    EXPECT_FALSE(in_text.record.pgp_locked);
    EXPECT_EQ(in_text.record.pgp_signature_state, "verified");
    // Only the beginning is compared, which leaves room for a line ending after the words.
    EXPECT_EQ(in_text.record.body_text.find("Inline words 再见"), 0u) << in_text.record.body_text;

    // Damaged data and a foreign key end alike: the mail is still marked as encrypted, it stays
    // locked, and there is no signature state at all, not even a negative one.
    for (const char* subject : {"pgp-tampered", "pgp-other-key"}) {
        auto locked = view_of(subject);
        EXPECT_TRUE(locked.record.is_encrypted) << subject;
        EXPECT_TRUE(locked.record.pgp_locked) << subject;
        EXPECT_FALSE(locked.record.pgp_signature_state) << subject;
    }
}

// Sent encrypted to the correspondent, who reads it and finds it signed by
// the user's new key; the answer comes back encrypted and opens.
TEST_F(PgpMailLive, EncryptedRoundTripWithACorrespondent) {
    auto user = orvan::testing::lease_imap_user();
    auto account = add_mail_account(user);
    auto pair = run(generate_key_pair(*core_, user.user(), "", "pw"));
    ASSERT_TRUE(pair) << pair.error();
    auto carol = node_peer(dir_, {{"op", "generate"}, {"email", "carol@example.org"}});
    // The key is imported before composing, as the mail is to be encrypted to this address.
    ASSERT_TRUE(run(
        import_key(*core_, "carol@example.org", carol["publicKey"].get<std::string>(), "manual")));

    auto marker = unique_marker("pgp-round");
    ComposeDto compose;
    compose.account_id = account;
    compose.to = {"carol@example.org"};
    compose.subject = marker;
    compose.body_text = "Question " + marker;
    compose.encrypt = true;
    auto sent = run(enqueue_mail(*core_, compose, {}, clock_.clock()));
    ASSERT_TRUE(sent) << sent.error().text();
    // The item is already sent when enqueue_mail returns; no separate outbox run is needed.
    ASSERT_EQ(sent->state, "sent") << sent->detail;
    // The body is encrypted, so the marker can be found only because it also stands in the clear
    // outside the armor.
    auto captured = captured_with(marker);
    ASSERT_EQ(captured.size(), 1u);
    // Cuts the armored block out of the raw mail, since the peer is given the armor without its
    // MIME wrapping.
    auto armored = crypto::extract_pgp_message(captured[0].data);
    ASSERT_TRUE(armored);
    // Carol's secret key opens the message, and the user's public key lets the peer check who
    // signed it.
    auto read = node_peer(dir_, {{"op", "decrypt"},
                                 {"secretKey", carol["privateKey"]},
                                 {"message", *armored},
                                 {"signerKey", pair->public_armored}});
    // The inner message: its header in the clear, its text body encoded.
    EXPECT_NE(read.value("data", "").find("Subject: " + marker), std::string::npos) << read;
    // Exactly one signature is expected, besides its being valid.
    EXPECT_EQ(read["signatures"], 1);
    EXPECT_EQ(read["verified"], true);

    // The roles are reversed: encrypted to the user's new key and signed by carol, with a single
    // text part inside.
    auto answer = node_peer(dir_, {{"op", "encrypt"},
                                   {"recipientKey", pair->public_armored},
                                   {"text", "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                            "Answer to " +
                                                marker + "\r\n"},
                                   {"signingKey", carol["privateKey"].get<std::string>()}});
    // The prefix gives the answer a subject of its own, apart from the question's bare marker,
    // because view_of compares the whole subject.
    orvan::testing::seed_message(user.user(), "INBOX",
                                 pgp_mime("re-" + marker, answer.value("message", "")));
    ASSERT_TRUE(run(run_account_sync(core_, account, [](std::vector<sync::SyncEventPayload>) {})));
    auto view = view_of("re-" + marker);
    EXPECT_FALSE(view.record.pgp_locked);
    EXPECT_EQ(view.record.pgp_signature_state, "verified");
    // The encrypted text ended in CRLF; the body shown has lost that last line break.
    EXPECT_EQ(view.record.body_text, "Answer to " + marker);
}

} // namespace
} // namespace orvan::api::testing
