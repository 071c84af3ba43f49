// Attachments read from the loopback Dovecot: stored content first, the
// server when it is not stored, a UIDVALIDITY that changed under the stored
// rows, a 20 MB part, and listing a message's attachments again.

#include "api/accounts.hpp"
#include "api/attachments.hpp"
#include "api/open.hpp"
#include "api/tests/live_account.hpp"
#include "common/base64.hpp"
#include "crypto/tests/temp_dir.hpp"
#include "mail/attachments.hpp"
#include "protocol/tls.hpp"
#include "store/attachments.hpp"
#include "store/threading.hpp"
#include "sync/db_handle.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;
using orvan::testing::doveadm;
using orvan::testing::seed_message;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// Reads in binary mode so CRLF and NUL bytes come through unchanged. A file that cannot be opened
// gives an empty string, which a comparison with the expected content then reports.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Breaks the Base64 text into lines of 76 characters, the longest MIME allows, each ended by CRLF.
// One full line holds 57 bytes of data; the 30 bytes of kHello become a single line of 40
// characters, and empty data gives no line at all.
std::string base64_lines(std::string_view data) {
    const std::string flat = base64_encode(as_bytes(data));
    std::string out;
    for (std::size_t i = 0; i < flat.size(); i += 76)
        out += flat.substr(i, 76) + "\r\n";
    return out;
}

std::string multipart(const std::string& subject,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
    // The text body is always part 1, so the first entry of `parts` gets part path "2". The
    // boundary is the bare letter B, so a body must not contain a line starting with "--B"; Base64
    // cannot, as it has no hyphen.
    std::string raw = "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n"
                      "\r\n--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n";
    // The CRLF added after each body belongs to the following boundary line and not to the part,
    // so a body that has to end in a line break must bring its own.
    for (const auto& [headers, body] : parts)
        raw += "--B\r\n" + headers + "\r\n\r\n" + body + "\r\n";
    return raw + "--B--\r\n";
}

const std::string kHello = "hello, attachment\r\n第二行\r\n";
const std::string kNotes = "caf\xc3\xa9 = 5\r\n";

