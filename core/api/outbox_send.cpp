/*
 * Carries outbox items from a waiting row to a recorded result. The timer starts a pass, the pass
 * frees items whose lease ran out and walks the enabled accounts, and process_outbox claims each
 * due item before sending it. send_outbox_item runs the SMTP session, then either schedules a
 * retry with backoff or stores a local Sent copy and marks the item sent. The claim yields an
 * attempt number that goes with the later writes for that item, and the lease bounds how long a
 * claim holds before the item counts as stalled.
 */
#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/outbox.hpp"
#include "common/time.hpp"
#include "common/ulid.hpp"
#include "mail/charset.hpp"
#include "mail/message_reader.hpp"
#include "mail/mime_parser.hpp"
#include "store/eml_import.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/outbox.hpp"
#include "store/threading.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace orvan::api {

namespace {

using SmtpOutcome = std::expected<std::string, protocol::ProtocolError>;

// Runs the SMTP session as a task of its own on the core's runtime. A task
// that ends by throwing is reported as a failure text, not an error.
asio::awaitable<std::expected<std::string, std::string>> run_smtp(AppCore& core, SendJob& job) {
    // The account settings leave the job here, while recipients and message stay in it for the
    // Sent copy made afterwards.
    protocol::SmtpAccountConfig config = std::move(job.smtp);
    // Two levels of failure: an empty optional means the task threw, an unexpected value inside it
    // means the session itself reported an error. Both end as plain text, which is what the outbox
    // row stores.
    std::optional<SmtpOutcome> outcome;
    std::string thrown;
    try {
        // The new strand keeps the session's own handlers from running at the same time as each
        // other.
        outcome.emplace(
            co_await asio::co_spawn(asio::make_strand(core.runtime().io()),
                                    protocol::smtp_send(std::move(config), job.recipients, job.mime,
                                                        send_timeout_for(job.mime.size())),
                                    asio::use_awaitable));
    } catch (...) {
        thrown = detail::exception_text(std::current_exception());
    }
    if (!outcome)
        co_return std::unexpected(format_api_error(ApiError::config("join: " + thrown)));
    if (!*outcome)
        co_return std::unexpected(outcome->error().text());
    co_return std::move(**outcome);
}

// The account's Sent folder: the first with that role in folder order.
std::optional<store::FolderRow> sent_folder_of(std::vector<store::FolderRow> folders) {
    for (auto& folder : folders)
        if (folder.special_use == store::SpecialUse::Sent)
            return std::move(folder);
    return std::nullopt;
}

// The UIDVALIDITY is the folder's value negated, raised to at least 1 first: 1234 gives -1234, and
// 0 gives -1, because a negated 0 would not be below zero. The uid is left unset here; the insert
// in store_sent_copy fills it in.
store::NewMessage sent_copy_record(const SendJob& job, const std::string& sender,
                                   const store::FolderRow& folder, std::string raw_ref,
                                   std::string body, Clock clock) {
    store::NewMessage m;
    m.uuid = new_ulid().value_or(std::string());
    m.account_id = job.account_id;
    m.folder_id = folder.id;
    // A local copy never came from the server: a UIDVALIDITY below zero
    // tells it apart, and its UID is filled in from the account's local
    // range when it is stored.
    m.uidvalidity = -std::max<std::int64_t>(folder.uidvalidity, 1);
    m.message_id = job.message_id;
    m.subject = job.subject;
    m.from_text = sender;
    for (std::size_t i = 0; i < job.recipients.size(); ++i)
        m.recipients += (i ? ", " : "") + job.recipients[i];
    m.body_text = std::move(body);
    m.sent_at = clock();
    m.received_at = clock();
    m.size = 0;
    m.flags = store::kFlagSeen;
    m.raw_ref = std::move(raw_ref);
    m.body_complete = true;
    // The copy joins the conversation it answers, as the server's copy does
    // when it is fetched: the ids are read from the headers sent.
    std::string_view raw(reinterpret_cast<const char*>(job.mime.data()), job.mime.size());
    // Cutting at the first blank line keeps header-like text in the body from being read as a
    // header. If there is no blank line, find returns npos and substr takes the whole message.
    const auto head = mail::header_section_lines(raw.substr(0, raw.find("\r\n\r\n")));
    m.in_reply_to = mail::header_field(head, "In-Reply-To");
    if (auto references = mail::header_field(head, "References")) {
        nlohmann::json ids = nlohmann::json::array();
        // Collects each <...> span with its brackets and skips the text between. For "<a1> <b2>"
        // the first span is positions 0 to 3, the search goes on from 4 and finds the next at 5. A
        // '<' that is never closed ends the scan and keeps the ids found so far.
        for (std::size_t at = 0; (at = references->find('<', at)) != std::string::npos;) {
            const std::size_t end = references->find('>', at);
            if (end == std::string::npos)
                break;
            ids.push_back(references->substr(at, end - at + 1));
            at = end + 1;
        }
        if (!ids.empty())
            m.refs = ids.dump();
    }
    return m;
}

// Best effort: any failure only means that no copy is linked.
asio::awaitable<std::optional<std::int64_t>>
store_sent_copy(AppCore& core, const SendJob& job, const std::string& sender, Clock clock) {
    const std::int64_t account_id = job.account_id;
    auto folders = co_await run_db_step(core, [account_id](store::Database& db) {
        return store::list_folders_for_account(db, account_id);
    });
    if (!folders)
        co_return std::nullopt;
    auto folder = sent_folder_of(std::move(*folders));
    if (!folder)
        co_return std::nullopt;
    // The blob is written before the row, so no row is stored that names a blob whose write
    // failed.
    auto blobs = core.blobs();
    auto write = [&blobs, &job]() { return blobs->write_blob(job.account_id, job.mime); };
    auto ref = co_await run_blocking(core.runtime().blocking_pool(), write);
    if (!ref)
        co_return std::nullopt;
    std::string_view raw(reinterpret_cast<const char*>(job.mime.data()), job.mime.size());
    auto record = sent_copy_record(job, sender, *folder, std::move(*ref),
                                   mail::plain_text_body(raw).value_or(std::string()), clock);
    // Named, not a temporary in the co_await: g++ 12 would destroy its
    // captures twice.
    auto insert = [record = std::move(record)](
                      store::Database& db) mutable -> store::StoreResult<std::int64_t> {
        // The next UID below every local one of the account, taken and used
        // under one transaction so two copies never share it.
        auto tx = store::Transaction::begin(db);
        if (!tx)
            return std::unexpected(store::StoreError(tx.error()));
        auto uid = store::next_local_uid(db, record.account_id);
        if (!uid)
            return std::unexpected(uid.error());
        record.uid = *uid;
        auto outcome = store::upsert_message(db, record);
        if (!outcome)
            return std::unexpected(outcome.error());
        // The row id is handed back only once the commit has succeeded; the returns above leave
        // before it.
        if (auto done = tx->commit(); !done)
            return std::unexpected(store::StoreError(done.error()));
        return outcome->id;
    };
    auto stored = co_await run_db_step(core, std::move(insert));
    if (!stored)
        co_return std::nullopt;
    co_return *stored;
}

// Attempt 1 takes the first table entry, attempt 2 the second, and so on. Attempts past the end of
// the table reuse its last entry, and 0 or less uses the first. The table must not be empty: the
// upper bound would become -1, below the lower one, which std::clamp does not allow.
std::int64_t backoff_after(std::int64_t attempt) {
    auto index = std::clamp<std::int64_t>(attempt - 1, 0, std::int64_t(kRetryBackoffMs.size()) - 1);
    return kRetryBackoffMs[std::size_t(index)];
}

} // namespace

