#pragma once

// Attachment rows of stored messages.

#include "mail/attachments.hpp"
#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

struct AttachmentRow {
    std::int64_t id = 0;
    std::int64_t message_id = 0;
    std::string filename;
    std::string mime_type;
    std::int64_t size = 0;
    std::optional<std::string> content_id;
    bool is_inline = false;
    std::string blob_ref; // "" until the content has been downloaded
    std::string part_path;
    std::string cte;
};

StoreResult<std::optional<AttachmentRow>> get_attachment(Database& db, std::int64_t id);
StoreResult<std::vector<AttachmentRow>> list_attachments_of_message(Database& db,
                                                                    std::int64_t message_id);
// Deletes the message's rows (their blob files stay) and inserts the list in
// order, each not yet downloaded; answers the number inserted.
StoreResult<std::int64_t> replace_attachments(Database& db, std::int64_t message_id,
                                              std::span<const mail::AttachmentInfo> list);
// Inserts the list in order for a message that has no attachment rows, such
// as one just inserted (the foreign key leaves none of a deleted message
// behind under its id); answers the number inserted.
StoreResult<std::int64_t> add_attachments(Database& db, std::int64_t message_id,
                                          std::span<const mail::AttachmentInfo> list);
// Records where the downloaded content lies; answers the rows changed (0 or 1).
StoreResult<std::int64_t> set_attachment_blob_ref(Database& db, std::int64_t attachment_id,
                                                  std::string_view blob_ref);

} // namespace orvan::store
