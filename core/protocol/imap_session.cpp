/*
 * Drives one IMAP connection: greeting, STARTTLS, login, mailbox commands and message fetches,
 * written as coroutines. A command runs through run_command_with, which catches a failed
 * allocation, to exchange, which writes the tagged line, and read_answer, which reads lines until
 * the one with its tag. Bodies can also be asked for ahead with send_bodies and collected with
 * receive_bodies; answers still due are read before the next ordinary command is written. Message
 * commands need the mailbox they name to be the selected one. A broken transport or framing ends
 * in disconnect, which also settles the requests still waiting.
 */
#include "protocol/imap_session.hpp"

#include "common/deadline.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "protocol/imap_fetched_items.hpp"
#include "protocol/imap_server_words.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/tls.hpp"
#include "protocol/wire_text.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace orvan::protocol {

namespace {

std::unexpected<ProtocolError> fail(ProtocolErrorKind kind, std::string text) {
    return std::unexpected(ProtocolError{kind, std::move(text)});
}

std::unexpected<ProtocolError> protocol_fail(std::string text) {
    return fail(ProtocolErrorKind::Protocol, std::move(text));
}

// The greeting is one plain line; anything longer than this is no greeting.
constexpr std::size_t kMaxGreeting = 64 * 1024;
// Trace lines are cut here so that a fetched body does not flood the trace.
constexpr std::size_t kMaxTraceLine = 300;

// --- the views of a response line this file needs ---------------------------

struct SortedLine {
    enum class Form { Untagged, Continuation, Tagged, Other } form = Form::Other;
    TaggedStatus status;
};

SortedLine sort_line(ByteView line) {
    // Most lines a server sends are untagged, fetched messages among them:
    // those are told by their first two bytes, without the copies of the
    // whole line that reading a status takes.
    if (line.size() >= 2 && line[0] == '*' && line[1] == ' ')
        return SortedLine{SortedLine::Form::Untagged, {}};
    ResponseLine r = parse_tagged_status(line);
    SortedLine out;
    switch (r.kind) {
    case ResponseLine::Kind::Untagged:
        out.form = SortedLine::Form::Untagged;
        break;
    case ResponseLine::Kind::Continuation:
        out.form = SortedLine::Form::Continuation;
        break;
    case ResponseLine::Kind::Tagged:
        out.form = SortedLine::Form::Tagged;
        out.status = std::move(r.status);
        break;
    case ResponseLine::Kind::Other:
        break;
    }
    return out;
}

// Overwrites the characters in place and leaves the size as it was, so a wiped string is as long
// as before and full of zeros.
void secure_wipe(std::string& s) {
    secure_zero(s.data(), s.size());
}

// Starts the clock of a command or greeting and stops it however the read
// ends.
template <class Clock> class ClockRun {
public:
    // emplace replaces a clock already running, and the destructor clears the slot instead of
    // restoring it, so two runs on one clock must not be nested.
    explicit ClockRun(std::optional<Clock>& clock) : clock_(clock) {
        clock_.emplace(Clock{std::chrono::steady_clock::now(), 0});
    }
    // Runs too when the coroutine holding the guard is destroyed in the middle of a read. Without
    // the reset, a later read outside a command would still be held to this command's deadline.
    ~ClockRun() { clock_.reset(); }
    ClockRun(const ClockRun&) = delete;
    ClockRun& operator=(const ClockRun&) = delete;

private:
    std::optional<Clock>& clock_;
};

} // namespace

// Cuts before converting, so a literal of 20 MB costs the conversion of 300 bytes. The limit
// counts bytes, and the mark shows that something was left out: 300 bytes pass without it, 301 get
// it.
void ImapSession::trace(std::string_view prefix, std::string_view text) {
    if (!trace_)
        return;
    std::string line(prefix);
    std::string shown = utf8_lossy(text.substr(0, std::min(text.size(), kMaxTraceLine)));
    line += trim_white_space_end(shown);
    if (text.size() > kMaxTraceLine)
        line += " …";
    trace_(line);
}

// Can be called more than once, and without a stream. Requests sent ahead that have no answer yet
// get this error, since nothing can arrive for them any more; those already answered keep what
// they have.
void ImapSession::disconnect() {
    if (stream_)
        stream_->close();
    stream_.reset();
    fail_sent(ProtocolError{ProtocolErrorKind::Io, "连接关闭"});
}

// --- transport ---------------------------------------------------------------

asio::awaitable<std::expected<void, ProtocolError>>
ImapSession::write_line(std::string_view line, std::string_view traced) {
    if (!stream_)
        co_return protocol_fail("连接未建立");
    // The trace gets its own text, which differs from the wire where the line holds credentials.
    // CR LF is added here, so callers pass the line bare.
    trace("C: ", traced);
    std::string wire(line);
    wire += "\r\n";
    auto written = co_await write_within(*stream_, as_bytes(wire), line_timeout_);
    if (!written) {
        // Part of the line may already have gone out, and a command written after it would be read
        // as its continuation, so the stream cannot be used again.
        disconnect();
        if (written.error().failure == StreamFailure::Timeout)
            co_return fail(ProtocolErrorKind::Timeout, "写超时 " + seconds_text(line_timeout_));
        co_return std::unexpected(ProtocolError::io(written.error().error));
    }
    co_return std::expected<void, ProtocolError>{};
}

asio::awaitable<std::expected<void, ProtocolError>>
ImapSession::send_command_line(std::string_view line) {
    co_return co_await write_line(line, line);
}

// The whole time granted since the command began, not what remains of it, cut to full seconds for
// the message: a deadline 90.7 s after the start gives 90 s. clock_ has to be running.
std::chrono::milliseconds ImapSession::allowance(Deadline until) const {
    return std::chrono::floor<std::chrono::seconds>(until - clock_->start);
}