// Parses without exceptions. Broken JSON, a value that is not an array, or a single entry that is
// not a string rejects the whole list, so no partial list is returned. An empty array is accepted
// and gives an empty list.
std::expected<std::vector<std::string>, std::string> read_recipient_list(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return std::unexpected(std::string("recipients_json 不是 JSON 字符串数组"));
    std::vector<std::string> out;
    for (const auto& entry : parsed) {
        if (!entry.is_string())
            return std::unexpected(std::string("recipients_json 不是 JSON 字符串数组"));
        out.push_back(entry.get<std::string>());
    }
    return out;
}

// Counts in Unix milliseconds, the unit in which lease ends and retry times are added up.
Clock system_clock() {
    return [] { return now_unix_ms(); };
}

// A fixed base plus the time the message needs at kSendMinBytesPerSecond. If that rate were
// 50,000, a message of 10,000,000 bytes would add 10,000,000 * 1000 / 50,000 = 200,000 ms.
// Multiplying before dividing keeps fractions of a second that whole seconds would lose.
std::chrono::milliseconds send_timeout_for(std::size_t bytes) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(kSendTimeoutBase) +
           std::chrono::milliseconds(std::int64_t(bytes) * 1000 / kSendMinBytesPerSecond);
}

// Ends later than the send's own timeout by kSendLeaseMargin, which leaves room to store the Sent
// copy and record the result before the item counts as stalled. For example, now = 1,000,000 with
// a timeout of 60,000 and a margin of 30,000 gives 1,090,000.
std::int64_t send_lease_until(std::int64_t now, std::size_t bytes) {
    return now + send_timeout_for(bytes).count() +
           std::chrono::duration_cast<std::chrono::milliseconds>(kSendLeaseMargin).count();
}