// Gives each test a fresh core in a temporary directory, with one account on the live server under
// a leased user and an INBOX row. Messages are seeded on the server and written to the store by
// hand instead of being synchronised, which lets a test make the two disagree and then see which
// of them the attachment calls rely on.
class AttachmentsLive : public ::testing::Test {
protected:
    void SetUp() override {
        // The test CA has to be trusted before the core makes a TLS connection. TearDown clears
        // it, so it does not stay in force for later tests in the same process.
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        auto opened = open_ephemeral_core(dir.path());
        ASSERT_TRUE(opened) << opened.error().text();
        core = std::move(*opened);
        auto id =
            run(add_account(core, testing::live_account_config(lease.user()), lease.password()));
        ASSERT_TRUE(id) << id.error().text();
        account = *id;
        // Needs both the core and `account`, since the folder row is written under that account.
        inbox = add_folder("INBOX");
    }
    void TearDown() override {
        // The core goes first, so it is gone before the trust anchors it was using are cleared.
        core.reset();
        protocol::testing::clear_extra_trust_anchors();
    }
    // Runs the coroutine on the core's runtime and blocks the test thread until it ends. Keep it
    // out of the work given to locked(): that holds the database lock, which the coroutine may
    // itself be waiting for.
    template <class T> T run(asio::awaitable<T> task) {
        return core->runtime().block_on(std::move(task));
    }
    // The guard lives until `work` has returned, so the statements inside run under one hold of
    // the lock. The result is returned by value and stays usable afterwards.
    template <class F> auto locked(F work) {
        auto db = sync::lock_db(*core->db());
        return work(**db);
    }
    void sql(const std::string& statement) {
        ASSERT_TRUE(locked([&](store::Database& db) { return db.execute(statement); }));
    }
    std::uint32_t status(const std::string& mailbox, const std::string& field) {
        // The flow format prints name=value pairs, so for "uidnext=3" the number starts one
        // character past the end of the name, and stoul stops at the first character that is not a
        // digit. When the field is missing the test is marked failed and 0 is returned, which
        // avoids parsing unrelated output.
        auto r = doveadm({"-f", "flow", "mailbox", "status", "-u", lease.user(), field, mailbox});
        const auto at = r.output.find(field + "=");
        EXPECT_NE(at, std::string::npos) << r.output;
        return at == std::string::npos ? 0 : std::stoul(r.output.substr(at + field.size() + 1));
    }
    std::int64_t add_folder(const std::string& name) {
        // A message is seeded first so that the mailbox is there when its UIDVALIDITY is asked
        // for. This seed gets no row in the store; it just takes up a UID on the server.
        seed_message(lease.user(), name, "Subject: seed\r\n\r\nx\r\n");
        return locked([&](store::Database& db) -> std::int64_t {
            EXPECT_TRUE(db.execute("INSERT INTO folder(account_id, remote_name, display_name, "
                                   "uidvalidity) VALUES (?1, ?2, ?2, ?3)",
                                   account, name, std::int64_t{status(name, "uidvalidity")}));
            return db.last_insert_rowid();
        });
    }
    // Seeds the message and stores it as a synchronisation would: its row
    // under the server's UID and UIDVALIDITY, and its attachment rows unless
    // `rows` is false.
    std::int64_t store_message(std::int64_t folder, const std::string& mailbox,
                               const std::string& raw, bool rows = true) {
        seed_message(lease.user(), mailbox, raw);
        store::NewMessage m;
        // The next UID minus one is the UID of the message just delivered: if the seed took 1 and
        // this message 2, uidnext is 3 and the result 2. That holds as long as nothing else is
        // delivered to the mailbox between the two calls.
        m.uid = status(mailbox, "uidnext") - 1;
        m.uidvalidity = status(mailbox, "uidvalidity");
        // Folder and UID together keep the made-up ids apart within a test. The raw messages have
        // no Message-ID of their own, so the row's one is built from the same value.
        m.uuid = "uuid-" + std::to_string(folder) + "-" + std::to_string(m.uid);
        m.account_id = account;
        m.folder_id = folder;
        m.message_id = "<" + m.uuid + "@x>";
        m.subject = "s";
        m.received_at = 1000 + m.uid;
        // Set even when `rows` is false, so the refresh test starts from a message that is marked
        // as having attachments while none are listed.
        m.has_attachments = true;
        m.body_complete = true;
        return locked([&](store::Database& db) -> std::int64_t {
            auto r = store::upsert_message(db, m);
            EXPECT_TRUE(r) << r.error().text();
            if (rows) {
                // The rows are parsed from the local raw text, so no fetch from the server has
                // taken place before the test makes its own.
                EXPECT_TRUE(store::replace_attachments(db, r->id, mail::list_attachments(raw)));
            }
            return r->id;
        });
    }
    // Turns a success into the text "<ok>", so a call that should have failed shows up as a plain
    // text mismatch instead of reading an error that is not there.
    template <class T> static std::string error_of(const std::expected<T, std::string>& r) {
        return r ? std::string("<ok>") : r.error();
    }
    std::vector<store::AttachmentRow> rows_of(std::int64_t message) {
        return *locked(
            [&](store::Database& db) { return store::list_attachments_of_message(db, message); });
    }
    // The first value() unwraps the query result and the second the optional row; a failed query
    // or a missing row throws and fails the test. An empty string means that no content is stored
    // for the attachment.
    std::string blob_ref_of(std::int64_t attachment) {
        return locked([&](store::Database& db) {
            return store::get_attachment(db, attachment).value().value().blob_ref;
        });
    }
    std::expected<SavedAttachmentDto, std::string>
    download(std::int64_t message, std::int64_t attachment, const fs::path& path) {
        return run(download_attachment(core, message, attachment, path, path.string()));
    }
    // The API answers in Base64, so the text is decoded before it is compared with the original
    // bytes. Undecodable output becomes the value "<bad base64>" and not an error, which keeps it
    // apart from a failure reported by the API itself.
    std::expected<std::string, std::string> bytes(std::int64_t message, std::int64_t attachment) {
        auto got = run(get_attachment_bytes(core, message, attachment));
        if (!got)
            return got;
        auto decoded = base64_decode(*got);
        return decoded ? std::string(as_text(*decoded)) : std::string("<bad base64>");
    }

    // Members are destroyed in reverse order: the core before the directory its files are in, and
    // the user's lease last. Keep this order when adding a member.
    orvan::testing::ImapUserLease lease = orvan::testing::lease_imap_user();
    crypto::testing::TempDir dir;
    std::shared_ptr<AppCore> core;
    std::int64_t account = 0, inbox = 0;
};