// Without a clock there is no overall limit, only the one on each wait. With one, the deadline
// depends on the bytes counted so far, so it is asked for again before each read rather than kept.
std::optional<Deadline> ImapSession::read_deadline() const {
    if (!clock_)
        return std::nullopt;
    return command_deadline(clock_->start, pace_, clock_->bytes);
}

asio::awaitable<std::expected<Bytes, ProtocolError>>
ImapSession::read_response_line(std::chrono::milliseconds limit, std::size_t spare) {
    if (!stream_)
        co_return protocol_fail("连接未建立");
    // The assembler starts with the block kept from an earlier line, if there is one. exchange
    // leaves line_room_ empty, so the block has one owner until keep_line_room brings it back.
    ImapLineAssembler assembler(answer_budget_, spare, std::exchange(line_room_, Bytes()));
    for (;;) {
        std::optional<Deadline> until = read_deadline();
        stream_->expect(assembler.literal_left());
        auto filled = co_await fill_within(*stream_, limit, until);
        if (filled) {
            auto used = assembler.feed(*filled);
            if (!used) {
                // The stream can no longer be framed: what follows is not
                // the start of a line.
                disconnect();
                co_return std::unexpected(std::move(used).error());
            }
            // The assembler may use less than was buffered, because it stops at the end of a line;
            // the rest stays in the stream for the next call. Consuming comes after feed, since
            // *filled looks into the stream's buffer.
            stream_->consume(*used);
            if (clock_)
                clock_->bytes += *used;
            // The budget is built with a figure per wire byte, so it has to learn of the bytes as
            // they arrive, before more is charged for what is read out of the line.
            if (answer_budget_)
                answer_budget_->add_received(*used);
            if (assembler.complete()) {
                Bytes line = assembler.take_line();
                trace("S: ", as_text(line));
                co_return line;
            }
        } else {
            bool in_literal = assembler.in_literal();
            disconnect();
            switch (filled.error().failure) {
            case StreamFailure::Closed:
                co_return fail(ProtocolErrorKind::Io, in_literal ? "early eof" : "连接关闭");
            case StreamFailure::Timeout:
                // Two limits can have run out. If the command's deadline has passed, the message
                // names the whole allowance; otherwise it names the limit of one wait. With a
                // limit of 60 s and a deadline at 300 s, silence from second 10 on ends at second
                // 70 and reports 60 s.
                if (until && std::chrono::steady_clock::now() >= *until)
                    co_return fail(ProtocolErrorKind::Timeout, "命令超时：" +
                                                                   seconds_text(allowance(*until)) +
                                                                   " 内未收完响应");
                co_return fail(ProtocolErrorKind::Timeout, "读行超时 " + seconds_text(limit));
            case StreamFailure::Error:
                co_return std::unexpected(ProtocolError::io(filled.error().error));
            }
        }
    }
}

// A capacity of 0 means that a handler took the block, and a block over kLineRoomKept would tie up
// a large body's memory between lines; both are left to the caller. clear keeps the capacity,
// which is what the next line reuses.
void ImapSession::keep_line_room(Bytes& line) {
    if (line.capacity() == 0 || line.capacity() > kLineRoomKept)
        return;
    line.clear();
    line_room_ = std::move(line);
}

asio::awaitable<std::expected<ImapResponse, ProtocolError>>
ImapSession::run_command(std::string_view command) {
    CommandOptions options;
    co_return co_await run_command_with(command, std::move(options));
}

asio::awaitable<std::expected<ImapResponse, ProtocolError>>
ImapSession::run_command_with(std::string_view command, CommandOptions options) {
    // The response limit keeps what a server can make us hold far below the
    // memory of any machine this runs on, but an allocation can still fail
    // when the machine is short of memory: that ends the command, not the
    // program. What was read of the response is gone, so the connection is
    // too.
    try {
        co_return co_await exchange(command, std::move(options));
    } catch (const std::bad_alloc&) {
    }
    disconnect();
    co_return fail(ProtocolErrorKind::Protocol, "内存不足，无法容纳响应");
}

asio::awaitable<std::expected<ImapResponse, ProtocolError>>
ImapSession::exchange(std::string_view command, CommandOptions options) {
    // What comes before this command's answer are the answers to the
    // requests sent ahead.
    co_await answer_all_sent();
    std::string tag = format_imap_tag(tag_counter_++);
    // Checked only now, because reading the outstanding answers above may have closed the stream.
    if (!stream_)
        co_return protocol_fail("连接未建立");
    // A line break inside the text would end this command early and start
    // another one of the peer's choosing.
    if (has_cr_lf_or_nul(command))
        co_return protocol_fail("命令含 CR、LF 或 NUL");
    std::string line = tag + " " + std::string(command);
    std::string traced = line;
    if (options.redact) {
        // The trace keeps the verb, and for AUTHENTICATE the mechanism too: a login shows as
        // "LOGIN <redacted>", a token as "AUTHENTICATE XOAUTH2 <redacted>". A command without a
        // space is shown whole, as substr takes npos for the end.
        std::size_t verb_end = command.find(' ');
        if (verb_end != std::string_view::npos && command.substr(0, verb_end) == "AUTHENTICATE")
            verb_end = command.find(' ', verb_end + 1);
        traced = tag + " " + std::string(command.substr(0, verb_end)) + " <redacted>";
    }
    auto written = co_await write_line(line, traced);
    if (!written)
        co_return std::unexpected(std::move(written).error());
    co_return co_await read_answer(tag, options);
}

