// One stored message made ready for display, from rows and blobs written
// the way synchronisation writes them.

#include "api/message_steps.hpp"
#include "api/message_view.hpp"
#include "api/open.hpp"
#include "common/bytes.hpp"
#include "crypto/pgp/keys.hpp"
#include "crypto/pgp/message.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"
#include "store/threading.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with its whole content when it goes out of
// scope. RenderView declares one ahead of its core; members are destroyed in reverse order, so the
// fixture gives up its core before the directory under it is removed.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to live in a writable
        // string. It also creates the directory, under a name that is not in use yet, which keeps
        // parallel runs apart.
        auto templ = (fs::temp_directory_path() / "orvan-view-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        // With an error_code, filesystem errors are reported in ec and not thrown; an exception
        // that left this destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A body that still carries its own MIME headers: two header lines, an empty line, then the text.
// Tests tell the repaired form from this one by two searches: Content-Type occurs only in the
// headers, Hello only in the text.
constexpr const char* kRawMimeBody = "Content-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Transfer-Encoding: 8bit\r\n"
                                     "\r\n"
                                     "Hello 你好, this is the real text of the message.\r\n";

// Builds a row by hand, with no database behind it. Subject and sender hold encoded words, one in
// base64 and one in quoted-printable, while the recipients are plain, so one record covers both
// decoding and leaving a header as it is.
store::MessageRecord record_with(std::string body, std::string snippet) {
    store::MessageRecord r;
    r.id = 7;
    r.account_id = 1;
    r.folder_id = 2;
    r.uid = 3;
    r.message_id = "<m@x>";
    r.subject = "=?UTF-8?B?5rWL6K+V?=";
    r.from_text = "=?utf-8?q?J=C3=BCrgen?= <j@example.com>";
    r.recipients = "plain <p@example.com>";
    r.body_text = std::move(body);
    r.snippet_text = std::move(snippet);
    r.fetch_state = store::FetchState::HeaderOnly;
    r.received_at = 1000;
    return r;
}

// Repaired as a row that an older build stored.
PreparedMessage prepare(const store::MessageRecord& record) {
    // The second argument is the bound below which a row counts as old. For id 7 it is 8, so the
    // record lies just under it. stored_by_older_build puts the same kind of bound, the highest id
    // plus one, into the meta table for rows in a real store.
    return prepared_message_of(repair_message_on_read(record, record.id + 1));
}

TEST(RepairOnRead, DecodesHeadersAndRepairsMimeSourceInMemory) {
    auto prepared = prepare(record_with(kRawMimeBody, kRawMimeBody));
    EXPECT_EQ(prepared.subject, "测试");
    EXPECT_EQ(prepared.from_text, "Jürgen <j@example.com>");
    EXPECT_EQ(prepared.recipients, "plain <p@example.com>");
    // Two searches in opposite directions: the text has to survive the repair and the headers have
    // to go. The snippet was given the same MIME source, so it has to be repaired as well.
    EXPECT_NE(prepared.body_text.find("Hello 你好, this is the real text"), std::string::npos);
    EXPECT_EQ(prepared.body_text.find("Content-Type"), std::string::npos);
    EXPECT_EQ(prepared.snippet.find("Content-Type"), std::string::npos);
    // Without attachments the total is the byte length of the repaired body, not that of the
    // longer source in the record.
    EXPECT_EQ(prepared.total_size, std::int64_t(prepared.body_text.size()));
    auto dto = message_record_to_dto(prepared);
    EXPECT_EQ(dto.fetch_state, "headeronly");
    // A DTO made straight from the prepared record has no page and no attachments yet;
    // finish_message_view is the step that brings them in.
    EXPECT_FALSE(dto.safe_html);
    EXPECT_TRUE(dto.attachments.empty());

    // A clean body with a snippet of MIME source: the snippet comes from the
    // body, cut to 180 characters.
    std::string body(300, 'x');
    auto rebuilt = prepare(record_with(body, kRawMimeBody));
    // 300 characters are cut to 180 and the ellipsis is added after them, so the snippet ends up
    // 181 characters long.
    EXPECT_EQ(rebuilt.snippet, std::string(180, 'x') + "…");

    // Text that only looks like MIME source repairs to nothing: it stays.
    const std::string dashes = "News\r\n\r\n-----\r\nRoad works\r\n-----\r\nMain Street "
                               "is closed.\r\n-----\r\n";
    // The whole text is compared, so a changed line ending or a lost row of dashes fails as well.
    EXPECT_EQ(prepare(record_with(dashes, "News")).body_text, dashes);

    // An absent subject has to stay absent and not turn into an empty string.
    auto no_subject = record_with("text", "text");
    no_subject.subject.reset();
    EXPECT_FALSE(prepare(no_subject).subject);
}

// Finishes a view four times: with attachments and no HTML, with an HTML page, with HTML that is
// really MIME source, and with a body that starts with CSS.
TEST(FinishView, CleansResidueCountsSizesAndSanitises) {
    auto prepared = prepare(record_with("Twelve bytes", "Twelve bytes"));
    std::vector<store::AttachmentRow> attachments(2);
    attachments[0].id = 1;
    attachments[0].size = 100;
    attachments[0].filename = "a.pdf";
    attachments[1].id = 2;
    attachments[1].size = 250;
    attachments[1].content_id = "cid";
    auto view = finish_message_view(prepared, attachments, std::nullopt);
    // 12 bytes of body plus attachments of 100 and 250 bytes make 362.
    EXPECT_EQ(view.record.total_size, 362);
    ASSERT_EQ(view.record.attachments.size(), 2u);
    EXPECT_EQ(view.record.attachments[1].content_id, "cid");
    EXPECT_FALSE(view.safe_html);

    // One page for three rules: a link whose text names a different host than its target, a remote
    // image of one pixel, and a script.
    std::string html = "<p>Hi <a href=\"https://evil.example/\">bank.example</a></p>"
                       "<img src=\"https://track.example/p.gif\" width=\"1\" height=\"1\">"
                       "<script>alert(1)</script>";
    view = finish_message_view(prepared, {}, html);
    ASSERT_TRUE(view.safe_html);
    // The page is given twice, on the view and inside its record, and both copies have to agree.
    EXPECT_EQ(view.safe_html, view.record.safe_html);
    EXPECT_EQ(view.safe_html->find("<script"), std::string::npos);
    // The remote address leaves src, so showing the page does not load the image, and moves to
    // data-jurl, where it can still be read.
    EXPECT_EQ(view.safe_html->find("src=\"https://track"), std::string::npos);
    EXPECT_NE(view.safe_html->find("data-jurl=\"https://track.example/p.gif\""), std::string::npos);
    ASSERT_FALSE(view.links.empty());
    // The fields are the address, the shown text and the risky flag. The text says bank.example
    // but the target is evil.example, hence true. The bare link in the JSON test below has no text
    // of its own and gives false.
    EXPECT_EQ(view.links[0], (MessageLinkDto{"https://evil.example/", "bank.example", true}));

    // An HTML body that is MIME source kept as it came is no page to show:
    // the view falls back to the text.
    view = finish_message_view(prepared, {}, std::string(kRawMimeBody));
    EXPECT_FALSE(view.safe_html);
    EXPECT_FALSE(view.record.safe_html);
    // plain_html is made from body_text, so there is still something to read when the HTML is
    // turned down.
    EXPECT_NE(view.plain_html.find("Twelve bytes"), std::string::npos);

    auto css = prepare(
        record_with(".x{color:red} @media screen{.y{margin:0}} Real words here", "snippet"));
    view = finish_message_view(css, {}, std::nullopt);
    EXPECT_EQ(view.record.body_text.find("color"), std::string::npos);
    // The size has to follow the cleaned body: a total counted before the CSS was taken out would
    // be larger and fail here.
    EXPECT_EQ(view.record.total_size, std::int64_t(view.record.body_text.size()));
}

TEST(FinishView, AnswerJsonHasItsKeysInOrder) {
    auto prepared = prepare(record_with("see https://a.example/", "s"));
    auto json = to_json(finish_message_view(prepared, {}, std::nullopt));
    std::string keys;
    // The expected order is not alphabetical, so to_json has to return a JSON type that keeps
    // insertion order. The default nlohmann object type sorts its keys and would give links first.
    for (const auto& [key, value] : json.items())
        keys += key + " ";
    EXPECT_EQ(keys, "record plainHtml safeHtml links ");
    // Without a page the key is still there, with null as its value, so a reader finds the same
    // four keys either way.
    EXPECT_TRUE(json["safeHtml"].is_null());
    EXPECT_EQ(json["links"].dump(), R"([{"url":"https://a.example/","text":"","risky":false}])");
}

// The rows fix these rules: the address comes from the last pair of angle brackets, outer spaces
// are dropped, brackets in the wrong order leave the text as it is, and only ASCII letters become
// lower case. So ÜNÏ turns into ÜnÏ, with just its N changed.
TEST(BareAddress, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Alice <Alice@Example.COM>", "alice@example.com"},
        {"  bob@EXAMPLE.com ", "bob@example.com"},
        {"a <x> b <Y@z>", "y@z"},
        {"odd > order <", "odd > order <"},
        {"Ünï <ÜNÏ@Example.com>", "ÜnÏ@example.com"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bare_address(c.in), c.out) << c.in;
}

TEST(HeaderSubject, StopsAtTheEndOfTheHeaderBlock) {
    // The field name matches in upper case too, and the value loses its two leading spaces and its
    // trailing one.
    EXPECT_EQ(header_subject("From: a\nSUBJECT:  Hi there \nTo: b\n\nbody"), "Hi there");
    // The empty line closes the header block, so what follows is body text even if it looks like a
    // field.
    EXPECT_EQ(header_subject("From: a\n\nSubject: not a header"), std::nullopt);
    // In a mail header a line that starts with a space continues the line before it, so it cannot
    // open a field of its own.
    EXPECT_EQ(header_subject(" Subject: folded\n"), std::nullopt);
    EXPECT_EQ(header_subject(""), std::nullopt);
}

// Renders messages with a real core opened on a temporary directory. A test puts blobs and rows in
// through the helpers and then calls render; exec_insert, store and stored_body take the database
// lock for their own duration, so none of them leaves it held when rendering starts.
class RenderView : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_ephemeral_core(dir.path());
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null
        // core.
        ASSERT_TRUE(opened) << opened.error().text();
        core = std::move(*opened);
        account = exec_insert("INSERT INTO account(uuid, provider, auth_type, email, cred_ref) "
                              "VALUES ('a1', 'imap', 'password', 'Me@Example.com', 'c1')");
        folder = exec_insert("INSERT INTO folder(account_id, remote_name, display_name) "
                             "VALUES (" +
                             std::to_string(account) + ", 'INBOX', 'INBOX')");
    }

    // Runs the statement it is given, which in one test is an UPDATE whose returned id is ignored.
    // The row id is read under the same lock as the statement, so no other insert made under that
    // lock can come between them.
    std::int64_t exec_insert(const std::string& sql) {
        auto lock = sync::lock_db(*core->db());
        EXPECT_TRUE(lock);
        auto done = (*lock)->execute(sql);
        EXPECT_TRUE(done) << done.error().text();
        return (*lock)->last_insert_rowid();
    }

    // Gives back the reference that goes into body_html_ref or raw_ref. The blob is filed under
    // the test account, so SetUp must have inserted that row already.
    std::string blob(std::string_view content) {
        auto ref = core->blobs()->write_blob(account, as_bytes(content));
        EXPECT_TRUE(ref) << ref.error().text();
        return *ref;
    }

    // Fills in identity, place and time, whatever the caller put there, so a test sets only the
    // fields it is about. The counter keeps messages distinct: the first is u1 with uid 1 received
    // at 1000, the second u2 with uid 2 at 2000.
    std::int64_t store(store::NewMessage m) {
        m.uuid = "u" + std::to_string(++counter);
        m.account_id = account;
        m.folder_id = folder;
        m.uid = counter;
        m.uidvalidity = 1;
        m.received_at = 1000 * counter;
        m.body_complete = true;
        auto lock = sync::lock_db(*core->db());
        auto outcome = store::upsert_message(**lock, m);
        EXPECT_TRUE(outcome) << outcome.error().text();
        return outcome->id;
    }

    // Waits on the core's runtime until the asynchronous render is done, so a test gets a plain
    // result.
    ApiResult<MessageViewDto> render(std::int64_t id) {
        return core->runtime().block_on(render_message_view(*core, id));
    }

    // The rows stored so far count as an older build's.
    void stored_by_older_build() {
        // With messages 1 to 3 present the bound becomes 4. On an empty table MAX is null,
        // COALESCE makes it 0 and the bound is 1. REPLACE lets a later call move the bound.
        exec_insert("INSERT OR REPLACE INTO meta(key, value) SELECT "
                    "'bodies_read_by_header_from', COALESCE(MAX(id), 0) + 1 FROM message");
    }

    // Reads the body from its row and not through the view, to compare what is stored before and
    // after rendering. A failed read and a missing row both give "?".
    std::string stored_body(std::int64_t id) {
        auto lock = sync::lock_db(*core->db());
        auto record = store::get_message_record(**lock, id);
        return record && *record ? (*record)->body_text : "?";
    }

    TempDir dir;
    std::shared_ptr<AppCore> core;
    std::int64_t account = 0;
    std::int64_t folder = 0;
    int counter = 0;
};