// The attempt number decides both the new state and the next due time. If kMaxSendAttempts were 5,
// attempt 4 would go to Retrying with a due time of now plus its backoff, and attempt 5 to Failed
// with no due time.
asio::awaitable<ApiResult<void>> record_send_failure(AppCore& core, std::int64_t outbox_id,
                                                     std::int64_t attempt, std::string text,
                                                     Clock clock) {
    const std::int64_t now = clock();
    const bool give_up = attempt >= kMaxSendAttempts;
    const auto state = give_up ? store::OutboxState::Failed : store::OutboxState::Retrying;
    const std::optional<std::int64_t> retry =
        give_up ? std::nullopt : std::optional<std::int64_t>(now + backoff_after(attempt));
    auto finish = [outbox_id, attempt, state, retry, text = std::move(text)](store::Database& db) {
        return store::finish_outbox_attempt(db, outbox_id, attempt, state, text, retry,
                                            std::nullopt);
    };
    auto written = co_await run_db_step(core, std::move(finish));
    if (!written)
        co_return std::unexpected(written.error());
    co_return ApiResult<void>{};
}

// Runs one attempt to its end; the caller must have claimed the item and put the attempt number in
// the job. An SMTP failure is not an error of this call: it is recorded and returned as a value
// with message id -1. An error return means that the result could not be recorded.
asio::awaitable<ApiResult<SendResultDto>> send_outbox_item(AppCore& core, SendJob job,
                                                           Clock clock) {
    // Read before run_smtp, which moves job.smtp away; it becomes the From text of the Sent copy.
    const std::string sender = job.smtp.username;
    auto sent = co_await run_smtp(core, job);
    if (!sent) {
        auto recorded =
            co_await record_send_failure(core, job.outbox_id, job.attempt, sent.error(), clock);
        if (!recorded)
            co_return std::unexpected(recorded.error());
        // Uses the same limit as record_send_failure, so the answer names the state that was just
        // written.
        co_return SendResultDto{job.outbox_id,
                                job.attempt >= kMaxSendAttempts ? "failed" : "retrying", -1,
                                std::move(sent.error())};
    }
    // Comes before the item is marked sent, so that the copy's id can go into the same update. A
    // copy that could not be stored does not undo the send: the item still becomes Sent, and the
    // answer carries -1 as the message id.
    auto copy = co_await store_sent_copy(core, job, sender, clock);
    const std::int64_t id = job.outbox_id;
    const std::int64_t attempt = job.attempt;
    auto written = co_await run_db_step(core, [id, attempt, copy](store::Database& db) {
        return store::finish_outbox_attempt(db, id, attempt, store::OutboxState::Sent, std::nullopt,
                                            std::nullopt, copy);
    });
    if (!written)
        co_return std::unexpected(written.error());
    co_return SendResultDto{id, "sent", copy.value_or(-1), std::move(job.note)};
}