asio::awaitable<std::expected<ImapResponse, ProtocolError>>
ImapSession::read_answer(std::string_view tag, CommandOptions& options) {
    // The clock starts once the command has been written, or, for a request sent ahead, when the
    // reading of its answer begins. Time spent before that does not count against the deadline.
    ClockRun run(clock_);
    // Each line is bounded by the framing; the budget bounds what all of
    // them and what is read out of them hold together.
    MemoryBudget budget(response_limit_, kAnswerBytesPerWireByte, kAnswerAllowance);
    // Declared after budget, so it is destroyed first: the member is null again before the budget
    // it points to is gone, also on an exception or when the coroutine is destroyed while waiting.
    struct BudgetInUse {
        MemoryBudget*& slot;
        ~BudgetInUse() { slot = nullptr; }
    } in_use{answer_budget_};
    answer_budget_ = &budget;
    // What is left of the answer is never read: the connection goes with it.
    auto refuse = [this](ProtocolError error) {
        disconnect();
        return std::unexpected(std::move(error));
    };

    ImapResponse response;
    ServerWords words;
    bool answered = false;
    for (;;) {
        auto read = co_await read_response_line(line_timeout_, options.literal_spare);
        // A BYE noted on an earlier line explains why the connection then closed, so its reason is
        // added to an Io error here.
        if (!read)
            co_return std::unexpected(words.closed(std::move(read).error()));
        Bytes received = std::move(*read);
        SortedLine sorted = sort_line(received);
        // Only the awaited tag ends the loop. OK and NO both return a response, so callers have to
        // check ok; BAD comes back as an error, and the connection stays open.
        if (sorted.form == SortedLine::Form::Tagged && sorted.status.tag == tag) {
            // The completion is stored too, since response codes may be in it: uid_copy and
            // select_mailbox look for them in lines.
            if (auto kept = push_back_charged(response.lines, std::move(received), budget); !kept)
                co_return refuse(std::move(kept).error());
            if (sorted.status.bad)
                co_return protocol_fail("BAD: " + words.completion(sorted.status.text));
            response.ok = sorted.status.ok;
            response.text = response.ok ? sorted.status.text : words.completion(sorted.status.text);
            co_return response;
        }
        // The handler says whether it knew the tag. A completion it does not know falls through
        // and is stored in lines like other leftovers.
        if (sorted.form == SortedLine::Form::Tagged && options.on_other_tag &&
            options.on_other_tag(sorted.status, words))
            continue;
        // Noted before the handler gets the line, as the handler may move the bytes out and leave
        // it empty.
        if (sorted.form == SortedLine::Form::Untagged)
            words.note(received);
        if (sorted.form == SortedLine::Form::Untagged && options.on_untagged) {
            // True has the line stored in the response, false means the handler is done with it,
            // and an error gives up the rest of the answer together with the connection.
            auto keep = options.on_untagged(received, budget);
            if (!keep)
                co_return refuse(std::move(keep).error());
            if (!*keep) {
                // Nothing when it was taken: its charge went with it.
                budget.release(heap_size_of(received));
                // Has to follow the release: this may move the block away, and measuring the line
                // afterwards would give back nothing.
                keep_line_room(received);
                continue;
            }
        }
        // Only the first continuation gets the prepared answer; a later one is stored and nothing
        // is sent for it. The optional being set is what counts, so an empty string is an answer
        // as well.
        if (sorted.form == SortedLine::Form::Continuation && options.continuation_answer &&
            !answered) {
            answered = true;
            auto sent = co_await write_line(*options.continuation_answer, "<redacted>");
            if (!sent)
                co_return std::unexpected(std::move(sent).error());
        }
        if (auto kept = push_back_charged(response.lines, std::move(received), budget); !kept)
            co_return refuse(std::move(kept).error());
    }
}

// --- requests sent ahead -------------------------------------------------------

ImapSession::SentBodies& ImapSession::SentBodies::operator=(SentBodies&& other) noexcept {
    // An object that already stands for a request gives it up before taking over the other's. The
    // other loses its session_, so one object at a time is responsible for a request. A self-move
    // is skipped, as it would drop the very request it keeps.
    if (this != &other) {
        if (session_)
            session_->drop_sent(number_);
        session_ = std::exchange(other.session_, nullptr);
        number_ = other.number_;
    }
    return *this;
}

// A request that nobody will collect is given up. Once receive_bodies has found its answer,
// session_ is null and nothing happens here. The object points to the session, so it must not
// outlive it.
ImapSession::SentBodies::~SentBodies() {
    if (session_)
        session_->drop_sent(number_);
}

// An answered request can go at once. An unanswered one stays with a mark, since the server will
// still send its answer and read_oldest_sent needs the entry to recognise the tag; it is erased
// after that reading.
void ImapSession::drop_sent(std::uint32_t number) {
    auto it = std::find_if(sent_.begin(), sent_.end(),
                           [&](const Sent& sent) { return sent.number == number; });
    if (it == sent_.end())
        return;
    if (it->answer)
        sent_.erase(it);
    else
        it->dropped = true;
}

// Answers that have already come are left alone, so receive_bodies can still hand them out after
// the connection is gone.
void ImapSession::fail_sent(const ProtocolError& error) {
    // Nothing is erased here: the answer being read may be one of them.
    for (Sent& sent : sent_)
        if (!sent.answer)
            sent.answer = std::unexpected(error);
}

asio::awaitable<std::expected<ImapSession::SentBodies, ProtocolError>>
ImapSession::send_bodies(std::string mailbox, std::span<const std::uint32_t> uids,
                         std::optional<BodyRest> rest) {
    if (uids.empty())
        co_return SentBodies(nullptr, 0); // answered with nothing, nothing asked
    auto selected = require_selected(mailbox);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    if (!stream_)
        co_return protocol_fail("连接未建立");
    std::string asked = "UID BODY.PEEK[TEXT]";
    // An origin of 1024 and a length of 4096 give BODY.PEEK[TEXT]<1024.4096>. IMAP has no partial
    // fetch of length 0, so 0 is raised to 1.
    if (rest)
        asked += "<" + std::to_string(rest->origin) + "." +
                 std::to_string(std::max<std::uint64_t>(rest->length, 1)) + ">";
    // Drawn from the same counter as the tags of ordinary commands, so that the two do not
    // collide. The number also names the entry for SentBodies, where an iterator could go stale.
    const std::uint32_t number = tag_counter_++;
    // The entry learns only the first and the last UID, so uids has to be in ascending order for
    // the two to enclose the others.
    Sent& sent = sent_.emplace_back(number, uids.front(), uids.back());
    sent.rest = rest;
    const std::string line = sent.tag + " UID FETCH " + uid_set_text(uids) + " (" + asked + ")";
    auto written = co_await write_line(line, line);
    if (!written) {
        // No SentBodies stands for the new entry yet, so nobody would collect or drop it if it
        // stayed in the queue.
        sent_.pop_back();
        co_return std::unexpected(std::move(written).error());
    }
    co_return SentBodies(this, number);
}

