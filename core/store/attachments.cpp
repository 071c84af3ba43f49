/*
 * Keeps the attachment rows of messages: reading them singly or per message, inserting them from
 * parsed mail, and recording where content was stored. Rows start with an empty blob_ref, which
 * set_attachment_blob_ref fills in later. Both read functions share read_attachment, so their
 * column lists must stay identical and in its order. None of the functions opens a transaction, so
 * a caller wanting several writes to succeed or fail together has to provide one.
 */
#include "store/attachments.hpp"

#include "common/try.hpp"
#include "store/case_fold.hpp"

namespace orvan::store {

namespace {

DbResult<AttachmentRow> read_attachment(const Statement& s) {
    AttachmentRow a;
    a.id = TRY(s.int64(0));
    a.message_id = TRY(s.int64(1));
    a.filename = TRY(s.text(2));
    a.mime_type = TRY(s.text(3));
    a.size = TRY(s.int64(4));
    a.content_id = TRY(s.opt_text(5));
    a.is_inline = TRY(s.boolean(6));
    a.blob_ref = TRY(s.text(7));
    a.part_path = TRY(s.text(8));
    a.cte = TRY(s.text(9));
    return a;
}

} // namespace

StoreResult<std::optional<AttachmentRow>> get_attachment(Database& db, std::int64_t id) {
    return TRY(db.query_optional("SELECT id, message_id, filename, mime_type, size, content_id, "
                                 "is_inline, blob_ref, part_path, cte FROM attachment "
                                 "WHERE id = ?1",
                                 read_attachment, id));
}

StoreResult<std::vector<AttachmentRow>> list_attachments_of_message(Database& db,
                                                                    std::int64_t message_id) {
    return TRY(db.query_list("SELECT id, message_id, filename, mime_type, size, content_id, "
                             "is_inline, blob_ref, part_path, cte FROM attachment "
                             "WHERE message_id = ?1 ORDER BY id",
                             read_attachment, message_id));
}

StoreResult<std::int64_t> replace_attachments(Database& db, std::int64_t message_id,
                                              std::span<const mail::AttachmentInfo> list) {
    // Recorded blob_ref values go with the old rows, and the new ones start at ''. An empty list
    // simply clears the message's attachments.
    TRY(db.execute("DELETE FROM attachment WHERE message_id = ?1", message_id));
    return add_attachments(db, message_id, list);
}

StoreResult<std::int64_t> add_attachments(Database& db, std::int64_t message_id,
                                          std::span<const mail::AttachmentInfo> list) {
    // The first failing insert ends the loop with its error. Nine parameters fill ten columns,
    // blob_ref being the literal ''. The folded filename is derived here and is not part of
    // AttachmentRow, so any other code that changes filename must update it too.
    for (const mail::AttachmentInfo& info : list)
        TRY(db.execute("INSERT INTO attachment(message_id, filename, mime_type, size, "
                       "content_id, is_inline, blob_ref, part_path, cte, filename_folded) "
                       "VALUES (?1,?2,?3,?4,?5,?6,'',?7,?8,?9)",
                       message_id, info.filename, info.mime_type, info.size, info.content_id,
                       info.is_inline, info.part_path, info.transfer_encoding,
                       fold_case(info.filename)));
    return std::int64_t(list.size());
}

StoreResult<std::int64_t> set_attachment_blob_ref(Database& db, std::int64_t attachment_id,
                                                  std::string_view blob_ref) {
    return TRY(
        db.execute("UPDATE attachment SET blob_ref = ?2 WHERE id = ?1", attachment_id, blob_ref));
}

} // namespace orvan::store