// An id without a row comes back as an error value, not as an empty view, and its text names the
// layer and the id that was asked for.
TEST_F(RenderView, MissingMessageIsAStoreError) {
    auto view = render(999);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().text(), "存储层: not found: message 999");
}

// Renders one message twice and then compares the stored body with the one read at the start. The
// second round has to repair the body again, as the first may leave no trace in the store.
TEST_F(RenderView, HtmlBodyAndRepairsNeverWriteTheStore) {
    store::NewMessage m;
    m.from_text = "Alice <alice@example.com>";
    m.body_text = kRawMimeBody;
    m.body_html_ref = blob("<p>Hi</p><img src=\"http://pixel.example/t.gif\" width=1 height=1>");
    std::int64_t id = store(m);
    // Has to follow store: the bound comes from the ids present at this moment. Called on the
    // empty table it would be 1, and the message with id 1 would not count as old.
    stored_by_older_build();
    std::string before = stored_body(id);
    for (int round = 0; round < 2; ++round) {
        auto view = render(id);
        ASSERT_TRUE(view) << view.error().text();
        EXPECT_NE(view->record.body_text.find("Hello 你好"), std::string::npos);
        EXPECT_EQ(view->record.body_text.find("Content-Type"), std::string::npos);
        ASSERT_TRUE(view->safe_html);
        EXPECT_NE(view->safe_html->find("data-jurl=\"http://pixel.example/t.gif\""),
                  std::string::npos);
        EXPECT_FALSE(view->record.is_encrypted);
        EXPECT_EQ(view->record.fetch_state, "full");
    }
    EXPECT_EQ(stored_body(id), before);

    store::NewMessage missing;
    missing.body_text = "text";
    // A reference to a blob that was never written. The missing page must not fail the whole
    // answer: the render succeeds and only safe_html stays empty.
    missing.body_html_ref = std::string("1/ab/cd/") + std::string(64, 'a') + ".zst";
    auto view = render(store(missing));
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_FALSE(view->safe_html);
    EXPECT_FALSE(view->record.safe_html);
}

