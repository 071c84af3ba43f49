// Importing .eml files into an in-memory core: real received mail with its
// attachments, duplicates, damaged files and the checks made before
// anything is stored.

#include "api/eml_import.hpp"
#include "core_fixture.hpp"

#include "common/base64.hpp"
#include "store/attachments.hpp"
#include "tests/support/received_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvan::api {
namespace {

using EmlImport = test::CoreFixture;

// Wraps raw mail text the way the import expects it, as a file name plus base64 content. The view
// carries its own length, so NUL bytes inside the data survive, and a temporary string may be
// passed because it lives until the call has returned.
ImportEmlFileDto file(std::string name, std::string_view raw) {
    return {std::move(name), base64_encode(as_bytes(raw))};
}

// A mixed message whose first part is itself an alternative of plain text and HTML, followed by
// two attachments. One attachment is base64 and the other is plain, so both ways of decoding a
// part are exercised. The line break before each boundary belongs to the boundary and not to the
// part, which is why the notes are expected back as "buy milk" without a line end.
const std::string kWithAttachments =
    "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: report\r\n"
    "Message-ID: <report@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
    "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the report.\r\n"
    "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>See the <b>report</b>.</p>\r\n"
    "--inner--\r\n"
    "--outer\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n"
    "--outer\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nbuy milk\r\n"
    "--outer--\r\n";

TEST_F(EmlImport, MessagesKeepTheirHtmlAndAttachmentsDamagedFilesAreCounted) {
    // Two good and two damaged files. The explicit length 16 in the picture matters: its data
    // contains NUL bytes, and without the length the string would stop after the first 8.
    std::vector<ImportEmlFileDto> files{
        file("report.eml", kWithAttachments), file("empty.eml", ""),
        file("picture.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)),
        file("report.eml", kWithAttachments), // the same file again: a second message
    };
    // The received mails come after the damaged files, so their import also shows that a failure
    // does not end the run.
    for (const auto& c : orvan::testing::received_cases())
        files.push_back(file(std::string(c.file), orvan::testing::read_received(c.file)));
    // The damaged files pass this check, since an empty string and a picture are valid base64 of
    // an acceptable size. That they are not mail only shows during the import.
    ASSERT_TRUE(check_eml_files(files));

    auto result = await(import_emls(*core, account, files));
    ASSERT_TRUE(result) << result.error().text();
    const auto received = static_cast<std::int64_t>(orvan::testing::received_cases().size());
    // Of the four files listed by hand, the two copies of the report succeed. Every received
    // fixture must import as well, so a new one is counted without a change here.
    EXPECT_EQ(result->imported, 2 + received);
    // Failures are reported by file name, in the order of the list.
    EXPECT_EQ(result->failed, (std::vector<std::string>{"empty.eml", "picture.png"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE folder_id = " + std::to_string(inbox)),
              2 + received);

    // Both copies of the report carry their HTML body and two attachments
    // whose bytes are in the blob store.
    auto ids_text = text("SELECT group_concat(id) FROM message WHERE subject = 'report'");
    // The comma proves that there are at least two rows. Without it the split below would yield
    // the same id twice, because npos + 1 wraps to 0, and the loop would check one message two
    // times. With "7,9" it yields "7" and "9".
    ASSERT_NE(ids_text.find(','), std::string::npos) << ids_text;
    for (std::string id :
         {ids_text.substr(0, ids_text.find(',')), ids_text.substr(ids_text.find(',') + 1)}) {
        EXPECT_EQ(scalar("SELECT has_attachments FROM message WHERE id = " + id), 1);
        // The message row holds only a reference to the HTML; the body itself has to be read from
        // the blob store.
        auto html_ref = text("SELECT body_html_ref FROM message WHERE id = " + id);
        auto html = core->blobs()->read_blob(html_ref);
        ASSERT_TRUE(html) << html_ref;
        EXPECT_NE(as_text(*html).find("<b>report</b>"), std::string::npos);
        // The id stays text for the SQL strings above and is converted once, in the capture, for
        // the typed store call.
        auto rows = with_db([id = std::stoll(id)](store::Database& db) {
            return store::list_attachments_of_message(db, id);
        });
        ASSERT_TRUE(rows);
        // This has to stop the test on a mismatch, because the lines below index both rows.
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[0].filename, "r.pdf");
        EXPECT_EQ((*rows)[1].filename, "notes.txt");
        auto pdf = core->blobs()->read_blob((*rows)[0].blob_ref);
        ASSERT_TRUE(pdf);
        // The blob holds the decoded bytes: JVBERi0xLjQ= becomes the eight characters %PDF-1.4.
        EXPECT_EQ(as_text(*pdf), "%PDF-1.4");
        auto notes = core->blobs()->read_blob((*rows)[1].blob_ref);
        ASSERT_TRUE(notes);
        EXPECT_EQ(as_text(*notes), "buy milk");
    }

    // The real mail's listed attachments are stored with their bytes too.
    for (const auto& c : orvan::testing::received_cases()) {
        // Without attachments group_concat has no rows to join and gives NULL, so there is no name
        // list to compare.
        if (c.attachments.empty())
            continue;
        // Rows with an empty blob_ref are left out, so an attachment that was listed but not
        // stored shows up as a missing name. The mail is found by its subject, which is pasted
        // into the SQL: fixture subjects must be distinct and free of single quotes.
        auto names = text("SELECT group_concat(a.filename, '|') FROM attachment a JOIN message m "
                          "ON m.id = a.message_id WHERE a.blob_ref <> '' AND m.subject = '" +
                          std::string(c.subject) + "' ORDER BY a.id");
        // Builds the same form as the query, names joined by "|" with none in front of the first,
        // such as "a.pdf|b.txt".
        std::string want;
        for (auto name : c.attachments)
            want += (want.empty() ? "" : "|") + std::string(name);
        EXPECT_EQ(names, want) << c.file;
    }
}

// An encrypted message keeps its source, which holds what opens it; other
// mail keeps none.
TEST_F(EmlImport, EncryptedMessagesKeepTheirSource) {
    // The PGP/MIME layout: a control part with the version, then the part with the armoured data.
    const std::string encrypted =
        "From: a@example.org\r\nSubject: sealed\r\nContent-Type: multipart/encrypted; "
        "boundary=b; protocol=\"application/pgp-encrypted\"\r\n\r\n--b\r\n"
        "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--b\r\n"
        "Content-Type: application/octet-stream\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\n"
        "wV4D\r\n-----END PGP MESSAGE-----\r\n--b--\r\n";
    // The ordinary report goes through the same call, so the difference in what is kept can only
    // come from the messages themselves.
    auto result = await(import_emls(
        *core, account, {file("sealed.eml", encrypted), file("open.eml", kWithAttachments)}));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->imported, 2);
    auto ref = text("SELECT raw_ref FROM message WHERE subject = 'sealed'");
    auto source = core->blobs()->read_blob(ref);
    ASSERT_TRUE(source) << ref;
    // The source is compared whole, headers and boundaries included, so any rewriting of line ends
    // would fail here.
    EXPECT_EQ(as_text(*source), encrypted);
    // For ordinary mail the reference is NULL, not an empty string.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE raw_ref IS NULL AND subject = 'report'"),
              1);
}

// The check takes only the list and no core, and one bad entry refuses the list as a whole. Slot 1
// is replaced for each case, so exactly one entry is at fault at a time.
TEST_F(EmlImport, TheWholeListIsCheckedBeforeAnythingIsStored) {
    std::vector<ImportEmlFileDto> files{file("good.eml", kWithAttachments),
                                        {"broken.eml", "RnJv\nbTog"}};
    auto checked = check_eml_files(files);
    ASSERT_FALSE(checked);
    // Only the line break makes the content invalid; RnJvbTog on its own decodes to "From: ". The
    // message must name the file, while the reason after the colon is left open.
    EXPECT_TRUE(checked.error().starts_with("base64 解码失败（broken.eml）: ")) << checked.error();
    // Six characters are not a whole number of groups of four; "From" would need RnJvbQ== with its
    // padding.
    files[1] = {"unpadded.eml", "RnJvbQ"};
    EXPECT_FALSE(check_eml_files(files));

    // One byte over the limit of 1048576, measured on the content before encoding.
    files[1] = file("big.eml", std::string((1 << 20) + 1, 'a'));
    auto big = check_eml_files(files, 1 << 20);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "文件过大（big.eml）: 超过 1 MiB 上限");
    // With the big file gone the rest passes under the same limit, so the refusal came from that
    // file alone.
    files.pop_back();
    EXPECT_TRUE(check_eml_files(files, 1 << 20));
}