asio::awaitable<std::expected<std::vector<std::pair<std::uint32_t, Bytes>>, ProtocolError>>
ImapSession::receive_bodies(SentBodies request) {
    std::vector<std::pair<std::uint32_t, Bytes>> bodies;
    if (!request.session_)
        co_return bodies;
    const std::uint32_t number = request.number_;
    // Looked up again by number after each wait, since other entries may be erased while this
    // coroutine is suspended.
    auto find = [this, number] {
        return std::find_if(sent_.begin(), sent_.end(),
                            [&](const Sent& sent) { return sent.number == number; });
    };
    // Should this coroutine go before the answer is taken, `request` goes
    // with it, and the answer is thrown away once read.
    for (auto it = find(); it != sent_.end() && !it->answer; it = find())
        co_await read_oldest_sent();
    // Answers are read oldest first. With A, B and C waiting, collecting C reads A and B on the
    // way, and their answers stay queued for their own receive_bodies.
    auto it = find();
    // From here on the request is settled, so the destructor of request must find nothing to drop.
    request.session_ = nullptr;
    if (it == sent_.end())
        co_return protocol_fail("请求已不在会话中");
    auto answer = std::move(*it->answer);
    const std::optional<BodyRest> rest = it->rest;
    sent_.erase(it);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    // uid is used without a check because items without one are not collected. A message the
    // server sent nothing for is absent from the result without an error, so callers have to
    // compare it with what they asked for.
    for (FetchItem& item : *answer) {
        if (rest) {
            // Only answers that start where the start that came ends.
            if (item.text_from && item.text_from->origin == rest->origin)
                bodies.emplace_back(*item.uid, std::move(item.text_from->bytes));
        } else if (item.body) {
            bodies.emplace_back(*item.uid, std::move(*item.body));
        }
    }
    co_return bodies;
}

asio::awaitable<void> ImapSession::read_oldest_sent() {
    auto oldest =
        std::find_if(sent_.begin(), sent_.end(), [](const Sent& sent) { return !sent.answer; });
    if (oldest == sent_.end())
        co_return;
    Sent& sent = *oldest;
    // The answers of the requests after it may come mixed with its own
    // (commands sent without waiting may run at once): each item goes to the
    // request whose UIDs hold it.
    std::vector<FetchedItems*> owners;
    // Requests marked as dropped take part as well: their answers still come over the wire and
    // have to be matched like the others.
    for (auto it = oldest; it != sent_.end(); ++it)
        if (!it->answer)
            owners.push_back(&it->fetched);
    CommandOptions options;
    options.on_untagged = [&owners](Bytes& line, MemoryBudget& budget) {
        return FetchedItems::take_into(owners, line, budget);
    };
    // And one of them may be answered first.
    options.on_other_tag = [&](const TaggedStatus& status, ServerWords& words) {
        // Searching behind the oldest is enough, as its own tag ends read_answer before this
        // handler is asked.
        auto later = std::find_if(std::next(oldest), sent_.end(), [&](const Sent& other) {
            return !other.answer && other.tag == status.tag;
        });
        if (later == sent_.end())
            return false;
        // Taken out before settling, because settle_sent may move the items out of fetched, and
        // later lines must not be added to it any more.
        std::erase(owners, &later->fetched);
        if (status.bad)
            settle_sent(*later, protocol_fail("BAD: " + words.completion(status.text)));
        else
            settle_sent(*later,
                        ImapResponse{{},
                                     status.ok,
                                     status.ok ? status.text : words.completion(status.text)});
        return true;
    };
    // The spare is as long as the part of the body that came before: an origin of 65536 asks for
    // 65536 bytes. The cap keeps a huge origin from asking for more than a logical line may hold.
    if (sent.rest)
        options.literal_spare = static_cast<std::size_t>(
            std::min<std::uint64_t>(sent.rest->origin, kImapMaxLogicalLine));
    std::expected<ImapResponse, ProtocolError> response;
    try {
        response = co_await read_answer(sent.tag, options);
    } catch (const std::bad_alloc&) {
        // disconnect gives the open entries its general error; settle_sent below then replaces it
        // for this one with the real reason, the lack of memory.
        disconnect();
        response = fail(ProtocolErrorKind::Protocol, "内存不足，无法容纳响应");
    }
    settle_sent(sent, std::move(response));
    // Erased only at the end, because sent, oldest and owners all refer to entries of sent_ and
    // are in use until here.
    std::erase_if(sent_, [](const Sent& s) { return s.dropped && s.answer; });
}

// Turns the result of a command into the entry's answer. A NO fails the whole request even when
// items came before it; what was collected is handed over on OK alone.
void ImapSession::settle_sent(Sent& sent, std::expected<ImapResponse, ProtocolError> response) {
    if (!response)
        sent.answer = std::unexpected(std::move(response).error());
    else if (!response->ok)
        sent.answer = protocol_fail("批量取正文失败: " + response->text);
    else
        sent.answer = std::move(sent.fetched).items();
}

// Each round settles at least the oldest open entry, with items or with an error, so the loop
// ends. When the connection is lost, the others get their error at once.
asio::awaitable<void> ImapSession::answer_all_sent() {
    while (std::any_of(sent_.begin(), sent_.end(), [](const Sent& sent) { return !sent.answer; }))
        co_await read_oldest_sent();
}

