/*
 * Runs the single database steps behind the message commands and checks both what they return and
 * what they leave in the tables. Each test builds rows with the fixture's message() and insert(),
 * awaits a step, and then reads message, thread or sync_op with plain SQL. Steps that change
 * something for the server must add a sync_op row with a JSON payload, while purely local steps
 * must leave that table alone. Listed rows are still raw; shape_message_rows turns them into the
 * form for the pages, and the last test follows that path.
 */
#include "api/message_steps.hpp"
#include "core_fixture.hpp"

#include "store/sync_ops.hpp"
#include "store/tokenize.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvan::api {
namespace {

using MessageStepsTest = test::CoreFixture;

// The third argument of message() sets the order: UIDs 1, 2 and 3 get 1000, 3000 and 2000. A
// folder list runs from the highest value down, giving 2, 3, 1, while a thread runs upwards,
// giving 1, 3, 2.
TEST_F(MessageStepsTest, ListPagesComeInTheirOrderAndEndEmpty) {
    // Same message thread (same subject root is not needed: one In-Reply-To chain).
    auto first = message(inbox, 1, 1000);
    auto second = message(inbox, 2, 3000);
    second.in_reply_to = first.message_id;
    auto third = message(inbox, 3, 2000);
    third.in_reply_to = first.message_id;
    insert(first);
    auto second_id = insert(second);
    insert(third);

    auto page = await(step_list_messages(*core, inbox, 0, 2));
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->rows.size(), 2u);
    EXPECT_EQ(page->rows[0].uid, 2);
    EXPECT_EQ(page->rows[1].uid, 3);

    // An offset beyond the three rows is a success with no rows, and it must still serialize as an
    // empty array.
    auto past_end = await(step_list_messages(*core, inbox, 10, 50));
    ASSERT_TRUE(past_end);
    EXPECT_TRUE(past_end->rows.empty());
    EXPECT_EQ(dump_json(to_json(shape_message_rows(*past_end))), "[]");

    // The thread id is read from a reply's row, so finding all three messages under it shows that
    // the replies joined the first message's thread.
    auto thread = scalar("SELECT thread_id FROM message WHERE id = " + std::to_string(second_id));
    auto in_thread = await(step_list_thread_messages(*core, thread, 0, 10));
    ASSERT_TRUE(in_thread) << in_thread.error().text();
    ASSERT_EQ(in_thread->rows.size(), 3u);
    EXPECT_EQ(in_thread->rows[0].uid, 1);
    EXPECT_EQ(in_thread->rows[1].uid, 3);
    EXPECT_EQ(in_thread->rows[2].uid, 2);

    auto threads = await(step_list_threads(*core, account, inbox, 0, 10));
    ASSERT_TRUE(threads) << threads.error().text();
    ASSERT_EQ(threads->size(), 1u);
    EXPECT_EQ((*threads)[0].message_count, 3);
    // nullopt stands where the list call above passes inbox, so this count is not tied to that
    // folder.
    auto count = await(step_count_threads(*core, account, std::nullopt));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);

    auto match = store::build_fts_query("body");
    ASSERT_TRUE(match);
    // Search results are threads, so one hit is expected however many of the thread's messages
    // match.
    auto found = await(step_search_threads(*core, *match, account, 0, 10));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->size(), 1u);
    auto found_count = await(step_count_search_threads(*core, *match, std::nullopt));
    ASSERT_TRUE(found_count);
    EXPECT_EQ(*found_count, 1);
}

// The plain read, the read with attachments and the flag change must all give the same error. For
// the flag change the queue must also stay empty, or a replay would act on a message that does not
// exist.
TEST_F(MessageStepsTest, AMissingMessageIsNotFoundAndWritesNothing) {
    const std::string expected = "存储层: not found: message 999";
    auto plain = await(step_get_message(*core, 999));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), expected);

    auto with_attachments = await(step_get_message_with_attachments(*core, 999));
    ASSERT_FALSE(with_attachments);
    EXPECT_EQ(with_attachments.error().text(), expected);

    auto flags = await(step_set_message_flags(*core, 999, store::kFlagSeen));
    ASSERT_FALSE(flags);
    EXPECT_EQ(flags.error().text(), expected);
    EXPECT_EQ(sync_op_count(), 0);
}

