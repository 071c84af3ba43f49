#pragma once

// The outbox: one send attempt of an item, the retry schedule, the run that
// sends an account's due items, and the background timer that starts that
// run for every enabled account once a minute.
//
// Every attempt first claims its item with one conditional update (see
// store/outbox.hpp), so overlapping runners (an immediate send, the retry
// command, the outbox command, the run after a synchronisation and the
// timer) never send one item twice. A claim carries a lease: an attempt that
// never reports (the process ended during it) hands its item back to the
// retry schedule once the lease is over.

#include "api/api_error.hpp"
#include "api/records.hpp"
#include "common/bytes.hpp"
#include "protocol/smtp.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::api {

class AppCore;

// The attempt whose number reaches this turns a failure into "failed".
inline constexpr std::int64_t kMaxSendAttempts = 5;
// Wait after failed attempt n, at index n - 1 (clamped to the table).
inline constexpr std::array<std::int64_t, 5> kRetryBackoffMs{60'000, 300'000, 900'000, 3'600'000,
                                                             21'600'000};
inline constexpr std::chrono::seconds kOutboxTick{60};
// The batch of the timer and of the run after each synchronisation.
inline constexpr std::int64_t kOutboxBatch = 20;

// The whole SMTP session of one attempt is bounded by this, plus one second
// for every kSendMinBytesPerSecond bytes of the message.
inline constexpr std::chrono::minutes kSendTimeoutBase{10};
inline constexpr std::int64_t kSendMinBytesPerSecond = 4096;
// How long after its session bound an attempt still counts as running: the
// connection's opening and the database steps come on top of the bound.
inline constexpr std::chrono::minutes kSendLeaseMargin{2};

inline constexpr const char* kStalledSendText =
    "上次发送未完成（程序中断或超时），已按重试计划处理";

// Unix milliseconds. Tests pass their own clock.
using Clock = std::function<std::int64_t()>;
Clock system_clock();

// The session bound of an attempt with a message of `bytes` bytes.
std::chrono::milliseconds send_timeout_for(std::size_t bytes);
// Until when a claim made at `now` for such a message holds its item.
std::int64_t send_lease_until(std::int64_t now, std::size_t bytes);

// One attempt, claimed by the caller (the item is "sending" with attempts
// `attempt`).
struct SendJob {
    std::int64_t outbox_id = 0;
    std::int64_t account_id = 0;
    std::int64_t attempt = 1;
    protocol::SmtpAccountConfig smtp{};
    std::vector<std::string> recipients{};
    Bytes mime{};
    std::string message_id{};
    // Only for the local sent copy; none when the outbox run sends.
    std::optional<std::string> subject{};
    // Returned as the detail of a successful result.
    std::string note{};
};

// Sends a claimed item over SMTP and records the outcome: "sent" with the
// local copy in the Sent folder, or the failure with the retry schedule. A
// failed SMTP exchange is a result, not an error; an error means a database
// step failed.
asio::awaitable<ApiResult<SendResultDto>> send_outbox_item(AppCore& core, SendJob job, Clock clock);

// Records failed attempt n of a claimed item: "retrying" after the
// back-off, or "failed" from attempt kMaxSendAttempts on.
asio::awaitable<ApiResult<void>> record_send_failure(AppCore& core, std::int64_t outbox_id,
                                                     std::int64_t attempt, std::string text,
                                                     Clock clock);

// Sends up to `max_items` due items of the account (a negative count: all),
// lowest id first, one after the other, and answers how many it attempted.
// Items another runner claims first are left to it. An item whose stored
// message cannot be read fails on its own schedule and does not hold up
// the others; an account whose settings cannot be read ends the run with
// that error, before any item is touched. Items of the account left in
// "sending" past their lease go back to the retry schedule first.
//
// This is what a finished synchronisation of the account runs, with
// kOutboxBatch.
asio::awaitable<ApiResult<std::int64_t>> process_outbox(AppCore& core, std::int64_t account_id,
                                                        std::int64_t max_items,
                                                        Clock clock = system_clock());

// Hands items left in "sending" past their lease (of one account, or of all)
// back to the retry schedule; answers how many.
asio::awaitable<ApiResult<std::int64_t>>
release_stalled_sends(AppCore& core, std::optional<std::int64_t> account_id, Clock clock);

// A stored recipients_json: a JSON array of strings, else the reason.
std::expected<std::vector<std::string>, std::string> read_recipient_list(const std::string& text);

// The Message-ID value of the first line of the message, header or body,
// that starts with "Message-ID:" in any letter case; empty when none does.
std::string extract_message_id(ByteView mime);

// One pass of the timer: stalled sends of every account released, then
// process_outbox with kOutboxBatch for every enabled account in id order;
// errors are dropped.
asio::awaitable<void> outbox_pass(AppCore& core, Clock clock);

struct OutboxTimerOptions {
    std::chrono::milliseconds tick = kOutboxTick;
    Clock clock = system_clock();
};

// Runs forever (until its runtime stops): waits one tick, then makes a pass
// when `core_source` gives a core. Passes never overlap, and each tick is
// counted from the end of the previous pass.
asio::awaitable<void> outbox_timer(std::function<std::shared_ptr<AppCore>()> core_source,
                                   OutboxTimerOptions options = {});

} // namespace orvan::api

namespace orvan::api {

inline constexpr const char* kCancelledText = "用户取消（本机撤销发送）";

// The page's view of the outbox; read-only.
asio::awaitable<ApiResult<OutboxItemDto>> get_outbox_item(AppCore& core, std::int64_t outbox_id);
asio::awaitable<ApiResult<std::vector<OutboxItemDto>>>
list_outbox(AppCore& core, std::int64_t account_id, std::int64_t offset, std::int64_t limit);
asio::awaitable<ApiResult<std::int64_t>> list_outbox_count(AppCore& core, std::int64_t account_id);

// Withdraws an item waiting in "queued" or "retrying": it becomes "failed"
// with kCancelledText. An item a runner has already claimed is being sent
// and is refused with its state, as every other state is.
asio::awaitable<ApiResult<void>> cancel_outbox_item(AppCore& core, std::int64_t outbox_id);

// One attempt now for an item waiting in "queued" or "retrying", whatever
// its scheduled or retry time.
asio::awaitable<ApiResult<SendResultDto>> retry_outbox_item(AppCore& core, std::int64_t outbox_id,
                                                            Clock clock = system_clock());

} // namespace orvan::api