TEST_F(RenderView, OpenPgpStates) {
    auto own = crypto::generate_keypair("me@example.com", "Me", "");
    auto sender = crypto::generate_keypair("alice@example.com", "Alice", "");
    ASSERT_TRUE(own && sender);
    // The plaintext opens with a Subject line of its own, which decrypt_stored_message is expected
    // to return at the end of this test.
    auto signed_text = crypto::encrypt_and_sign("Subject: inner\n\nsecret words",
                                                {own->public_armored}, sender->secret_armored, "");
    // No signing key is passed here, so this message is encrypted but carries no signature.
    auto unsigned_text =
        crypto::encrypt_and_sign("secret words", {own->public_armored}, std::nullopt, "");
    ASSERT_TRUE(signed_text && unsigned_text);

    // The armored text goes only into the raw blob and body_text holds something else, so a view
    // that reports encryption must have got that from the raw source.
    auto encrypted = [&](const std::string& armored, const std::string& from) {
        store::NewMessage m;
        m.from_text = from;
        m.body_text = "stored body";
        m.raw_ref = blob("Content-Type: text/plain\r\n\r\n" + armored);
        return store(m);
    };
    std::int64_t signed_id = encrypted(*signed_text, "Alice <ALICE@example.com>");
    std::int64_t unsigned_id = encrypted(*unsigned_text, "Alice <alice@example.com>");
    // The signature is Alice's but the sender is Eve, for whom no key is ever stored, so it cannot
    // be confirmed for this sender.
    std::int64_t stranger_id = encrypted(*signed_text, "Eve <eve@example.com>");
    // Starts like an armored message but holds nothing that can be opened, so it has to stay
    // locked even once the secret key is there.
    std::int64_t cut_id = encrypted("-----BEGIN PGP MESSAGE-----\n\nAAAA\n", "a@example.com");
    store::NewMessage only_body;
    // The same armored text in body_text alone, with no raw blob behind it: this is not reported
    // as encrypted.
    only_body.body_text = *signed_text;
    std::int64_t body_only_id = store(only_body);

    // An empty state means that no signature was judged, as for a locked message, whose signature
    // lies inside the encryption.
    struct Expect {
        std::int64_t id;
        bool encrypted, locked;
        std::optional<std::string> state;
    };
    // ASSERT_TRUE returns from this lambda only: a failed render ends its own check and the later
    // ones still run. The message id is printed to tell them apart.
    auto check = [&](const Expect& e) {
        auto view = render(e.id);
        ASSERT_TRUE(view) << view.error().text();
        EXPECT_EQ(view->record.is_encrypted, e.encrypted) << e.id;
        EXPECT_EQ(view->record.pgp_locked, e.locked) << e.id;
        EXPECT_EQ(view->record.pgp_signature_state, e.state) << e.id;
    };
    // No secret key stored for the account's address yet.
    check({signed_id, true, true, std::nullopt});
    check({body_only_id, false, false, std::nullopt});

    exec_insert("INSERT INTO pgp_key(email, key_armored, fingerprint, source, created_at, "
                "updated_at, secret_armored) VALUES ('me@example.com', '" +
                own->public_armored + "', '" + own->fingerprint + "', 'manual', 1, 1, '" +
                own->secret_armored + "')");
    // Alice's row has a public key and no secret one, which is enough to check what she signed.
    exec_insert("INSERT INTO pgp_key(email, key_armored, fingerprint, source, created_at, "
                "updated_at) VALUES ('alice@example.com', '" +
                sender->public_armored + "', '" + sender->fingerprint + "', 'manual', 1, 1)");
    check({signed_id, true, false, "verified"});
    check({unsigned_id, true, false, "unsigned"});
    check({stranger_id, true, false, "unverified"});
    check({cut_id, true, true, std::nullopt});

    auto decrypted = core->runtime().block_on(decrypt_stored_message(*core, signed_id));
    ASSERT_TRUE(decrypted) << decrypted.error().text();
    EXPECT_EQ(decrypted->subject, "inner");
}