// Compares with the name as the caller of select_mailbox wrote it, not with the form sent to the
// server, so a mailbox has to be spelled the same way in both calls.
std::expected<void, ProtocolError> ImapSession::require_selected(std::string_view mailbox) const {
    if (!selected_)
        return protocol_fail("未 SELECT 文件夹");
    if (*selected_ != mailbox)
        return protocol_fail("当前 SELECT 的是 " + *selected_ + "，需先 SELECT " +
                             std::string(mailbox));
    return {};
}

// --- connection and login ------------------------------------------------------

asio::awaitable<std::expected<std::string, ProtocolError>> ImapSession::read_greeting() {
    // The greeting is under two limits, like an answer: line_timeout_ for each wait and the
    // clock's deadline for the whole. A byte that arrives restarts the first but not the second.
    ClockRun run(clock_);
    Bytes greeting;
    for (;;) {
        std::optional<Deadline> until = read_deadline();
        auto filled = co_await fill_within(*stream_, line_timeout_, until);
        if (!filled) {
            if (filled.error().failure == StreamFailure::Closed)
                break; // judged below: a cut-off greeting is no valid one
            if (filled.error().failure == StreamFailure::Timeout) {
                bool total = until && std::chrono::steady_clock::now() >= *until;
                co_return fail(ProtocolErrorKind::Timeout,
                               "读问候超时 " +
                                   seconds_text(total ? allowance(*until) : line_timeout_));
            }
            co_return std::unexpected(ProtocolError::io(filled.error().error));
        }
        ByteView buffered = *filled;
        const auto* lf =
            static_cast<const std::uint8_t*>(std::memchr(buffered.data(), '\n', buffered.size()));
        // Only the bytes up to the LF are taken: with "* OK ready\r\n" at the front of the buffer
        // the LF is at 11 and take is 12. What follows stays buffered for the next read.
        std::size_t take =
            lf ? static_cast<std::size_t>(lf - buffered.data()) + 1 : buffered.size();
        greeting.insert(greeting.end(), buffered.begin(), buffered.begin() + take);
        stream_->consume(take);
        clock_->bytes += take;
        if (lf)
            break;
        // Tested after the append, so the text can exceed kMaxGreeting by up to one buffer before
        // it is refused.
        if (greeting.size() > kMaxGreeting)
            co_return protocol_fail("问候行过长");
    }
    trace("S: ", as_text(greeting));
    co_return utf8_lossy(as_text(greeting));
}

asio::awaitable<std::expected<ImapCapabilities, ProtocolError>>
ImapSession::connect_stream(MailStream stream, Security security, std::string host) {
    disconnect();
    // Set before anything can fail: a session that asked for TLS never sends
    // credentials over a plain stream, whatever became of its opening.
    tls_required_ = security != Security::None;
    stream_.emplace(std::move(stream));
    auto opened = co_await open_stream(security, std::move(host));
    // A failed opening leaves nothing usable: a refused STARTTLS in
    // particular must not leave the plain connection open for a login.
    if (!opened)
        disconnect();
    co_return opened;
}

asio::awaitable<std::expected<ImapCapabilities, ProtocolError>>
ImapSession::open_stream(Security security, std::string host) {
    // The early returns below leave the stream as it is, since connect_stream disconnects on
    // whatever error comes back from here.
    auto greeting = co_await read_greeting();
    if (!greeting)
        co_return std::unexpected(std::move(greeting).error());
    std::string_view g = *greeting;
    // PREAUTH greets a connection that is already authenticated, and is accepted beside OK. A BYE
    // or anything else ends the opening, with the server's own text in the error.
    if (!g.starts_with("* OK") && !g.starts_with("* PREAUTH"))
        co_return protocol_fail("异常问候: " + std::string(trim_white_space(g)));

    if (security == Security::Starttls) {
        // Asked in the clear to see whether STARTTLS is offered. IMAP has the client forget
        // capabilities learned before TLS, so the list is read again after the handshake.
        auto caps = co_await refresh_capabilities();
        if (!caps)
            co_return std::unexpected(std::move(caps).error());
        if (!caps->starttls)
            co_return protocol_fail("服务器无 STARTTLS 能力（143 端口强校验口径应改用 993）");
        auto started = co_await run_command("STARTTLS");
        if (!started)
            co_return std::unexpected(std::move(started).error());
        if (!started->ok)
            co_return fail(ProtocolErrorKind::Tls, "STARTTLS 被拒: " + started->text);
        if (!stream_)
            co_return protocol_fail("连接状态异常");
        if (stream_->is_tls())
            co_return protocol_fail("连接已是 TLS");
        // Whatever the server sent in the clear after its OK is dropped with
        // the old buffer: it must never be read as if it came over TLS.
        MailStream::Tcp plain = std::move(*stream_).release_tcp();
        stream_.reset();
        // The plain connection has been moved into the handshake and the session has no stream
        // until the emplace below, so a failure leaves nothing to fall back to.
        auto upgraded = co_await tls_handshake_within(
            std::move(plain), host, line_timeout_, "TLS 握手超时 " + seconds_text(line_timeout_));
        if (!upgraded)
            co_return std::unexpected(std::move(upgraded).error());
        stream_.emplace(std::move(*upgraded));
        auto again = co_await refresh_capabilities();
        if (!again)
            co_return std::unexpected(std::move(again).error());
    }
    co_return co_await refresh_capabilities();
}