TEST_F(EmlImport, TheTargetIsTheInboxElseTheFirstFolder) {
    // An empty list is a success with nothing imported, and its JSON still carries both keys.
    auto empty = await(import_emls(*core, account, {}));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(dump_json(to_json(*empty)), R"({"imported":0,"failed":[]})");

    // The account has no folder to import into, and this is reported even though there are no
    // files.
    auto nowhere = await(import_emls(*core, 999, {}));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().text(), "配置缺失或非法: 账号无文件夹（先同步一次）");

    // No folder has the inbox role: the lowest sort order, then lowest id.
    sql_insert("UPDATE folder SET sort_order = 5 WHERE id = " + std::to_string(inbox));
    sql_insert("UPDATE folder SET sort_order = 3 WHERE id = " + std::to_string(other));
    // Now `other` and this folder share sort order 3 and the inbox has 5. The tie goes to `other`,
    // whose id is lower because this folder was added later.
    auto third = add_folder("Third");
    sql_insert("UPDATE folder SET sort_order = 3 WHERE id = " + std::to_string(third));
    ASSERT_TRUE(await(import_emls(*core, account, {file("a.eml", kWithAttachments)})));
    EXPECT_EQ(scalar("SELECT folder_id FROM message"), other);

    // The role outranks the order: by sort order and id this folder would still lose to `other`.
    sql_insert("UPDATE folder SET special_use = 'inbox' WHERE id = " + std::to_string(third));
    ASSERT_TRUE(await(import_emls(*core, account, {file("b.eml", kWithAttachments)})));
    // One message and not two, since a.eml went to the other folder before the role was set.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE folder_id = " + std::to_string(third)), 1);
}

} // namespace
} // namespace orvan::api