// An opened message shows what was encrypted, not the stored body (the
// encrypted form, or nothing for PGP/MIME): its text, the page and links
// made from it, and an HTML body sanitised as any other. One that does not
// open keeps the stored body.
TEST_F(RenderView, OpenedMessageShowsTheDecryptedContent) {
    auto own = crypto::generate_keypair("me@example.com", "Me", "");
    ASSERT_TRUE(own);
    exec_insert("INSERT INTO pgp_key(email, key_armored, fingerprint, source, created_at, "
                "updated_at, secret_armored) VALUES ('me@example.com', '" +
                own->public_armored + "', '" + own->fingerprint + "', 'manual', 1, 1, '" +
                own->secret_armored + "')");
    // Two alternatives of one message: the body has to come from the text part and the page from
    // the HTML part. The onclick and the script are there to be removed.
    const std::string inner_mime =
        "Content-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
        "--in\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "Meet at https://meet.example/room 你好\r\n"
        "--in\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<p onclick=\"x()\">Meet <a href=\"https://meet.example/room\">here</a></p>"
        "<script>steal()</script>\r\n--in--\r\n";
    // Encrypts to the account's own key without a signature and puts the result right behind
    // raw_head, which must therefore end with the empty line that closes the headers.
    auto stored = [&](const std::string& plaintext, const std::string& body,
                      const std::string& raw_head) {
        auto armored =
            crypto::encrypt_and_sign(plaintext, {own->public_armored}, std::nullopt, "").value();
        store::NewMessage m;
        m.from_text = "a@example.com";
        m.body_text = body;
        m.raw_ref = blob(raw_head + armored);
        return store(m);
    };
    // The PGP/MIME form, with nothing in the stored body. The source stops after the armored data,
    // without a closing boundary, and still has to open.
    std::int64_t pgp_mime = stored(inner_mime, "",
                                   "Content-Type: multipart/encrypted; boundary=b;\r\n"
                                   " protocol=\"application/pgp-encrypted\"\r\n\r\n--b\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n");
    // The inline form. Its plaintext is not MIME, so the view has text and no page. The stored
    // body is just the armor line, which the last check expects back.
    std::int64_t inline_text =
        stored("Plain words, see https://plain.example/\n", "-----BEGIN PGP MESSAGE-----",
               "Content-Type: text/plain\r\n\r\n");

    auto view = render(pgp_mime);
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(view->record.pgp_signature_state, "unsigned");
    // The match is exact: the line break in front of a boundary belongs to the boundary, so the
    // text ends without one.
    EXPECT_EQ(view->record.body_text, "Meet at https://meet.example/room 你好");
    EXPECT_EQ(view->record.total_size, std::int64_t(view->record.body_text.size()));
    ASSERT_TRUE(view->safe_html);
    EXPECT_NE(view->safe_html->find("Meet"), std::string::npos);
    EXPECT_EQ(view->safe_html->find("steal"), std::string::npos);
    EXPECT_EQ(view->safe_html->find("onclick"), std::string::npos);
    EXPECT_NE(view->plain_html.find("你好"), std::string::npos);
    ASSERT_FALSE(view->links.empty());
    EXPECT_EQ(view->links[0].url, "https://meet.example/room");

    view = render(inline_text);
    ASSERT_TRUE(view) << view.error().text();
    // Only the start is fixed; what becomes of the final newline is left open.
    EXPECT_EQ(view->record.body_text.find("Plain words"), 0u) << view->record.body_text;
    EXPECT_FALSE(view->safe_html);
    ASSERT_FALSE(view->links.empty());
    EXPECT_EQ(view->links[0].url, "https://plain.example/");

    // Without a secret key the next render is locked again, so the text decrypted a moment ago
    // must not be reused.
    exec_insert("UPDATE pgp_key SET secret_armored = NULL");
    view = render(inline_text);
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_TRUE(view->record.pgp_locked);
    EXPECT_EQ(view->record.body_text, "-----BEGIN PGP MESSAGE-----");
}