// Each payload holds the flags as they were when it was queued. The first still says 1 after the
// row has gone on to 5 (1 | 4), and the second change does not replace the first operation.
TEST_F(MessageStepsTest, EachFlagsChangeIsQueuedWithItsOwnFlags) {
    auto id = insert(message(inbox, 41, 1000));
    ASSERT_TRUE(await(step_set_message_flags(*core, id, store::kFlagSeen)));
    ASSERT_TRUE(await(step_set_message_flags(*core, id, store::kFlagSeen | store::kFlagFlagged)));

    EXPECT_EQ(scalar("SELECT flags FROM message WHERE id = " + std::to_string(id)), 5);
    // The thread's unread count has to follow the message flags; its only message is now seen.
    EXPECT_EQ(scalar("SELECT unread_count FROM thread"), 0);
    EXPECT_EQ(sync_op_count(), 2);
    // Both payloads differ only in the leading flags value, so the rest is built once. The keys
    // come in alphabetical order, and the comparison is on the exact text.
    const std::string tail =
        ",\"folder_id\":" + std::to_string(inbox) + ",\"uid\":41,\"uidvalidity\":7}";
    EXPECT_EQ(text("SELECT payload_json FROM sync_op ORDER BY id LIMIT 1"), "{\"flags\":1" + tail);
    EXPECT_EQ(text("SELECT payload_json FROM sync_op ORDER BY id DESC LIMIT 1"),
              "{\"flags\":5" + tail);
    EXPECT_EQ(text("SELECT op_type FROM sync_op ORDER BY id DESC LIMIT 1"), "flags");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_op WHERE account_id = " + std::to_string(account) +
                     " AND folder_id = " + std::to_string(inbox) +
                     " AND message_id = " + std::to_string(id)),
              2);
}

TEST_F(MessageStepsTest, MovesChangeFolderAndUidAsAsked) {
    auto a = insert(message(inbox, 5, 1000));
    auto b = insert(message(inbox, 6, 2000));
    auto c = insert(message(inbox, 8, 3000));
    // Gives folder and UID as one string, so a single comparison catches a change in either.
    auto place = [&](std::int64_t id) {
        return text("SELECT folder_id || '/' || uid FROM message WHERE id = " + std::to_string(id));
    };
    const std::string to_other = std::to_string(other) + "/";

    // A UID of 0 means the row keeps its own, here 5. The next call passes 77, and that replaces
    // UID 6.
    ASSERT_TRUE(await(step_move_with_uid(*core, a, other, 0)));
    EXPECT_EQ(place(a), to_other + "5");
    ASSERT_TRUE(await(step_move_with_uid(*core, b, other, 77)));
    EXPECT_EQ(place(b), to_other + "77");
    ASSERT_TRUE(await(step_move_local(*core, c, other)));
    EXPECT_EQ(place(c), to_other + "8");
    EXPECT_EQ(sync_op_count(), 0);

    // Only the fields set here reach the JSON; the folder names and the target id are left out.
    // is_move becomes the op "move_message".
    store::TransferPayload payload{.is_move = true, .message_id = c, .uid = 8};
    ASSERT_TRUE(await(step_queue_move(*core, account, c, inbox, payload)));
    // This step changes the folder and keeps UID 8. Giving the row a placeholder UID is not part
    // of it.
    EXPECT_EQ(place(c), std::to_string(inbox) + "/8");
    EXPECT_EQ(text("SELECT op_type || ' ' || folder_id || ' ' || payload_json FROM sync_op"),
              "move " + std::to_string(inbox) + " {\"message_id\":" + std::to_string(c) +
                  ",\"op\":\"move_message\",\"uid\":8}");
}