TEST_F(AttachmentsLive, FromTheServerOnceThenFromTheBlob) {
    // The second part decodes to kNotes: =C3=A9 is é and =3D is an equals sign, the lone "=" at
    // the line's end is a soft break that disappears, and the CRLF of the empty line after it
    // stays as content.
    const auto raw =
        multipart("two parts", {{"Content-Type: text/plain; name=\"hello.txt\"\r\n"
                                 "Content-Disposition: attachment; filename=\"hello.txt\"\r\n"
                                 "Content-Transfer-Encoding: base64",
                                 base64_lines(kHello)},
                                {"Content-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\n"
                                 "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
                                 "Content-Transfer-Encoding: quoted-printable",
                                 "caf=C3=A9 =3D 5=\r\n\r\n"}});
    const auto message = store_message(inbox, "INBOX", raw);
    const auto rows = rows_of(message);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].part_path, "2");

    // The test does not create "out", so the download has to make the missing directory itself.
    const auto path = dir.path() / "out" / "hello.txt";
    auto saved = download(message, rows[0].id, path);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(path), kHello);
    EXPECT_EQ(saved->size, kHello.size());
    const auto ref = blob_ref_of(rows[0].id);
    ASSERT_FALSE(ref.empty());
    // The stored file is named after the SHA-256 of the decoded content, the same digest that the
    // download reports.
    EXPECT_EQ(fs::path(ref).stem().string(), saved->sha256);

    // The server out of reach: the stored content still answers, the part
    // not stored cannot.
    sql("UPDATE account SET imap_port = 1");
    auto again = download(message, rows[0].id, dir.path() / "again.txt");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->sha256, saved->sha256);
    EXPECT_EQ(bytes(message, rows[0].id).value_or("<failed>"), kHello);
    auto offline = bytes(message, rows[1].id);
    ASSERT_FALSE(offline);
    EXPECT_TRUE(offline.error().starts_with("协议层: 读取附件需联网（连接失败）："))
        << offline.error();

    sql("UPDATE account SET imap_port = " + std::to_string(test_env_port("IMAPS_PORT")));
    EXPECT_EQ(bytes(message, rows[1].id).value_or("<failed>"), kNotes);
    EXPECT_EQ(bytes(message, rows[0].id).value_or("<failed>"), kHello);
    EXPECT_EQ(blob_ref_of(rows[1].id), ""); // reading stores nothing

    // A stored reference whose file went is fetched again.
    ASSERT_TRUE(core->blobs()->delete_blob(ref));
    // The port has been restored by now, so a fetch can succeed. The target still holds the first
    // download, which means this also covers saving over an existing file.
    auto refetched = download(message, rows[0].id, path);
    ASSERT_TRUE(refetched) << refetched.error();
    EXPECT_TRUE(core->blobs()->blob_exists(blob_ref_of(rows[0].id)));
}

TEST_F(AttachmentsLive, SinglePartMessagesAndLargeParts) {
    // Without a multipart container the message itself is the attachment, and its part path is
    // empty. The length 9 is given explicitly because the content begins with a NUL byte, which
    // would otherwise end the literal at once: three control bytes, five letters and \xff.
    const auto whole_raw =
        std::string("From: a@example.com\r\nSubject: whole\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: application/octet-stream; name=\"whole.bin\"\r\n"
                    "Content-Disposition: attachment; filename=\"whole.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n") +
        base64_lines(std::string("\x00\x01\x02whole\xff", 9));
    const auto whole = store_message(inbox, "INBOX", whole_raw);
    const auto whole_rows = rows_of(whole);
    ASSERT_EQ(whole_rows.size(), 1u);
    EXPECT_EQ(whole_rows[0].part_path, "");
    auto saved = download(whole, whole_rows[0].id, dir.path() / "whole.bin");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(dir.path() / "whole.bin"), std::string("\x00\x01\x02whole\xff", 9));

    // 20 MB of bytes that do not compress.
    std::string large(20 * 1000 * 1000, '\0');
    // A xorshift generator with a fixed start gives the same bytes on each run. The start must not
    // be zero, because the shifts and XORs would then yield nothing but zeros.
    std::uint64_t x = 88172645463325252ull;
    for (auto& c : large) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    // This part has no Content-Disposition, and its name alone is enough for it to be listed. The
    // 20,000,000 bytes take 26,666,668 Base64 characters, about 27.4 MB with the line ends, while
    // the reported size has to be the decoded one.
    const auto big = store_message(
        inbox, "INBOX",
        multipart("large", {{"Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
                             "Content-Transfer-Encoding: base64",
                             base64_lines(large)}}));
    const auto big_rows = rows_of(big);
    ASSERT_EQ(big_rows.size(), 1u);
    const auto path = dir.path() / "big.bin";
    auto got = download(big, big_rows[0].id, path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size, large.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 20 MB strings on a mismatch.
    EXPECT_TRUE(read_file(path) == large);
}