TEST_F(RenderView, HostileBodiesGiveASafeBoundedAnswer) {
    // A body with NUL bytes and invalid UTF-8, an HTML body nested 10,000
    // deep, and 20,000 links. (A body past the page's limit is cut: see the
    // page's own tests.)
    store::NewMessage m;
    // sizeof counts the closing NUL, hence the minus one. Pointer and length together keep the NUL
    // inside the text, where a plain C string would end after "start".
    constexpr char kHostile[] = "start\0middle\xff\xfe end http://a.example/x\n";
    m.body_text = std::string(kHostile, sizeof kHostile - 1);
    // Adds a single unbroken word of 1,048,576 characters.
    m.body_text += std::string(1 << 20, 'z') + "\n";
    std::string deep;
    // No tag opened here is closed, so every pass goes one level deeper.
    for (int i = 0; i < 10000; ++i)
        deep += "<div><a href=\"https://x" + std::to_string(i % 20000) + ".example/\">";
    for (int i = 0; i < 20000; ++i)
        deep += "<a href=\"https://y" + std::to_string(i) + ".example/\">z</a>";
    m.body_html_ref = blob(deep);
    auto view = render(store(m));
    ASSERT_TRUE(view) << view.error().text();
    // The closing tags show that the page was finished and not broken off partway.
    EXPECT_TRUE(view->plain_html.ends_with("</p></body></html>"));
    // This address stands behind the NUL and the invalid bytes, so they must not end the search
    // for links.
    EXPECT_NE(view->plain_html.find("<a data-jurl=\"http://a.example/x\">"), std::string::npos);
    ASSERT_TRUE(view->safe_html);
    EXPECT_FALSE(view->links.empty());
    // The answer is valid JSON text whatever bytes the body held.
    std::string text = dump_json(to_json(*view));
    // The false turns exceptions off: text that cannot be parsed comes back as a discarded value,
    // which is what is tested.
    EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
}

} // namespace
} // namespace orvan::api
