#pragma once

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

enum class OutboxState { Draft, Queued, Sending, Sent, Failed, Retrying };

std::string_view to_text(OutboxState value);
// Any text outside the six reads as Queued.
OutboxState outbox_state_from_text(std::string_view text);

struct OutboxItem {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::optional<std::int64_t> identity_id;
    std::string mime_ref;
    std::string recipients_json;
    OutboxState state = OutboxState::Queued;
    std::int64_t attempts = 0;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> next_retry_at;
    std::optional<std::int64_t> scheduled_at;
    std::optional<std::int64_t> sent_message_id;
};

// Rows of every account in "queued" or "retrying" whose scheduled and retry
// times (each when set) are not later than `now`; lowest id first. Reading
// marks nothing: senders claim each row with claim_outbox_item.
StoreResult<std::vector<OutboxItem>> list_due_outbox_items(Database& db, std::int64_t now,
                                                           std::int64_t limit);
// The same for one account: the limit counts only that account's rows, so
// other accounts' due items never take its places in a batch.
StoreResult<std::vector<OutboxItem>> list_due_outbox_items_of_account(Database& db,
                                                                      std::int64_t account_id,
                                                                      std::int64_t now,
                                                                      std::int64_t limit);

// A claim starts one attempt: the row moves to "sending", its attempt count
// goes up by one, the previous error and copy link are cleared, and
// next_retry_at holds `lease_until`, the time after which an attempt that
// never reported (the process ended during it) is taken to have failed.
// Every claim is one conditional update, so of two runners that saw the same
// row only one gets it. Answers the attempt number, or nothing when the row
// was not claimable any more.
//
// Claims a row only while it is due at `now`.
StoreResult<std::optional<std::int64_t>>
claim_outbox_item(Database& db, std::int64_t id, std::int64_t now, std::int64_t lease_until);
// Claims a row in "queued" or "retrying" whatever its times (a send asked
// for now by the user).
StoreResult<std::optional<std::int64_t>> claim_waiting_outbox_item(Database& db, std::int64_t id,
                                                                   std::int64_t lease_until);
// Records the end of attempt `attempt`, only if that attempt still holds the
// row ("sending" with that count): an attempt whose claim was taken back by
// release_stalled_outbox_item can no longer overwrite what came after.
StoreResult<bool> finish_outbox_attempt(Database& db, std::int64_t id, std::int64_t attempt,
                                        OutboxState state,
                                        const std::optional<std::string>& last_error,
                                        std::optional<std::int64_t> next_retry_at,
                                        std::optional<std::int64_t> sent_message_id);
// Rows in "sending" whose lease ended before `now` (or that have none), of
// one account or of all.
StoreResult<std::vector<OutboxItem>>
list_stalled_outbox_items(Database& db, std::optional<std::int64_t> account_id, std::int64_t now);
// Moves a stalled row (still "sending" with the given attempt count and its
// lease over) to `state` with the error and retry time given.
StoreResult<bool> release_stalled_outbox_item(Database& db, std::int64_t id, std::int64_t attempt,
                                              std::int64_t now, OutboxState state,
                                              const std::string& last_error,
                                              std::optional<std::int64_t> next_retry_at);
// Withdraws a row still in "queued" or "retrying": "failed" with the text,
// attempts kept, retry time and copy link cleared. False when the row was in
// another state (a runner claimed it first).
StoreResult<bool> cancel_waiting_outbox_item(Database& db, std::int64_t id,
                                             const std::string& last_error);
StoreResult<std::optional<OutboxItem>> find_outbox_item(Database& db, std::int64_t id);
// Newest (highest id) first.
StoreResult<std::vector<OutboxItem>> list_outbox_items(Database& db, std::int64_t account_id,
                                                       std::int64_t offset, std::int64_t limit);
StoreResult<std::int64_t> count_outbox_items(Database& db, std::int64_t account_id);
// A new row in "queued" with no attempts.
StoreResult<std::int64_t> insert_outbox_item(Database& db, std::int64_t account_id,
                                             std::optional<std::int64_t> identity_id,
                                             const std::string& mime_ref,
                                             const std::string& recipients_json,
                                             std::optional<std::int64_t> scheduled_at);
// Writes all five columns; an absent value stores NULL.
StoreResult<std::int64_t> update_outbox_state(Database& db, std::int64_t id, OutboxState state,
                                              std::int64_t attempts,
                                              const std::optional<std::string>& last_error,
                                              std::optional<std::int64_t> next_retry_at,
                                              std::optional<std::int64_t> sent_message_id);
// Both time columns get the current time.
StoreResult<std::int64_t> insert_draft(Database& db, std::int64_t account_id,
                                       std::optional<std::int64_t> identity_id,
                                       const std::optional<std::string>& subject,
                                       const std::optional<std::string>& body_ref,
                                       const std::optional<std::string>& recipients_json);

} // namespace orvan::store