// Counts an expired claim as a spent attempt: the item goes back to Retrying after its backoff, or
// to Failed once the attempts are used up, just as after a failed send. The time is read once, so
// the listing and each release are judged by the same moment.
asio::awaitable<ApiResult<std::int64_t>>
release_stalled_sends(AppCore& core, std::optional<std::int64_t> account_id, Clock clock) {
    const std::int64_t now = clock();
    auto stalled = co_await run_db_step(core, [account_id, now](store::Database& db) {
        return store::list_stalled_outbox_items(db, account_id, now);
    });
    if (!stalled)
        co_return std::unexpected(stalled.error());
    std::int64_t released = 0;
    for (const auto& item : *stalled) {
        const std::int64_t id = item.id;
        const std::int64_t attempt = item.attempts;
        const bool give_up = attempt >= kMaxSendAttempts;
        const auto state = give_up ? store::OutboxState::Failed : store::OutboxState::Retrying;
        const std::optional<std::int64_t> retry =
            give_up ? std::nullopt : std::optional<std::int64_t>(now + backoff_after(attempt));
        auto changed =
            co_await run_db_step(core, [id, attempt, now, state, retry](store::Database& db) {
                return store::release_stalled_outbox_item(db, id, attempt, now, state,
                                                          kStalledSendText, retry);
            });
        // A database error ends the loop, but items released before it stay released, as each has
        // its own database step.
        if (!changed)
            co_return std::unexpected(changed.error());
        // False means the store left the row as it was; it is passed over without being counted or
        // treated as an error.
        released += *changed ? 1 : 0;
    }
    co_return released;
}

// Returns how many items were attempted, failed ones included, not how many were sent. Items
// released at the start get a due time one backoff ahead, so they normally wait for a later call.
// The due list is only a snapshot; the claim decides whether an item is really handled here.
asio::awaitable<ApiResult<std::int64_t>> process_outbox(AppCore& core, std::int64_t account_id,
                                                        std::int64_t max_items, Clock clock) {
    auto released = co_await release_stalled_sends(core, account_id, clock);
    if (!released)
        co_return std::unexpected(released.error());
    const std::int64_t now = clock();
    auto due = co_await run_db_step(core, [account_id, now, max_items](store::Database& db) {
        return store::list_due_outbox_items_of_account(db, account_id, now, max_items);
    });
    if (!due)
        co_return std::unexpected(due.error());

    std::int64_t attempted = 0;
    for (const auto& item : *due) {
        // The account's settings fail for every item alike: stop before
        // claiming anything.
        auto settings = co_await smtp_settings_for_account(core, account_id);
        if (!settings)
            co_return std::unexpected(settings.error());
        // The message is read before the claim because the lease depends on its size. Read errors
        // are kept until after the claim, since recording a failure needs an attempt number.
        auto blobs = core.blobs();
        const std::string ref = item.mime_ref;
        auto read = [&blobs, &ref]() { return blobs->read_blob(ref); };
        auto mime = co_await run_blocking(core.runtime().blocking_pool(), read);
        auto recipients = read_recipient_list(item.recipients_json);

        const std::int64_t id = item.id;
        // An unreadable message counts as 0 bytes and gets the shortest lease, enough to record
        // its failure.
        const std::int64_t lease = send_lease_until(clock(), mime ? mime->size() : 0);
        // Read again for each item, because sending the earlier ones may have taken long since now
        // was set.
        const std::int64_t claim_now = clock();
        auto claimed = co_await run_db_step(core, [id, claim_now, lease](store::Database& db) {
            return store::claim_outbox_item(db, id, claim_now, lease);
        });
        if (!claimed)
            co_return std::unexpected(claimed.error());
        if (!*claimed)
            continue; // another runner has it
        const std::int64_t attempt = **claimed;

        // An item whose message or recipients cannot be read fails on its
        // own schedule; the account's later items still go out.
        std::optional<std::string> unreadable;
        if (!mime)
            unreadable = format_api_error(map_store_error(mime.error()));
        else if (!recipients)
            unreadable = format_api_error(ApiError::store(recipients.error()));
        if (unreadable) {
            auto recorded = co_await record_send_failure(core, id, attempt, *unreadable, clock);
            if (!recorded)
                co_return std::unexpected(recorded.error());
            ++attempted;
            continue;
        }

        // Both mime and recipients hold values from here on; otherwise the branch above has
        // already gone on to the next item.
        SendJob job;
        job.outbox_id = id;
        job.account_id = account_id;
        job.attempt = attempt;
        job.smtp = std::move(*settings);
        job.recipients = std::move(*recipients);
        // Taken before the next line moves the message away.
        job.message_id = extract_message_id(*mime);
        job.mime = std::move(*mime);
        auto result = co_await send_outbox_item(core, std::move(job), clock);
        // A failed SMTP session arrives as a value and is counted below. An error here means the
        // result was not recorded; it ends the run with the later items unclaimed.
        if (!result)
            co_return std::unexpected(result.error());
        ++attempted;
    }
    co_return attempted;
}