asio::awaitable<std::expected<ImapCapabilities, ProtocolError>>
ImapSession::refresh_capabilities() {
    std::vector<std::string> words;
    CommandOptions options;
    // words lives in this coroutine's frame, which outlasts the awaited command, so the handler
    // may hold a reference to it. Returning false drops each line once its words have been read.
    options.on_untagged = [&words](ByteView line,
                                   MemoryBudget& budget) -> std::expected<bool, ProtocolError> {
        if (auto untagged = untagged_part(line)) {
            auto read = read_capability_line(*untagged, words, budget);
            if (!read)
                return std::unexpected(std::move(read).error());
        }
        return false;
    };
    auto response = co_await run_command_with("CAPABILITY", std::move(options));
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail("CAPABILITY 失败: " + response->text);
    // Replaced only after an OK, so a refused or failed CAPABILITY leaves the earlier list in
    // place.
    capabilities_ = std::move(words);
    co_return parse_imap_capabilities(capabilities_);
}

// Passes when there is no stream at all, since exchange reports that itself, and when the session
// was opened with Security::None.
std::expected<void, ProtocolError> ImapSession::require_tls_for_credentials() const {
    if (tls_required_ && stream_ && !stream_->is_tls())
        return fail(ProtocolErrorKind::Tls, "连接未加密，拒绝发送凭据");
    return {};
}

asio::awaitable<std::expected<ImapCapabilities, ProtocolError>>
ImapSession::login(std::string_view user, std::string_view password) {
    auto secured = require_tls_for_credentials();
    if (!secured)
        co_return std::unexpected(std::move(secured).error());
    auto quoted_user = quote_imap_string(user);
    if (!quoted_user)
        co_return std::unexpected(std::move(quoted_user).error());
    auto quoted_password = quote_imap_string(password);
    if (!quoted_password)
        co_return std::unexpected(std::move(quoted_password).error());
    std::string command = "LOGIN " + *quoted_user + " " + *quoted_password;
    // Built as a named value: g++ 12 destroys a braced temporary passed to
    // a coroutine twice.
    CommandOptions options;
    options.redact = true;
    auto response = co_await run_command_with(command, std::move(options));
    // Wiped before the response is judged, so that the error returns below come through here as
    // well. The command contains the quoted password, so both strings need it.
    secure_wipe(command);
    secure_wipe(*quoted_password);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    // A NO gets the Auth kind, so callers can tell refused credentials from a lost connection or a
    // BAD, which come back as errors of their own kind above.
    if (!response->ok)
        co_return fail(ProtocolErrorKind::Auth, response->text);
    // No new CAPABILITY is sent: these are the ones read last. A server may offer others after
    // login, and refresh_capabilities gets them.
    co_return parse_imap_capabilities(capabilities_);
}

asio::awaitable<std::expected<ImapCapabilities, ProtocolError>>
ImapSession::authenticate_xoauth2(std::string_view user, std::string_view token) {
    auto secured = require_tls_for_credentials();
    if (!secured)
        co_return std::unexpected(std::move(secured).error());
    std::string command = "AUTHENTICATE XOAUTH2 " + xoauth2_initial_response(user, token);
    // Servers that refuse the token first send an error challenge and wait:
    // an empty answer lets them send their NO instead of stalling into the
    // line time-out.
    CommandOptions options;
    options.redact = true;
    // The optional has to be set for read_answer to send anything; the empty string in it goes out
    // as a bare CR LF.
    options.continuation_answer = std::string();
    auto response = co_await run_command_with(command, std::move(options));
    secure_wipe(command);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return fail(ProtocolErrorKind::Auth, response->text);
    co_return parse_imap_capabilities(capabilities_);
}

asio::awaitable<void> ImapSession::logout() {
    if (stream_) {
        // Whatever LOGOUT gets back, the connection ends here.
        auto ignored = co_await run_command("LOGOUT");
        (void)ignored;
    }
    disconnect();
    // With no mailbox selected, require_selected refuses message commands on a later connection
    // until a new SELECT has succeeded.
    selected_.reset();
}

// --- mailboxes -----------------------------------------------------------------

asio::awaitable<std::expected<std::vector<ImapMailbox>, ProtocolError>>
ImapSession::list_mailboxes() {
    std::vector<ImapMailbox> mailboxes;
    CommandOptions options;
    // Mailboxes are collected as their lines come and charged to the answer's budget, so a listing
    // without end fails instead of filling the memory. An untagged line that yields no mailbox is
    // passed over.
    options.on_untagged = [&mailboxes](ByteView line,
                                       MemoryBudget& budget) -> std::expected<bool, ProtocolError> {
        auto untagged = untagged_part(line);
        if (!untagged)
            return false;
        auto mailbox = read_list_line(*untagged, budget);
        if (!mailbox)
            return std::unexpected(std::move(mailbox).error());
        if (*mailbox) {
            auto kept = push_back_charged(mailboxes, std::move(**mailbox), budget);
            if (!kept)
                return std::unexpected(std::move(kept).error());
        }
        return false;
    };
    auto response = co_await run_command_with("LIST \"\" \"*\"", std::move(options));
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail("LIST 失败: " + response->text);
    co_return mailboxes;
}

asio::awaitable<std::expected<SelectInfo, ProtocolError>>
ImapSession::select_mailbox(std::string name) {
    auto argument = imap_mailbox_argument(name);
    if (!argument)
        co_return std::unexpected(std::move(argument).error());
    // A name with 8-bit bytes goes out in modified UTF-7, as servers expect
    // of a name the user typed. Some servers list names in 8-bit bytes
    // themselves, and know them only so: refused the first way, such a name
    // is asked for as the server gave it.
    std::vector<std::string> arguments{*argument};
    // When both forms are equal a second try would only repeat the first. A name that cannot be
    // quoted raw is tried in the first form alone.
    if (auto raw = quote_imap_string(name); raw && *raw != *argument)
        arguments.push_back(std::move(*raw));
    std::optional<ImapResponse> refused;
    for (const std::string& form : arguments) {
        // Made anew for each attempt, so that values from a refused one do not end up in the
        // result.
        SelectInfo info;
        CommandOptions options;
        options.on_untagged = [&info](ByteView line,
                                      MemoryBudget&) -> std::expected<bool, ProtocolError> {
            read_select_line(info, line);
            return false;
        };
        auto response = co_await run_command_with("SELECT " + form, std::move(options));
        if (!response)
            co_return std::unexpected(std::move(response).error());
        if (!response->ok) {
            // The server has left the previous mailbox even though it
            // refused this one.
            selected_.reset();
            // The first refusal is the one reported, as it concerns the usual form of the name.
            // arguments has at least one entry, so refused is set when the loop runs out.
            if (!refused)
                refused = std::move(*response);
            continue;
        }
        // The handler has read the untagged lines and had them dropped. The tagged completion
        // never passes through it, and may have a response code of its own, such as READ-ONLY.
        for (const Bytes& line : response->lines)
            read_select_line(info, line);
        selected_ = std::move(name);
        co_return info;
    }
    co_return protocol_fail("SELECT 失败: " + refused->text);
}

