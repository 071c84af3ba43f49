/*
 * Fetches a folder or slice on a second IMAP session while the engine's own session is busy. The
 * helper is connected on an executor of its own, then AheadFetcher spawns one detached fetch_ahead
 * task at a time and gets its result back through a channel. A fetch sends one Ahead on each of
 * its return paths, because take and finish wait for exactly one per request. The session passes
 * from task to task by that order: the login result, then each answer, is received before the next
 * fetch starts.
 */
#include "sync/ahead_fetcher.hpp"

#include "sync/server_move.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace orvan::sync {

namespace {

// Connects beside the engine's own connection, and logs in only once that
// one has (`go`).
asio::awaitable<void> log_in_helper(std::shared_ptr<FetchHelper> helper, ImapAccountConfig settings,
                                    std::shared_ptr<Channel<bool>> go) {
    auto connected = co_await helper->session.connect();
    auto first_logged_in = co_await go->receive();
    // No value from `go` counts as a refusal, just like false. The false sent here settles free(),
    // which would otherwise go on polling for a login result.
    if (!connected || !first_logged_in || !*first_logged_in) {
        helper->session.disconnect();
        helper->logged_in.send(false);
        co_return;
    }
    std::expected<protocol::ImapCapabilities, protocol::ProtocolError> logged_in;
    if (settings.oauth)
        logged_in =
            co_await helper->session.authenticate_xoauth2(settings.user, settings.secret.text());
    else
        logged_in = co_await helper->session.login(settings.user, settings.secret.text());
    if (!logged_in)
        helper->session.disconnect();
    helper->logged_in.send(logged_in.has_value());
}

// An Ahead with neither `failed` nor an answer leaves the helper usable: the engine fetches the
// range itself, and can still use `info` if it is there.
asio::awaitable<void> fetch_ahead(std::shared_ptr<FetchHelper> helper,
                                  std::shared_ptr<Channel<Ahead>> out, AheadRequest request) {
    Ahead ahead;
    ahead.position = request.position;
    // A whole folder is selected again even when it is the current mailbox, since its range is
    // worked out from a fresh SELECT answer. A slice of the selected mailbox goes straight to the
    // fetch.
    if (!request.range || helper->selected != request.mailbox) {
        // Cleared before the wait, so that a failed SELECT does not leave the former mailbox noted
        // as selected.
        helper->selected.clear();
        auto info = co_await helper->session.select_mailbox(request.mailbox);
        if (!info) {
            ahead.failed = true;
            out->send(std::move(ahead));
            co_return;
        }
        helper->selected = request.mailbox;
        helper->uidvalidity = info->uidvalidity;
        ahead.info = *info;
    }
    UidSpan range;
    if (request.range) {
        // The slice's UIDs name nothing under another UIDVALIDITY.
        if (helper->uidvalidity != request.uidvalidity) {
            out->send(std::move(ahead));
            co_return;
        }
        range = *request.range;
    } else {
        const protocol::SelectInfo& info = *ahead.info;
        // The SELECT answer goes back alone: it is all the engine needs to skip the folder or
        // record it as empty.
        if (info.uidvalidity == 0 || info.exists == 0) {
            out->send(std::move(ahead));
            co_return;
        }
        UidRange whole =
            sync_uid_range(info.exists, info.uidnext, request.stored_uidvalidity,
                           request.stored_last_uid, info.uidvalidity, request.first_sync_cap);
        // A longer range is cut into slices by the engine, which asks the
        // server which UIDs it holds there first.
        if (whole.empty() || !within_one_slice(whole, request.slice)) {
            out->send(std::move(ahead));
            co_return;
        }
        range = {whole.start, whole.top};
    }
    auto items = co_await helper->session.fetch_messages(request.mailbox, range.first, range.second,
                                                         request.text_cap);
    if (!items) {
        helper->selected.clear();
        ahead.failed = true;
        out->send(std::move(ahead));
        co_return;
    }
    SliceAnswer answer = sort_slice_answer(std::move(*items), range, request.text_cap);
    // The bodies cut with the headers come too, unless they are many: the
    // slice then goes to the read thread whole, as one of small messages.
    if (!answer.all_whole() && answer.missing_bytes() <= request.body_bytes) {
        BodyBatches bodies(helper->session, request.mailbox, answer,
                           body_batches(answer.items, answer.needed, request.body_bytes));
        for (std::size_t k = 0; k < bodies.batches().size(); ++k)
            (void)co_await bodies.fetch(k);
    }
    // The range really fetched. For a whole folder the request was keyed 0 and 0, so the engine
    // compares these with the range it works out itself and drops the answer if they differ.
    ahead.first = range.first;
    ahead.last = range.second;
    ahead.answer = std::move(answer);
    out->send(std::move(ahead));
}

} // namespace