// Compares the first eleven characters of each line with the header name, ignoring ASCII case, and
// the first match decides. "Message-ID: <x1>" gives "<x1>", with the brackets kept and the blanks
// around it removed. No match, or a value of blanks only, gives an empty string.
std::string extract_message_id(ByteView mime) {
    std::string_view text(reinterpret_cast<const char*>(mime.data()), mime.size());
    constexpr std::string_view kName = "message-id:";
    std::size_t pos = 0;
    // pos may equal the size, for empty text or after a final newline; that turn sees one empty
    // line and leaves at the end test.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Lines are split at LF alone, so the CR of a CRLF ending must go or it would end up in
        // the value.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() >= kName.size()) {
            bool match = true;
            for (std::size_t i = 0; i < kName.size() && match; ++i) {
                char c = line[i];
                if (c >= 'A' && c <= 'Z')
                    c = char(c - 'A' + 'a');
                match = c == kName[i];
            }
            if (match) {
                std::string_view value = line.substr(kName.size());
                auto first = value.find_first_not_of(" \t");
                if (first == std::string_view::npos)
                    return {};
                auto last = value.find_last_not_of(" \t");
                return mail::decode_utf8_lossy(value.substr(first, last - first + 1));
            }
        }
        if (end == text.size())
            break;
        pos = end + 1;
    }
    return {};
}

// Handles the enabled accounts one after another in list order. Results are dropped on purpose of
// isolation: an account that fails does not cost the next one its turn. The first release carries
// no account id, so it is not tied to the enabled accounts.
asio::awaitable<void> outbox_pass(AppCore& core, Clock clock) {
    (void)co_await release_stalled_sends(core, std::nullopt, clock);
    auto accounts = co_await load_account_list(core);
    if (!accounts)
        co_return;
    for (const auto& account : *accounts) {
        if (!account.is_enabled)
            continue;
        (void)co_await process_outbox(core, account.id, kOutboxBatch, clock);
    }
}

// Asks for the core on each tick and holds it for one pass only, so the waiting timer does not
// keep a core alive; a null core just skips the tick. The wait is set anew after a pass ends, so
// passes of one timer never overlap and a long pass delays the next.
asio::awaitable<void> outbox_timer(std::function<std::shared_ptr<AppCore>()> core_source,
                                   OutboxTimerOptions options) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(options.tick);
        // With as_tuple a cancelled wait comes back as an error code instead of an exception, and
        // that ends the loop.
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        if (auto core = core_source())
            co_await outbox_pass(*core, options.clock);
    }
}

} // namespace orvan::api
