/*
 * Checks how the attachment list of a message is stored, replaced and read back. A replace swaps
 * the whole list for new rows, so ids and blob references taken before it no longer hold; the
 * tests list the rows again after each one. A stored value of the wrong type has to surface as an
 * error.
 */
#include "store/attachments.hpp"

#include "message_fixture.hpp"

namespace orvan::store::test {
namespace {

class AttachmentsTest : public MessageStoreTest {};

// Only name, size, inline flag and content id vary; the other fields are fixed so that the test
// can look for them in the rows.
mail::AttachmentInfo info(std::string name, std::int64_t size, bool is_inline = false,
                          std::optional<std::string> cid = std::nullopt) {
    mail::AttachmentInfo a;
    a.filename = std::move(name);
    a.mime_type = "application/pdf";
    a.part_path = "2.1";
    a.transfer_encoding = "base64";
    a.content_id = std::move(cid);
    a.size = size;
    a.is_inline = is_inline;
    return a;
}

TEST_F(AttachmentsTest, ReplaceStoresTheListInOrderNotYetDownloaded) {
    std::int64_t msg = insert(message("m"));
    std::vector<mail::AttachmentInfo> first = {info("a.pdf", 10), info("b.png", 20, true, "cid1")};
    // The value answered is the number of rows stored, so 0 for an empty list.
    ASSERT_EQ(replace_attachments(db(), msg, first).value(), 2);
    auto rows = list_attachments_of_message(db(), msg).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].filename, "a.pdf");
    EXPECT_EQ(rows[0].mime_type, "application/pdf");
    EXPECT_EQ(rows[0].size, 10);
    EXPECT_EQ(rows[0].content_id, std::nullopt);
    EXPECT_FALSE(rows[0].is_inline);
    // An empty blob_ref marks an attachment whose content has not been downloaded.
    EXPECT_EQ(rows[0].blob_ref, "");
    EXPECT_EQ(rows[0].part_path, "2.1");
    EXPECT_EQ(rows[0].cte, "base64");
    EXPECT_EQ(rows[0].message_id, msg);
    EXPECT_EQ(rows[1].content_id, "cid1");
    EXPECT_TRUE(rows[1].is_inline);

    EXPECT_EQ(set_attachment_blob_ref(db(), rows[0].id, "blob-1").value(), 1);
    EXPECT_EQ(get_attachment(db(), rows[0].id).value()->blob_ref, "blob-1");
    EXPECT_EQ(set_attachment_blob_ref(db(), rows[1].id + 100, "x").value(), 0);

    // Replacing again drops the downloaded reference with the old rows.
    ASSERT_EQ(replace_attachments(db(), msg, first).value(), 2);
    rows = list_attachments_of_message(db(), msg).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].blob_ref, "");
    // Ids rise in the order of the list given.
    EXPECT_LT(rows[0].id, rows[1].id);

    // An empty list clears the message's attachments. An unknown message lists as empty and an
    // unknown attachment reads as nullopt; neither is an error.
    ASSERT_EQ(replace_attachments(db(), msg, {}).value(), 0);
    EXPECT_TRUE(list_attachments_of_message(db(), msg).value().empty());
    EXPECT_TRUE(list_attachments_of_message(db(), msg + 100).value().empty());
    EXPECT_EQ(get_attachment(db(), 12345).value(), std::nullopt);
}

TEST_F(AttachmentsTest, ReadsFailOnAValueOfTheWrongType) {
    std::int64_t msg = insert(message("m"));
    ASSERT_TRUE(replace_attachments(db(), msg, std::vector{info("a", 1)}));
    // No WHERE is needed, as the table holds a single row. SQLite keeps the text as it is, since
    // it does not read as a number.
    ASSERT_TRUE(db().execute("UPDATE attachment SET size = 'big'"));
    auto one = get_attachment(db(), scalar(db(), "SELECT id FROM attachment"));
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().is_sql());
    // One unreadable row fails the whole list, as it does for accounts.
    EXPECT_FALSE(list_attachments_of_message(db(), msg));
}

} // namespace
} // namespace orvan::store::test
