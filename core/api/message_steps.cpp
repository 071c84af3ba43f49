/*
 * Runs the store operations behind the message commands and turns the stored rows into what the
 * pages show. Each step captures its arguments in a callable, hands that to run_db_step and
 * returns what comes back, so the callable's body is the whole of the database work. Helpers such
 * as require_message_in and next_local_uid_in take the already open database, which lets several
 * steps share them without asking for the lock again. The two message lists carry an id threshold
 * beside their rows; shape_message_rows passes it to repair_message_on_read, which needs it to
 * decide whether a stored body may be rewritten. Moves and copies come in two kinds: those that
 * also queue an operation for the server, and those that change only local rows.
 */
#include "api/message_steps.hpp"

#include "api/body_repairs.hpp"

#include "common/try.hpp"
#include "common/ulid.hpp"
#include "mail/body.hpp"
#include "mail/header_words.hpp"
#include "mail/html_text.hpp"
#include "mail/text_util.hpp"
#include "store/search.hpp"
#include "store/sync_op_payload.hpp"
#include "store/tokenize.hpp"

#include <utility>

namespace orvan::api {

// ---- Work on a locked connection ------------------------------------------

store::StoreResult<store::MessageRecord> require_message_in(store::Database& db,
                                                            std::int64_t message_id) {
    // Two outcomes are kept apart here: TRY passes a failed read straight on, while a read that
    // worked but found no row leaves an empty optional, which becomes the not-found error below.
    auto record = TRY(store::get_message_record(db, message_id));
    if (!record)
        return std::unexpected(
            store::StoreError::not_found("message " + std::to_string(message_id)));
    return std::move(*record);
}

// MAX over a folder without rows is NULL, which COALESCE turns into 0, so the first number is 1; a
// folder whose highest uid is 41 gives 42. The query filters by folder alone, so every row kept
// under it counts, whatever its flags. The number is computed, not reserved: it holds only until
// another row enters the folder.
store::StoreResult<std::int64_t> next_local_uid_in(store::Database& db, std::int64_t folder_id) {
    return TRY(db.query_int("SELECT COALESCE(MAX(uid), 0) + 1 FROM message WHERE folder_id = ?1",
                            folder_id));
}

// Fills a row in memory and writes nothing; the caller stores it. A field added to both record
// types must be added here too, or copies will silently lack it.
store::StoreResult<store::NewMessage> copy_of_record(const store::MessageRecord& source,
                                                     std::int64_t target_folder_id,
                                                     std::int64_t uid) {
    // Making the ULID can fail. The failure is rewrapped as a store I/O error so that callers
    // inside a step have a single error type to pass on.
    auto uuid = new_ulid();
    if (!uuid)
        return std::unexpected(store::StoreError::io(uuid.error().text()));
    store::NewMessage copy;
    copy.uuid = std::move(*uuid);
    copy.account_id = source.account_id;
    copy.folder_id = target_folder_id;
    copy.uid = uid;
    copy.uidvalidity = source.uidvalidity;
    copy.modseq = source.modseq;
    copy.message_id = source.message_id;
    copy.in_reply_to = source.in_reply_to;
    copy.refs = source.refs;
    copy.subject = source.subject;
    copy.from_text = source.from_text;
    copy.recipients = source.recipients;
    copy.body_text = source.body_text;
    copy.snippet_text = source.snippet_text;
    copy.from_json = source.from_json;
    copy.to_json = source.to_json;
    copy.cc_json = source.cc_json;
    copy.bcc_json = source.bcc_json;
    copy.reply_to_json = source.reply_to_json;
    copy.sent_at = source.sent_at;
    copy.received_at = source.received_at;
    copy.size = source.size;
    copy.flags = source.flags;
    copy.has_attachments = source.has_attachments;
    // Only the references are copied, not what they refer to, so source and copy name the same
    // stored HTML and raw source.
    copy.body_html_ref = source.body_html_ref;
    copy.raw_ref = source.raw_ref;
    copy.risk_flags = source.risk_flags;
    copy.auth_results = source.auth_results;
    // The new-row type has a yes/no field where the record has a fetch state: only Full counts as
    // complete, and any other state makes the copy's body incomplete.
    copy.body_complete = source.fetch_state == store::FetchState::Full;
    return copy;
}

// ---- Database steps --------------------------------------------------------
//
// Every callable handed to run_db_step is a named local: g++ 12 destroys a
// temporary callable with non-trivial captures twice inside a co_await.

asio::awaitable<ApiResult<MessageRows>>
step_list_messages(AppCore& core, std::int64_t folder_id, std::int64_t offset, std::int64_t limit) {
    // The return type is spelled out because TRY may return an error from this lambda while the
    // last line returns a MessageRows; deduction from two different types would not compile.
    auto work = [folder_id, offset, limit](store::Database& db) -> store::StoreResult<MessageRows> {
        auto rows = TRY(store::list_messages_of_folder(db, folder_id, offset, limit));
        // The threshold is read in the same step as the rows, so both describe the same state of
        // the database when the rows are shaped later.
        return MessageRows{std::move(rows), first_body_read_by_header(db)};
    };
    // The callable lives in this coroutine's frame until the step ends. core is held only by
    // reference, so the caller must keep it alive until the awaitable has finished.
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<MessageRows>> step_list_thread_messages(AppCore& core,
                                                                  std::int64_t thread_id,
                                                                  std::int64_t offset,
                                                                  std::int64_t limit) {
    auto work = [thread_id, offset, limit](store::Database& db) -> store::StoreResult<MessageRows> {
        auto rows = TRY(store::list_messages_of_thread(db, thread_id, offset, limit));
        return MessageRows{std::move(rows), first_body_read_by_header(db)};
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<std::vector<store::ThreadSummary>>>
step_list_threads(AppCore& core, std::int64_t account_id, std::optional<std::int64_t> folder_id,
                  std::int64_t offset, std::int64_t limit, bool with_deleted) {
    auto work = [account_id, folder_id, offset, limit, with_deleted](store::Database& db) {
        // The trash view needs a folder to look at. Without one, with_deleted has no effect and
        // the ordinary thread list is returned.
        if (folder_id && with_deleted)
            return store::list_trash_view(db, account_id, *folder_id, offset, limit);
        return store::list_thread_summaries(db, account_id, folder_id, offset, limit);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<std::int64_t>> step_count_threads(AppCore& core, std::int64_t account_id,
                                                            std::optional<std::int64_t> folder_id,
                                                            bool with_deleted) {
    // This choice must stay the same as in step_list_threads; otherwise the total would count a
    // different set of threads than the pages list.
    auto work = [account_id, folder_id, with_deleted](store::Database& db) {
        if (folder_id && with_deleted)
            return store::count_trash_view(db, account_id, *folder_id);
        return store::count_threads(db, account_id, folder_id);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<std::vector<store::ThreadSummary>>>
step_search_threads(AppCore& core, std::string match, std::optional<std::int64_t> account_id,
                    std::int64_t offset, std::int64_t limit) {
    // The callable owns the expression, since the work runs after this function has suspended.
    auto work = [match = std::move(match), account_id, offset, limit](store::Database& db) {
        return store::search_thread_summaries(db, match, account_id, offset, limit);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<std::int64_t>>
step_count_search_threads(AppCore& core, std::string match,
                          std::optional<std::int64_t> account_id) {
    auto work = [match = std::move(match), account_id](store::Database& db) {
        return store::count_search_threads(db, match, account_id);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<store::MessageRecord>> step_get_message(AppCore& core,
                                                                  std::int64_t message_id) {
    auto work = [message_id](store::Database& db) { return require_message_in(db, message_id); };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<MessageWithAttachments>>
step_get_message_with_attachments(AppCore& core, std::int64_t message_id) {
    auto work = [message_id](store::Database& db) -> store::StoreResult<MessageWithAttachments> {
        // The message is read first, so a missing id ends the step before the attachment query.
        auto message = TRY(require_message_in(db, message_id));
        auto attachments = TRY(store::list_attachments_of_message(db, message_id));
        return MessageWithAttachments{std::move(message), std::move(attachments),
                                      first_body_read_by_header(db)};
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<std::vector<store::AttachmentRow>>>
step_replace_attachments(AppCore& core, std::int64_t message_id,
                         std::vector<mail::AttachmentInfo> attachments) {
    auto work = [message_id, attachments = std::move(attachments)](
                    store::Database& db) -> store::StoreResult<std::vector<store::AttachmentRow>> {
        TRY(store::replace_attachments(db, message_id, attachments));
        // Reading back under the same lock returns the rows of this replacement, with no other
        // step able to change them in between.
        return store::list_attachments_of_message(db, message_id);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<void>>
step_set_attachment_blob_ref(AppCore& core, std::int64_t attachment_id, std::string blob_ref) {
    auto work = [attachment_id,
                 blob_ref = std::move(blob_ref)](store::Database& db) -> store::StoreResult<void> {
        TRY(store::set_attachment_blob_ref(db, attachment_id, blob_ref));
        return {};
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<void>> step_queue_move(AppCore& core, std::int64_t account_id,
                                                 std::int64_t message_id,
                                                 std::int64_t target_folder_id,
                                                 store::TransferPayload payload) {
    auto work = [account_id, message_id, target_folder_id,
                 payload = std::move(payload)](store::Database& db) -> store::StoreResult<void> {
        // Queued first: a move that cannot be written locally still reaches
        // the server, and the next synchronisation brings the row along.
        TRY(store::queue_sync_op(db, account_id, target_folder_id, message_id, payload));
        return store::update_message_folder(db, message_id, target_folder_id);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<void>> step_move_local(AppCore& core, std::int64_t message_id,
                                                 std::int64_t target_folder_id) {
    // No operation is queued here, so nothing in this step tells the server about the move.
    auto work = [message_id, target_folder_id](store::Database& db) {
        return store::update_message_folder(db, message_id, target_folder_id);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<void>> step_move_with_uid(AppCore& core, std::int64_t message_id,
                                                    std::int64_t target_folder_id,
                                                    std::int64_t uid) {
    auto work = [message_id, target_folder_id, uid](store::Database& db) {
        // Zero and negative values mean that no UID on the target is known. For example, 57 is
        // written together with the folder, while 0 changes the folder only.
        if (uid > 0)
            return store::move_message_with_uid(db, message_id, target_folder_id, uid);
        return store::update_message_folder(db, message_id, target_folder_id);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<std::int64_t>> step_next_local_uid(AppCore& core,
                                                             std::int64_t target_folder_id) {
    // The lock is released once the number is returned, so a caller that stores a row under it
    // does so in a later step. step_queue_copy does both in one.
    auto work = [target_folder_id](store::Database& db) {
        return next_local_uid_in(db, target_folder_id);
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<void>> step_store_copy(AppCore& core, store::NewMessage copy) {
    auto work = [copy = std::move(copy)](store::Database& db) -> store::StoreResult<void> {
        TRY(store::upsert_message(db, copy));
        return {};
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<void>> step_queue_copy(AppCore& core, std::int64_t account_id,
                                                 store::MessageRecord source,
                                                 std::int64_t target_folder_id,
                                                 std::int64_t queue_message_id,
                                                 store::TransferPayload payload) {
    auto work = [account_id, source = std::move(source), target_folder_id, queue_message_id,
                 payload = std::move(payload)](store::Database& db) -> store::StoreResult<void> {
        // The uid is taken in the same step that stores the copy, so no other step can use the
        // number in between. With 41 as the target's highest uid, the copy is stored under 42.
        auto uid = TRY(next_local_uid_in(db, target_folder_id));
        auto copy = TRY(copy_of_record(source, target_folder_id, uid));
        TRY(store::upsert_message(db, copy));
        // The operation is filed under queue_message_id, which the caller chooses; the id of the
        // row just stored is not used.
        TRY(store::queue_sync_op(db, account_id, target_folder_id, queue_message_id, payload));
        return {};
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<void>> step_set_message_flags(AppCore& core, std::int64_t message_id,
                                                        std::int64_t flags) {
    auto work = [message_id, flags](store::Database& db) -> store::StoreResult<void> {
        // Read before any write: a missing message ends the step here, and the record supplies the
        // account, folder, UID and UIDVALIDITY for the queued operation. The flags are stored as
        // given, without a check here for bits outside kKnownMessageFlags.
        auto record = TRY(require_message_in(db, message_id));
        TRY(store::update_message_flags(db, message_id, flags));
        // Queued on every call, whatever the folder's state: the replay
        // finds the message by folder, UID and UIDVALIDITY as read here.
        TRY(store::queue_sync_op(
            db, record.account_id, record.folder_id, message_id,
            store::FlagsPayload{flags, record.folder_id, record.uid, record.uidvalidity}));
        return {};
    };
    co_return co_await run_db_step(core, std::move(work));
}

// ---- Shaping rows for the pages --------------------------------------------

namespace {

// Text without an encoded word is left untouched. A subject such as "=?UTF-8?Q?Hi?=" becomes "Hi".
void decode_words(std::string& text) {
    if (mail::has_encoded_word(text))
        text = mail::decode_encoded_words(text);
}

// The text of a body stored as MIME source; HTML-only source gives the text
// of its HTML.
std::string text_of_raw_source(std::string_view source) {
    // Plain text wins whenever it holds more than whitespace; the HTML is converted only when it
    // does not. With neither, the result is blank, which repair_message_on_read takes as a repair
    // that found nothing.
    mail::RepairedBody repaired = mail::repair_raw_body(source);
    if (mail::trim(repaired.text).empty() && repaired.html)
        return mail::html_to_text(*repaired.html);
    // The move is explicit because a member of a local object is not moved implicitly on return.
    return std::move(repaired.text);
}

} // namespace

// The body is handled before the snippet because the snippet may be rebuilt from the repaired
// body. The id test is strict: with a threshold of 100, message 99 may have its body repaired and
// message 100 keeps it as stored. A threshold of 0 leaves the body of every row with a positive id
// alone.
store::MessageRecord repair_message_on_read(store::MessageRecord record,
                                            std::int64_t first_read_by_header) {
    if (record.subject)
        decode_words(*record.subject);
    decode_words(record.from_text);
    decode_words(record.recipients);
    // A body read from its declared structure is the body, however much of
    // it looks like MIME (dash lines, quoted headers). A repair that finds
    // no text takes the same look for structure: the stored text stays.
    if (record.id < first_read_by_header && mail::looks_like_raw_mime(record.body_text))
        if (std::string text = text_of_raw_source(record.body_text); !mail::trim(text).empty())
            record.body_text = std::move(text);
    // Unlike the body, the snippet is checked whatever the id.
    if (mail::looks_like_raw_mime(record.snippet_text)) {
        // The body can still look like MIME at this point, either because its id is at or past the
        // threshold or because the repair found no text. Cutting a snippet from it would show MIME
        // source again, so the snippet's own source is converted instead.
        bool body_usable =
            !record.body_text.empty() && !mail::looks_like_raw_mime(record.body_text);
        record.snippet_text = store::make_snippet(
            body_usable ? record.body_text : text_of_raw_source(record.snippet_text));
    }
    return record;
}

// Takes the rows by value so that each record, with its body text, can be moved through the repair
// instead of copied.
std::vector<MessageDto> shape_message_rows(MessageRows rows) {
    std::vector<MessageDto> out;
    out.reserve(rows.rows.size());
    for (auto& row : rows.rows)
        out.push_back(message_record_to_dto(
            repair_message_on_read(std::move(row), rows.first_read_by_header)));
    return out;
}

// An absent subject stays absent; only one that is present is decoded.
store::ThreadSummary decode_thread_row_headers(store::ThreadSummary row) {
    if (row.subject)
        decode_words(*row.subject);
    decode_words(row.from_text);
    return row;
}

} // namespace orvan::api