asio::awaitable<std::expected<void, ProtocolError>> ImapSession::create_mailbox(std::string name) {
    auto argument = imap_mailbox_argument(name);
    if (!argument)
        co_return std::unexpected(std::move(argument).error());
    auto response = co_await run_command("CREATE " + *argument);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail("CREATE 被拒: " + response->text);
    co_return std::expected<void, ProtocolError>{};
}

asio::awaitable<std::expected<void, ProtocolError>> ImapSession::delete_mailbox(std::string name) {
    auto argument = imap_mailbox_argument(name);
    if (!argument)
        co_return std::unexpected(std::move(argument).error());
    auto response = co_await run_command("DELETE " + *argument);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    // A mailbox that is already gone counts as deleted.
    if (!response->ok && !says_mailbox_missing(response->text))
        co_return protocol_fail("DELETE 被拒: " + response->text);
    co_return std::expected<void, ProtocolError>{};
}

asio::awaitable<std::expected<void, ProtocolError>> ImapSession::rename_mailbox(std::string from,
                                                                                std::string to) {
    // Both names are turned into arguments before the command is built, so an unusable one of
    // either fails without anything being sent.
    auto old_argument = imap_mailbox_argument(from);
    if (!old_argument)
        co_return std::unexpected(std::move(old_argument).error());
    auto new_argument = imap_mailbox_argument(to);
    if (!new_argument)
        co_return std::unexpected(std::move(new_argument).error());
    auto response = co_await run_command("RENAME " + *old_argument + " " + *new_argument);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail("RENAME 被拒: " + response->text);
    co_return std::expected<void, ProtocolError>{};
}

asio::awaitable<std::expected<void, ProtocolError>> ImapSession::close_mailbox(std::string name) {
    // CLOSE also removes for good the messages marked \Deleted, so a name that is not the selected
    // mailbox has to be refused before the command goes out.
    auto selected = require_selected(name);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    auto response = co_await run_command("CLOSE");
    if (!response)
        co_return std::unexpected(std::move(response).error());
    // Cleared before the status is looked at: after a refused CLOSE, too, the mailbox has to be
    // selected again.
    selected_.reset();
    if (!response->ok)
        co_return protocol_fail("CLOSE 被拒: " + response->text);
    co_return std::expected<void, ProtocolError>{};
}

// --- messages --------------------------------------------------------------------

asio::awaitable<std::expected<std::vector<FetchItem>, ProtocolError>>
ImapSession::fetch_headers(std::string mailbox, std::uint32_t first, std::uint32_t last) {
    co_return co_await fetch_items(std::move(mailbox), first, last, std::nullopt);
}

asio::awaitable<std::expected<std::vector<FetchItem>, ProtocolError>>
ImapSession::fetch_messages(std::string mailbox, std::uint32_t first, std::uint32_t last,
                            std::uint64_t text_cap) {
    // A cap of 0 becomes 1, because a partial fetch needs a length above 0. A later text_is_whole
    // has to be given the cap that was really sent.
    co_return co_await fetch_items(std::move(mailbox), first, last,
                                   std::max<std::uint64_t>(text_cap, 1));
}

asio::awaitable<std::expected<std::vector<FetchItem>, ProtocolError>>
ImapSession::fetch_items(std::string mailbox, std::uint32_t first, std::uint32_t last,
                         std::optional<std::uint64_t> text_cap) {
    // PEEK leaves the \Seen flag alone, where a plain BODY[...] would mark the messages as read.
    // The header is asked for whole, the text only from its start: a cap of 4096 adds
    // BODY.PEEK[TEXT]<0.4096>.
    std::string asked = "UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY.PEEK[HEADER]";
    if (text_cap)
        asked += " BODY.PEEK[TEXT]<0." + std::to_string(*text_cap) + ">";
    co_return co_await fetch_range(std::move(mailbox), first, last, asked, "UID FETCH 失败: ");
}

asio::awaitable<std::expected<std::vector<FetchItem>, ProtocolError>>
ImapSession::fetch_range(std::string mailbox, std::uint32_t first, std::uint32_t last,
                         std::string asked, std::string_view refused) {
    // refused is a view used after the waits below, so its characters have to last until the
    // command ends; fetch_items passes a literal.
    auto selected = require_selected(mailbox);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    // Items are read as their lines come, and only those of the UIDs asked
    // for are kept: an item without a UID is no answer to a UID FETCH (the
    // server sent it of its own accord, and its sequence number is no UID
    // to store a message under), nor is one for a UID outside the range
    // (0 among them). A server may answer for one message in several
    // responses; they make one item.
    FetchedItems fetched(first, last);
    CommandOptions options;
    // The line is passed on as mutable, so its block can be taken over instead of copied.
    // read_answer allows for that and then finds nothing left to release.
    options.on_untagged = [&fetched](Bytes& line, MemoryBudget& budget) {
        return fetched.take(line, budget);
    };
    auto response = co_await run_command_with("UID FETCH " + std::to_string(first) + ":" +
                                                  std::to_string(last) + " (" + asked + ")",
                                              std::move(options));
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail(std::string(refused) + response->text);
    co_return std::move(fetched).items();
}