TEST_F(MessageStepsTest, AQueuedCopyTakesTheNextLocalUid) {
    auto source_id = insert(message(inbox, 3, 1000));
    auto source = await(step_get_message(*core, source_id));
    ASSERT_TRUE(source) << source.error().text();

    // Empty folder: UID 1; highest UID 41: UID 42.
    auto first_uid = await(step_next_local_uid(*core, other));
    ASSERT_TRUE(first_uid);
    EXPECT_EQ(*first_uid, 1);
    store::TransferPayload payload{.is_move = false};
    // The step works out the UID for itself, so first_uid is not handed over. The first copy gets
    // 1, and after UID 41 is added the second gets 42.
    ASSERT_TRUE(await(step_queue_copy(*core, account, *source, other, source_id, payload)));
    insert(message(other, 41, 500));
    ASSERT_TRUE(await(step_queue_copy(*core, account, *source, other, source_id, payload)));

    auto copies = await(step_list_messages(*core, other, 0, 10));
    ASSERT_TRUE(copies) << copies.error().text();
    ASSERT_EQ(copies->rows.size(), 3u);
    // UID 41 was inserted with 500 and comes last, so the copies sort by the source's 1000.
    // Between the two equal copies the later one, 42, comes first.
    EXPECT_EQ(copies->rows[0].uid, 42);
    EXPECT_EQ(copies->rows[1].uid, 1);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(copies->rows[i].subject, source->subject);
        EXPECT_EQ(copies->rows[i].body_text, source->body_text);
        // A copy is a message of its own and needs a new uuid, different from the source's and
        // from the other copy's.
        EXPECT_NE(copies->rows[i].uuid, source->uuid);
    }
    EXPECT_NE(copies->rows[0].uuid, copies->rows[1].uuid);
    // The operation type is append, while the payload names the command. Its message id and UID
    // were never set, so they do not appear in the JSON.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_op WHERE op_type = 'append' AND message_id = " +
                     std::to_string(source_id) + " AND folder_id = " + std::to_string(other) +
                     " AND payload_json = '{\"op\":\"copy_message\"}'"),
              2);

    // Here the caller chooses the UID and the copy is only stored. The queue count stays at the 2
    // operations from above.
    auto copy = copy_of_record(*source, other, 9);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(await(step_store_copy(*core, *copy)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE folder_id = " + std::to_string(other) +
                     " AND uid = 9"),
              1);
    EXPECT_EQ(sync_op_count(), 2);
}

TEST_F(MessageStepsTest, AttachmentsAreReplacedAndReadBackByIdWithTheirBlob) {
    auto id = insert(message(inbox, 1, 1000));
    auto attachment = [](std::string name, std::string type, std::string part, std::int64_t size) {
        mail::AttachmentInfo info;
        info.filename = std::move(name);
        info.mime_type = std::move(type);
        info.part_path = std::move(part);
        info.transfer_encoding = "base64";
        info.size = size;
        return info;
    };
    std::vector<mail::AttachmentInfo> list{attachment("a.pdf", "application/pdf", "2", 10),
                                           attachment("b.png", "image/png", "3", 20)};
    list[1].content_id = "img1";
    list[1].is_inline = true;
    // Replacing swaps the whole set: two attachments followed by a list of one leave one row, not
    // three.
    auto first = await(step_replace_attachments(*core, id, list));
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->size(), 2u);
    list.pop_back();
    list[0].filename = "c.txt";
    auto rows = await(step_replace_attachments(*core, id, list));
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].filename, "c.txt");

    list.push_back(attachment("d.txt", "text/plain", "4", 5));
    rows = await(step_replace_attachments(*core, id, list));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // The returned rows follow the order of the list with rising ids, so (*rows)[1] below is
    // d.txt.
    EXPECT_LT((*rows)[0].id, (*rows)[1].id);

    // The id comes from the latest replacement, the one whose rows are now stored.
    ASSERT_TRUE(await(step_set_attachment_blob_ref(*core, (*rows)[1].id, "blob-ref-1")));
    auto both = await(step_get_message_with_attachments(*core, id));
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(both->message.id, id);
    ASSERT_EQ(both->attachments.size(), 2u);
    EXPECT_EQ(both->attachments[0].filename, "c.txt");
    // An attachment with no blob set reads back as an empty string, and setting one on its
    // neighbour must not touch it.
    EXPECT_EQ(both->attachments[0].blob_ref, "");
    EXPECT_EQ(both->attachments[1].blob_ref, "blob-ref-1");
}

