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
// Moves one due row to "sending" if, and only if, it is still due: answers
// true for the one caller that won it. Two runs that saw the same due row
// can therefore never both send it.
StoreResult<bool> claim_outbox_item(Database& db, std::int64_t id, std::int64_t now);
// The due rows, each claimed; answers only those this call won, now in state
// Sending.
StoreResult<std::vector<OutboxItem>> claim_due_outbox_items(Database& db, std::int64_t now,
                                                            std::int64_t limit);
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