asio::awaitable<std::expected<std::vector<std::pair<std::uint32_t, Bytes>>, ProtocolError>>
ImapSession::fetch_bodies(std::string mailbox, std::span<const std::uint32_t> uids) {
    // The same path as a request sent ahead, but collected at once. Empty uids send nothing and
    // give an empty result.
    auto sent = co_await send_bodies(std::move(mailbox), uids);
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    co_return co_await receive_bodies(std::move(*sent));
}

asio::awaitable<std::expected<std::vector<std::pair<std::uint32_t, Bytes>>, ProtocolError>>
ImapSession::fetch_bodies_from(std::string mailbox, std::span<const std::uint32_t> uids,
                               std::uint64_t origin, std::uint64_t length) {
    // Asks each message for up to length bytes of its text from origin on. receive_bodies passes
    // over sections that start elsewhere, so a message answered differently is missing from the
    // result.
    auto sent = co_await send_bodies(std::move(mailbox), uids, BodyRest{origin, length});
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    co_return co_await receive_bodies(std::move(*sent));
}

asio::awaitable<std::expected<Bytes, ProtocolError>>
ImapSession::fetch_single(std::string mailbox, std::uint32_t uid, std::string section,
                          std::string_view refused, std::string_view missing) {
    auto selected = require_selected(mailbox);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    // Servers may add unsolicited FETCH responses for other messages (flag
    // changes made elsewhere); only the item of the asked UID is the answer.
    FetchedItems fetched(uid, uid);
    CommandOptions options;
    options.on_untagged = [&fetched](Bytes& line, MemoryBudget& budget) {
        return fetched.take(line, budget);
    };
    auto response = co_await run_command_with(
        "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[" + section + "])", std::move(options));
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail(std::string(refused) + response->text);
    // An OK may come without a body, for instance when the message has been expunged: in IMAP a
    // UID FETCH of an unknown UID is no error. missing then becomes the error text.
    for (FetchItem& item : std::move(fetched).items())
        if (item.body)
            co_return std::move(*item.body);
    co_return protocol_fail(std::string(missing));
}

asio::awaitable<std::expected<Bytes, ProtocolError>>
ImapSession::fetch_body_text(std::string mailbox, std::uint32_t uid) {
    co_return co_await fetch_single(std::move(mailbox), uid, "TEXT",
                                    "取正文失败: ", "响应未含 BODY[TEXT]");
}

asio::awaitable<std::expected<Bytes, ProtocolError>>
ImapSession::fetch_part(std::string mailbox, std::uint32_t uid, std::string section) {
    // Left empty, the section would ask for BODY.PEEK[], which is the whole message with its
    // header.
    if (section.empty())
        section = "TEXT";
    std::string missing = "响应未含 BODY[" + section + "]";
    // fetch_single takes missing as a view; the string stays alive in this frame until the await
    // is over.
    co_return co_await fetch_single(std::move(mailbox), uid, section, "取附件部件失败: ", missing);
}

asio::awaitable<std::expected<void, ProtocolError>>
ImapSession::store_flags(std::string mailbox, std::string uid_set, std::string item) {
    auto selected = require_selected(mailbox);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    // uid_set and item go into the command as given, so they have to be in IMAP syntax already,
    // for instance "5:9" and "+FLAGS (\Seen)".
    auto response = co_await run_command("UID STORE " + uid_set + " " + item);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail("STORE 被拒: " + response->text);
    co_return std::expected<void, ProtocolError>{};
}

asio::awaitable<
    std::expected<std::optional<std::pair<std::uint32_t, std::uint32_t>>, ProtocolError>>
ImapSession::uid_copy(std::string mailbox, std::uint32_t uid, std::string target) {
    auto selected = require_selected(mailbox);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    auto argument = imap_mailbox_argument(target);
    if (!argument)
        co_return std::unexpected(std::move(argument).error());
    // Sent without a handler, so that the untagged lines are kept and parse_copyuid can search
    // them as well as the completion.
    auto response = co_await run_command("UID COPY " + std::to_string(uid) + " " + *argument);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail("UID COPY 被拒: " + response->text);
    // An empty optional is still a success: the server accepted the copy but gave no usable UID
    // for it, so callers must not take it for a failure.
    co_return parse_copyuid(response->lines);
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, ProtocolError>>
ImapSession::uid_search(std::string mailbox, std::string criteria) {
    auto selected = require_selected(mailbox);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    std::vector<std::uint32_t> uids;
    CommandOptions options;
    options.on_untagged = [&uids](ByteView line,
                                  MemoryBudget& budget) -> std::expected<bool, ProtocolError> {
        auto untagged = untagged_part(line);
        if (!untagged)
            return false;
        auto found = parse_search_response(*untagged, budget);
        if (!found)
            return std::unexpected(std::move(found).error());
        // The first numbers are moved over together with their charge. A line without numbers
        // leaves uids empty, so the next one comes through here too.
        if (uids.empty()) {
            uids = std::move(*found);
            return false;
        }
        // Most answers are one line; a further one is added to the first.
        const std::size_t held = heap_size_of(*found);
        // Each number is charged again as it is copied, and the charge of the second list is
        // released afterwards. Lines with 3 5 and then 9 give 3, 5, 9: the server's order, with
        // duplicates left in.
        for (std::uint32_t uid : *found) {
            auto kept = push_back_charged(uids, uid, budget);
            if (!kept)
                return std::unexpected(std::move(kept).error());
        }
        budget.release(held);
        return false;
    };
    auto response = co_await run_command_with("UID SEARCH " + criteria, std::move(options));
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (!response->ok)
        co_return protocol_fail("UID SEARCH 失败: " + response->text);
    co_return uids;
}

} // namespace orvan::protocol