std::shared_ptr<FetchHelper> start_fetch_helper(const ImapAccountConfig& settings,
                                                asio::any_io_executor here,
                                                std::shared_ptr<Channel<bool>> go) {
    auto helper = std::make_shared<FetchHelper>(imap_config_of(settings));
    asio::any_io_executor apart = here;
    using IoExecutor = asio::io_context::executor_type;
    // A new strand over the same inner executor lets helper and engine run in parallel; sharing
    // the engine's strand would serialize them. With an executor of any other type, the helper
    // stays on `here`.
    if (const auto* strand = here.target<asio::strand<IoExecutor>>())
        apart = asio::make_strand(strand->get_inner_executor());
    else if (const auto* io = here.target<IoExecutor>())
        apart = asio::make_strand(*io);
    helper->executor = apart;
    // The detached task outlives this call, so it gets its own copy of the settings and shares
    // ownership of the helper.
    asio::co_spawn(apart, log_in_helper(helper, settings.copy(), std::move(go)), asio::detached);
    return helper;
}

AheadFetcher::AheadFetcher(std::shared_ptr<FetchHelper> helper, std::uint32_t first_sync_cap,
                           std::uint32_t slice, std::uint64_t text_cap, std::uint64_t body_bytes)
    : helper_(std::move(helper)), first_sync_cap_(first_sync_cap), slice_(slice),
      text_cap_(text_cap), body_bytes_(body_bytes) {}

bool AheadFetcher::free() {
    if (!helper_ || failed_ || pending_)
        return false;
    // Polls without waiting. The result is sent only once, so it is kept here; a second receive
    // would find nothing.
    if (!logged_in_) {
        auto logged_in = helper_->logged_in.try_receive();
        if (!logged_in)
            return false;
        logged_in_ = *logged_in;
    }
    return *logged_in_;
}

// Needs free() to be true. The key is noted before the task is spawned, which keeps free() false
// until the answer has been received.
void AheadFetcher::start(AheadRequest request, std::uint32_t first, std::uint32_t last) {
    pending_ = Key{request.position, first, last};
    mailbox_ = request.mailbox;
    request.first_sync_cap = first_sync_cap_;
    request.slice = slice_;
    request.text_cap = text_cap_;
    request.body_bytes = body_bytes_;
    asio::co_spawn(helper_->executor, fetch_ahead(helper_, out_, std::move(request)),
                   asio::detached);
}

// Does nothing when the helper is not free; the engine then finds nothing to take and fetches the
// folder itself. Without a stored row, the stored UIDVALIDITY and last UID stay 0.
void AheadFetcher::start_folder(std::size_t position, const std::string& mailbox,
                                const std::optional<store::FolderRow>& stored) {
    if (!free())
        return;
    AheadRequest request;
    request.position = position;
    request.mailbox = mailbox;
    if (stored) {
        request.stored_uidvalidity = static_cast<std::uint32_t>(stored->uidvalidity);
        request.stored_last_uid = static_cast<std::uint32_t>(stored->last_uid);
    }
    start(std::move(request), 0, 0);
}

void AheadFetcher::start_slice(std::size_t position, const std::string& mailbox, UidSpan slice,
                               std::uint32_t uidvalidity) {
    if (!free())
        return;
    AheadRequest request;
    request.position = position;
    request.mailbox = mailbox;
    request.range = slice;
    request.uidvalidity = uidvalidity;
    start(std::move(request), slice.first, slice.second);
}

// With slice 201-300 of turn 3 pending, asking for 101-200 of turn 3 returns nothing at once and
// leaves it pending, asking for 201-300 waits and returns it, and asking for turn 4 waits and
// drops it.
asio::awaitable<std::optional<Ahead>> AheadFetcher::take(std::size_t position, std::uint32_t first,
                                                         std::uint32_t last) {
    const Key key{position, first, last};
    if (!pending_ || key.before(*pending_))
        co_return std::nullopt;
    const bool wanted = *pending_ == key;
    // An unwanted answer is received too: left in the channel, it would be taken for the answer to
    // the next request.
    auto ahead = co_await out_->receive();
    pending_.reset();
    if (!ahead || ahead->failed) {
        // Lasting: free() refuses from now on, and the engine goes on with its own session alone.
        failed_ = true;
        co_return std::nullopt;
    }
    if (!wanted)
        co_return std::nullopt;
    co_return ahead;
}

asio::awaitable<void> AheadFetcher::finish() {
    if (pending_) {
        (void)co_await out_->receive();
        pending_.reset();
    }
}

} // namespace orvan::sync