TEST_F(MessageStepsTest, ListRowsAreRepairedForThePagesWithoutWritingBack) {
    // This is MIME source that ended up stored as a body. In the quoted-printable part =C3=BC is
    // the two UTF-8 bytes of ü and =C3=9F those of ß.
    const std::string raw =
        "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
        "MIME-Version: 1.0\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        "Gr=C3=BC=C3=9Fe aus Berlin\r\n"
        "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Gr&uuml;&szlig;e</p>\r\n"
        "--b1--\r\n";
    auto m = message(inbox, 1, 1000);
    m.subject = "=?UTF-8?B?5L2g5aW9?=";
    m.from_text = "=?UTF-8?Q?J=C3=B6rg?= <j@example.com>";
    m.body_text = raw;
    m.snippet_text = raw;
    auto id = insert(m);
    // Stored by an older build: this build's rows begin after it.
    sql_insert("INSERT INTO meta(key, value) VALUES ('bodies_read_by_header_from', '" +
               std::to_string(id + 1) + "')");
    // The same text read from a message's declared structure is its body.
    auto newer = message(inbox, 2, 500);
    newer.body_text = raw;
    // This row gets an id at or above the boundary id + 1, so the same text is left as it is. Its
    // 500 puts it second in the list.
    auto newer_id = insert(newer);

    auto rows = await(step_list_messages(*core, inbox, 0, 10));
    ASSERT_TRUE(rows) << rows.error().text();
    // The boundary travels with the page, so shaping can decide row by row which bodies to repair.
    EXPECT_EQ(rows->first_read_by_header, id + 1);
    auto shaped = shape_message_rows(std::move(*rows));
    ASSERT_EQ(shaped.size(), 2u);
    EXPECT_EQ(shaped[1].id, newer_id);
    EXPECT_EQ(shaped[1].body_text, raw);
    const MessageDto& dto = shaped[0];
    EXPECT_EQ(dto.subject, "你好");
    EXPECT_EQ(dto.from_text, "Jörg <j@example.com>");
    EXPECT_EQ(dto.recipients, "bob@example.com");
    EXPECT_EQ(dto.body_text.find("Content-Type"), std::string::npos) << dto.body_text;
    EXPECT_NE(dto.body_text.find("Grüße aus Berlin"), std::string::npos) << dto.body_text;
    // The size is that of the repaired text in bytes, so ü and ß count as two each.
    EXPECT_EQ(dto.total_size, static_cast<std::int64_t>(dto.body_text.size()));
    EXPECT_EQ(dto.snippet, "Grüße aus Berlin");
    // The source has an HTML part, but a list row carries neither HTML nor attachments.
    EXPECT_FALSE(dto.safe_html);
    EXPECT_TRUE(dto.attachments.empty());

    // The repair is made on the returned rows only; the stored text must stay byte for byte the
    // same.
    EXPECT_EQ(text("SELECT body_text FROM message WHERE id = " + std::to_string(id)), raw);

    // A header-only row whose snippet is MIME source and whose body is empty
    // gets its snippet from the snippet's own text.
    store::MessageRecord header_only;
    header_only.snippet_text = "Content-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
                               "--b2\r\nContent-Type: text/plain\r\n\r\nHallo   welt\r\n--b2--\r\n";
    // The record has no id set and falls below the boundary, so it is repaired. The three spaces
    // in the snippet shrink to one, and the empty body is not filled from the snippet.
    auto repaired = repair_message_on_read(header_only, id + 1);
    EXPECT_EQ(repaired.snippet_text, "Hallo welt");
    EXPECT_EQ(repaired.body_text, "");

    // Encoded words are decoded where they stand and the plain text around them is kept; a field
    // without any passes through unchanged.
    store::ThreadSummary line;
    line.subject = "=?UTF-8?B?5L2g5aW9?= again";
    line.from_text = "plain";
    auto decoded = decode_thread_row_headers(line);
    EXPECT_EQ(decoded.subject, "你好 again");
    EXPECT_EQ(decoded.from_text, "plain");
}

} // namespace
} // namespace orvan::api