TEST_F(AttachmentsLive, AChangedUidValidityIsRefused) {
    const auto raw = multipart("old", {{"Content-Type: text/plain; name=\"old.txt\"\r\n"
                                        "Content-Disposition: attachment\r\n"
                                        "Content-Transfer-Encoding: base64",
                                        base64_lines("the old message's part")}});
    // Stored under the UIDVALIDITY in force now, before the server's value is changed below.
    const auto message = store_message(inbox, "INBOX", raw);
    const auto rows = rows_of(message);
    ASSERT_EQ(rows.size(), 1u);
    // The server renumbers the folder: the stored UID may now be another
    // message's.
    const auto old_validity = status("INBOX", "uidvalidity");
    // Adding 5 just makes the value differ. The UID in the row still exists on the server, so a
    // lookup by UID alone could find a message, and only comparing the validity can tell that the
    // number may have lost its meaning.
    auto r = doveadm({"mailbox", "update", "-u", lease.user(), "--uid-validity",
                      std::to_string(old_validity + 5), "INBOX"});
    ASSERT_EQ(r.exit_status, 0) << r.output;

    const auto path = dir.path() / "old.txt";
    const std::string refused =
        "协议层: 文件夹 UIDVALIDITY 已变化（邮件记录 " + std::to_string(old_validity) + "，现为 " +
        std::to_string(old_validity + 5) + "），原 UID 可能已指向另一封邮件，请先同步再取附件";
    // Saving and reading must refuse with the same text, naming the recorded value and the current
    // one. The two checks after them make sure that the refusal left neither a file nor a stored
    // blob reference behind.
    EXPECT_EQ(error_of(download(message, rows[0].id, path)), refused);
    EXPECT_EQ(error_of(bytes(message, rows[0].id)), refused);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(blob_ref_of(rows[0].id), "");
}

TEST_F(AttachmentsLive, RefreshListsTheAttachmentsOfTheWholeMessage) {
    const auto raw = multipart("refresh", {{"Content-Type: image/png; name=\"a.png\"\r\n"
                                            "Content-ID: <a@x>\r\n"
                                            "Content-Disposition: inline; filename=\"a.png\"\r\n"
                                            "Content-Transfer-Encoding: base64",
                                            base64_lines("png-ish")},
                                           {"Content-Type: application/pdf; name=\"b.pdf\"\r\n"
                                            "Content-Transfer-Encoding: base64",
                                            base64_lines("pdf-ish")}});
    // Stored without attachment rows, so the first refresh has nothing local to answer from and
    // must go to the server.
    const auto message = store_message(inbox, "INBOX", raw, false);
    ASSERT_TRUE(rows_of(message).empty());
    auto listed = run(refresh_attachments(core, message));
    ASSERT_TRUE(listed) << listed.error();
    const auto expected = mail::list_attachments(raw);
    ASSERT_EQ(listed->size(), expected.size());
    // Two are expected because the inline image with a Content-ID counts as well as the PDF, which
    // has a name but no disposition.
    ASSERT_EQ(expected.size(), 2u);
    // Read back from the store to show that the refresh saved what it listed, with the part paths
    // a later download needs.
    const auto rows = rows_of(message);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ((*listed)[i].filename, expected[i].filename);
        EXPECT_EQ(rows[i].part_path, expected[i].part_path);
    }
    // Rows now there: answered as they are, the server not asked.
    sql("UPDATE account SET imap_port = 1");
    auto again = run(refresh_attachments(core, message));
    ASSERT_TRUE(again) << again.error();
    // Comparing the JSON covers the serialised fields of all entries in one step, ids included if
    // they are among them.
    EXPECT_EQ(to_json(*again), to_json(*listed));
    // Confirms that the server really is out of reach at this point, so the refresh just before it
    // can only have used the stored rows.
    EXPECT_TRUE(error_of(bytes(message, rows[1].id)).starts_with("协议层: 读取附件需联网"));
}

} // namespace
} // namespace orvan::api
