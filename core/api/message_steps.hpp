#pragma once

// The database work of the message commands (lists, search, showing a
// message, attachments, moves, copies, flags) and the shaping of list rows
// for the pages.
//
// Each `step_*` function is one database step: it runs its store operations
// in a fixed order on the blocking pool under the one connection lock, opens
// no transaction of its own, and answers the value or the store error (shown
// behind "存储层: "). An operation that fails ends the step; what earlier
// operations of the same step wrote stays written. Inputs are taken by value;
// nothing is kept after the step returns.
//
// The `*_in` functions are the same work on an already locked connection,
// for callers that are inside a step of their own.

#include "api/core.hpp"
#include "api/records.hpp"
#include "mail/attachments.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"
#include "store/sync_op_payload.hpp"
#include "store/threading.hpp"
#include "store/threads.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::api {

struct MessageWithAttachments {
    store::MessageRecord message;
    std::vector<store::AttachmentRow> attachments; // by attachment id
    std::int64_t first_read_by_header = 0;         // first_body_read_by_header
};

// The rows of a message list, and from which id on their bodies were read
// from their messages' declared structure (first_body_read_by_header).
struct MessageRows {
    std::vector<store::MessageRecord> rows;
    std::int64_t first_read_by_header = 0;
};

// ---- Work on a locked connection ------------------------------------------

// The message row; a missing one is the not-found error "message {id}".
store::StoreResult<store::MessageRecord> require_message_in(store::Database& db,
                                                            std::int64_t message_id);

// "SELECT COALESCE(MAX(uid), 0) + 1 FROM message WHERE folder_id = ?1".
store::StoreResult<std::int64_t> next_local_uid_in(store::Database& db, std::int64_t folder_id);

// The copy of a stored message as a new row of `target_folder_id` under
// `uid`: a new ULID as its uuid, the source's other stored fields kept.
store::StoreResult<store::NewMessage>
copy_of_record(const store::MessageRecord& source, std::int64_t target_folder_id, std::int64_t uid);

// ---- Database steps, one per row of the message commands' table ------------

// list_messages: live messages of a folder, newest received first.
asio::awaitable<ApiResult<MessageRows>> step_list_messages(AppCore& core, std::int64_t folder_id,
                                                           std::int64_t offset, std::int64_t limit);

// list_thread_messages: live messages of a thread, oldest received first.
asio::awaitable<ApiResult<MessageRows>> step_list_thread_messages(AppCore& core,
                                                                  std::int64_t thread_id,
                                                                  std::int64_t offset,
                                                                  std::int64_t limit);

// list_threads / list_threads_count; `with_deleted` with a folder: the
// trash view of that (trash) folder.
asio::awaitable<ApiResult<std::vector<store::ThreadSummary>>>
step_list_threads(AppCore& core, std::int64_t account_id, std::optional<std::int64_t> folder_id,
                  std::int64_t offset, std::int64_t limit, bool with_deleted = false);
asio::awaitable<ApiResult<std::int64_t>> step_count_threads(AppCore& core, std::int64_t account_id,
                                                            std::optional<std::int64_t> folder_id,
                                                            bool with_deleted = false);

// search_threads / search_threads_count; `match` is the full-text expression
// made from the query (store::build_fts_query).
asio::awaitable<ApiResult<std::vector<store::ThreadSummary>>>
step_search_threads(AppCore& core, std::string match, std::optional<std::int64_t> account_id,
                    std::int64_t offset, std::int64_t limit);
asio::awaitable<ApiResult<std::int64_t>>
step_count_search_threads(AppCore& core, std::string match, std::optional<std::int64_t> account_id);

// get_message: the row, or "not found: message {id}".
asio::awaitable<ApiResult<store::MessageRecord>> step_get_message(AppCore& core,
                                                                  std::int64_t message_id);

// get_message, refresh_attachments: the row and its attachment rows; a
// missing row fails with the not-found text and no attachment is read.
asio::awaitable<ApiResult<MessageWithAttachments>>
step_get_message_with_attachments(AppCore& core, std::int64_t message_id);

// refresh_attachments: replaces the message's attachment rows and answers
// them as now stored.
asio::awaitable<ApiResult<std::vector<store::AttachmentRow>>>
step_replace_attachments(AppCore& core, std::int64_t message_id,
                         std::vector<mail::AttachmentInfo> attachments);

// download_attachment: records where the downloaded bytes lie.
asio::awaitable<ApiResult<void>>
step_set_attachment_blob_ref(AppCore& core, std::int64_t attachment_id, std::string blob_ref);

// move_message into a folder not yet synchronised: the queued move first,
// then the row's folder.
asio::awaitable<ApiResult<void>> step_queue_move(AppCore& core, std::int64_t account_id,
                                                 std::int64_t message_id,
                                                 std::int64_t target_folder_id,
                                                 store::TransferPayload payload);

// move_message done locally only: the row's folder, UID unchanged.
asio::awaitable<ApiResult<void>> step_move_local(AppCore& core, std::int64_t message_id,
                                                 std::int64_t target_folder_id);

// move_message after the server moved it: folder and the UID on the target
// together when `uid` > 0, else the folder alone.
asio::awaitable<ApiResult<void>> step_move_with_uid(AppCore& core, std::int64_t message_id,
                                                    std::int64_t target_folder_id,
                                                    std::int64_t uid);

// copy_message: the next local UID of the target folder.
asio::awaitable<ApiResult<std::int64_t>> step_next_local_uid(AppCore& core,
                                                             std::int64_t target_folder_id);

// copy_message: stores a copy built by the command; the outcome is dropped.
asio::awaitable<ApiResult<void>> step_store_copy(AppCore& core, store::NewMessage copy);

// copy_message into a folder not yet synchronised: the copy stored at the
// target's next local UID, then the queued copy. A failing queue insert
// keeps the stored copy.
asio::awaitable<ApiResult<void>> step_queue_copy(AppCore& core, std::int64_t account_id,
                                                 store::MessageRecord source,
                                                 std::int64_t target_folder_id,
                                                 std::int64_t queue_message_id,
                                                 store::TransferPayload payload);

// set_message_flags: reads the row (missing: not found, nothing written),
// sets the flags, then queues a "flags" operation carrying them.
asio::awaitable<ApiResult<void>> step_set_message_flags(AppCore& core, std::int64_t message_id,
                                                        std::int64_t flags);

// ---- Shaping rows for the pages (no lock, nothing written back) ------------

// The message as the lists show it: encoded words of subject, sender and
// recipients decoded; a body that an older build stored as raw MIME source
// (its id below `first_read_by_header`) replaced by its text, unless the
// repair finds no text in it; a snippet that is raw MIME source rebuilt.
store::MessageRecord repair_message_on_read(store::MessageRecord record,
                                            std::int64_t first_read_by_header);

// The rows of list_messages and list_thread_messages, repaired and shaped,
// in the order given.
std::vector<MessageDto> shape_message_rows(MessageRows rows);

// A thread line with the encoded words of its subject and sender decoded.
store::ThreadSummary decode_thread_row_headers(store::ThreadSummary row);

} // namespace orvan::api
