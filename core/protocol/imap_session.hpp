#pragma once

#include "common/bytes.hpp"
#include "common/deadline.hpp"
#include "protocol/error.hpp"
#include "protocol/imap_commands.hpp"
#include "protocol/imap_fetched_items.hpp"
#include "protocol/imap_line_reader.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/mail_stream.hpp"
#include "protocol/memory_budget.hpp"
#include "protocol/proxy_config.hpp"
#include "protocol/stream_io.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::protocol {

class ServerWords;

// How a connection is secured: TLS from the first byte, plain TCP upgraded
// by STARTTLS, or plain throughout.
enum class Security { Tls, Starttls, None };

// The connection settings of a session.
struct ImapConfig {
    std::string host;
    std::uint16_t port = 0;
    Security security = Security::Tls;
    // 15 seconds when absent.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<ProxyEndpoint> proxy;
};

struct ImapResponse {
    std::vector<Bytes> lines;
    bool ok = false;
    std::string text;
};

// Receives the protocol trace, one "C: ..." or "S: ..." line at a time, with
// credentials replaced by "<redacted>".
using TraceSink = std::function<void(std::string_view)>;

// The rest of each body from byte `origin` on, at most `length` bytes of it.
struct BodyRest {
    std::uint64_t origin = 0;
    std::uint64_t length = 0;
};

// One IMAP connection, one command at a time, except that body fetches may
// be sent ahead (send_bodies). After an I/O error, a time-out or a response
// that cannot be framed the connection is closed and the session has no
// stream: the rest of that response is never read as the answer to a later
// command.
class ImapSession {
public:
    // A body fetch sent ahead, whose answer receive_bodies reads. One dropped
    // unread has its answer read and thrown away before the session's next
    // command. It must not outlive its session.
    class SentBodies {
    public:
        SentBodies(SentBodies&& other) noexcept
            : session_(std::exchange(other.session_, nullptr)), number_(other.number_) {}
        SentBodies& operator=(SentBodies&& other) noexcept;
        ~SentBodies();

    private:
        friend class ImapSession;
        SentBodies(ImapSession* session, std::uint32_t number)
            : session_(session), number_(number) {}
        ImapSession* session_;
        std::uint32_t number_;
    };

    static constexpr std::chrono::seconds kLineTimeout{30};

    static constexpr std::chrono::seconds kDefaultConnectTimeout{15};

    // The whole of one command's response (and the greeting) must arrive
    // within five minutes, plus one second for every 4 KiB of it received,
    // or plus a minute and one second for every 64 KiB when that is less:
    // the line limit alone lets a server that trickles a byte now and then
    // hold a command forever, and one second for every 4 KiB alone a server
    // that keeps to 4 KiB a second (three days for 1 GiB). The largest
    // answer taken (kMaxResponseBytes) is thus over in less than five hours.
    static constexpr CommandPace kCommandPace{std::chrono::seconds(300), 4096,
                                              std::chrono::seconds(60), 64 * 1024};

    // The most one command's answer may hold in memory, its lines (and
    // their literals) and what is read out of them together, so that a
    // server sending untagged lines without end cannot fill the memory. The
    // largest answers asked for are a batch of bodies (at most 32 MiB by the
    // sizes the server gave) and a single message or part (one literal of at
    // most 256 MiB, in a line of at most 512 MiB): twice the longest line
    // leaves room for one such line and what is read out of it.
    static constexpr std::size_t kMaxResponseBytes = 2 * kImapMaxLogicalLine;
    // Nor more than this many times the bytes received of it, plus
    // kAnswerAllowance: a few bytes can cost many more to hold (a line of one
    // byte is a vector, a one-byte flag a string), and a server choosing them
    // would otherwise make a small answer fill the memory. What real answers
    // hold stays within this: a body once as it came and once taken out, a
    // header with what its envelope repeats of it; the allowance covers
    // what small answers cost beyond their size.
    static constexpr std::size_t kAnswerBytesPerWireByte = 4;
    static constexpr std::size_t kAnswerAllowance = 8 * 1024 * 1024;

    ImapSession() = default;
    explicit ImapSession(ImapConfig config) : config_(std::move(config)) {}
    // Requests sent ahead point at their session.
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // --- transport ---------------------------------------------------------
    asio::awaitable<std::expected<ImapResponse, ProtocolError>>
    run_command(std::string_view command);
    // Writes one line and CR LF.
    asio::awaitable<std::expected<void, ProtocolError>> send_command_line(std::string_view line);
    // Reads one logical line (with its literals), each literal's room with
    // `spare` bytes more (see ImapLineAssembler).
    asio::awaitable<std::expected<Bytes, ProtocolError>>
    read_response_line(std::chrono::milliseconds limit, std::size_t spare = 0);
    std::expected<void, ProtocolError> require_selected(std::string_view mailbox) const;

    // --- connection and login ----------------------------------------------
    // Opens the TCP path as the settings say (directly or through the proxy),
    // TLS at once or by STARTTLS, checks the greeting and reads the
    // capabilities.
    asio::awaitable<std::expected<ImapCapabilities, ProtocolError>> connect();
    // Reads the greeting from a freshly opened stream and, with STARTTLS,
    // upgrades it; then reads the capabilities. Any failure closes the
    // connection. With Tls or Starttls the session never sends credentials
    // (LOGIN, AUTHENTICATE) over a stream that is not TLS.
    asio::awaitable<std::expected<ImapCapabilities, ProtocolError>>
    connect_stream(MailStream stream, Security security, std::string host);
    asio::awaitable<std::expected<ImapCapabilities, ProtocolError>> refresh_capabilities();
    asio::awaitable<std::expected<ImapCapabilities, ProtocolError>>
    login(std::string_view user, std::string_view password);
    asio::awaitable<std::expected<ImapCapabilities, ProtocolError>>
    authenticate_xoauth2(std::string_view user, std::string_view token);
    asio::awaitable<void> logout();

    // --- mailboxes ---------------------------------------------------------
    asio::awaitable<std::expected<std::vector<ImapMailbox>, ProtocolError>> list_mailboxes();
    asio::awaitable<std::expected<SelectInfo, ProtocolError>> select_mailbox(std::string name);
    asio::awaitable<std::expected<void, ProtocolError>> create_mailbox(std::string name);
    asio::awaitable<std::expected<void, ProtocolError>> delete_mailbox(std::string name);
    asio::awaitable<std::expected<void, ProtocolError>> rename_mailbox(std::string from,
                                                                       std::string to);
    asio::awaitable<std::expected<void, ProtocolError>> close_mailbox(std::string name);

    // --- messages ----------------------------------------------------------
    asio::awaitable<std::expected<std::vector<FetchItem>, ProtocolError>>
    fetch_headers(std::string mailbox, std::uint32_t first, std::uint32_t last);
    // The headers with at most the first `text_cap` bytes of each body, in
    // one request: what a server reads once per message instead of twice.
    // A body is whole when shorter than the cap or when header and body
    // make up the message's RFC822.SIZE (see `text_is_whole`).
    asio::awaitable<std::expected<std::vector<FetchItem>, ProtocolError>>
    fetch_messages(std::string mailbox, std::uint32_t first, std::uint32_t last,
                   std::uint64_t text_cap);
    // The bodies of the messages of `uids` (ascending), in one request: the
    // messages between them are not asked for.
    asio::awaitable<std::expected<std::vector<std::pair<std::uint32_t, Bytes>>, ProtocolError>>
    fetch_bodies(std::string mailbox, std::span<const std::uint32_t> uids);
    // Their bodies from byte `origin` on, at most `length` bytes of each:
    // the rest of bodies whose first `origin` bytes came with
    // fetch_messages, so that no byte of them crosses twice. Only answers
    // that start at `origin` are kept. Each rest has room for `origin` bytes
    // more, for its start to be put in front of it in the same block.
    asio::awaitable<std::expected<std::vector<std::pair<std::uint32_t, Bytes>>, ProtocolError>>
    fetch_bodies_from(std::string mailbox, std::span<const std::uint32_t> uids,
                      std::uint64_t origin, std::uint64_t length);
    // Sends the request of fetch_bodies (or, with `rest`, of
    // fetch_bodies_from) without waiting for the answers to requests sent
    // before it, so that the server works on it while they are read: IMAP
    // lets a client send commands without waiting. Their answers are read in
    // the order the requests were sent. Any other command first reads the
    // answers of all requests sent ahead. The folder must stay selected
    // until the answer is read.
    asio::awaitable<std::expected<SentBodies, ProtocolError>>
    send_bodies(std::string mailbox, std::span<const std::uint32_t> uids,
                std::optional<BodyRest> rest = std::nullopt);
    // The answer to a request sent ahead, as fetch_bodies or
    // fetch_bodies_from gives it.
    asio::awaitable<std::expected<std::vector<std::pair<std::uint32_t, Bytes>>, ProtocolError>>
    receive_bodies(SentBodies request);
    asio::awaitable<std::expected<Bytes, ProtocolError>> fetch_body_text(std::string mailbox,
                                                                         std::uint32_t uid);
    asio::awaitable<std::expected<Bytes, ProtocolError>>
    fetch_part(std::string mailbox, std::uint32_t uid, std::string section);
    asio::awaitable<std::expected<void, ProtocolError>>
    store_flags(std::string mailbox, std::string uid_set, std::string item);
    asio::awaitable<
        std::expected<std::optional<std::pair<std::uint32_t, std::uint32_t>>, ProtocolError>>
    uid_copy(std::string mailbox, std::uint32_t uid, std::string target);
    // UID SEARCH with the criteria as given; the UIDs of every SEARCH line.
    asio::awaitable<std::expected<std::vector<std::uint32_t>, ProtocolError>>
    uid_search(std::string mailbox, std::string criteria);

    // --- state -------------------------------------------------------------
    bool connected() const { return stream_.has_value(); }
    const std::vector<std::string>& capabilities() const { return capabilities_; }
    const std::optional<std::string>& selected() const { return selected_; }
    std::uint32_t tag_counter() const { return tag_counter_; }
    void set_trace(TraceSink sink) { trace_ = std::move(sink); }
    // Tests shorten the line limit so a stalled server is seen quickly.
    void set_line_timeout(std::chrono::milliseconds limit) { line_timeout_ = limit; }
    // Tests lower the response limit (kMaxResponseBytes) so a few lines
    // reach it.
    void set_response_limit(std::size_t bytes) { response_limit_ = bytes; }
    // Tests shorten the command deadline so a trickling server meets it soon.
    void set_command_pace(CommandPace pace) { pace_ = pace; }
    // Drops the connection without LOGOUT.
    void disconnect();

private:
    struct CommandOptions {
        // Shown in the trace instead of the command's arguments.
        bool redact = false;
        // Sent once in answer to a continuation request.
        std::optional<std::string> continuation_answer;
        // Takes each untagged line of the answer as it comes, charging what
        // it keeps of it to the answer's budget, and says whether the line
        // is kept among the response's lines as well; a line not kept is
        // freed at once. One not kept may be taken instead, left empty: the
        // line's charge then goes with what took it. A failure ends the
        // command, and the connection.
        std::function<std::expected<bool, ProtocolError>(Bytes&, MemoryBudget&)> on_untagged;
        // Room each literal of the answer is read with beyond its bytes.
        std::size_t literal_spare = 0;
        // Takes a completion with another tag (of a request sent ahead),
        // saying whether it was one.
        std::function<bool(const TaggedStatus&, ServerWords&)> on_other_tag;
    };

    asio::awaitable<std::expected<ImapResponse, ProtocolError>>
    run_command_with(std::string_view command, CommandOptions options);
    asio::awaitable<std::expected<ImapResponse, ProtocolError>> exchange(std::string_view command,
                                                                         CommandOptions options);
    // Reads the answer tagged `tag`, the command being sent.
    asio::awaitable<std::expected<ImapResponse, ProtocolError>>
    read_answer(std::string_view tag, CommandOptions& options);
    // A request sent ahead, until its answer is taken.
    struct Sent {
        Sent(std::uint32_t number, std::uint32_t first, std::uint32_t last)
            : number(number), tag(format_imap_tag(number)), fetched(first, last) {}
        std::uint32_t number;
        std::string tag;
        FetchedItems fetched;
        std::optional<BodyRest> rest;
        // Its SentBodies went away: the answer is thrown away once read.
        bool dropped = false;
        std::optional<std::expected<std::vector<FetchItem>, ProtocolError>> answer;
    };
    // Reads the answer to the oldest request sent ahead still unanswered.
    asio::awaitable<void> read_oldest_sent();
    // Reads the answers to every request sent ahead.
    asio::awaitable<void> answer_all_sent();
    // A request whose SentBodies goes away unread.
    void drop_sent(std::uint32_t number);
    // Takes the answer to `sent`: its items, or why there are none.
    void settle_sent(Sent& sent, std::expected<ImapResponse, ProtocolError> response);
    // Answers every request sent ahead and unanswered with `error`.
    void fail_sent(const ProtocolError& error);
    asio::awaitable<std::expected<void, ProtocolError>> write_line(std::string_view line,
                                                                   std::string_view traced);
    asio::awaitable<std::expected<std::string, ProtocolError>> read_greeting();
    asio::awaitable<std::expected<ImapCapabilities, ProtocolError>> open_stream(Security security,
                                                                                std::string host);
    std::expected<void, ProtocolError> require_tls_for_credentials() const;
    // When the command (or greeting) being read must be complete.
    std::optional<Deadline> read_deadline() const;
    // The time the running command is given until `until`, in whole seconds
    // as the failure texts give it.
    std::chrono::milliseconds allowance(Deadline until) const;
    // The headers, and the start of each body when `text_cap` is given.
    asio::awaitable<std::expected<std::vector<FetchItem>, ProtocolError>>
    fetch_items(std::string mailbox, std::uint32_t first, std::uint32_t last,
                std::optional<std::uint64_t> text_cap);
    // The items a UID FETCH of [first, last] asking for `asked` answers for
    // those UIDs; a completion that is not OK fails with `refused` and its
    // text.
    asio::awaitable<std::expected<std::vector<FetchItem>, ProtocolError>>
    fetch_range(std::string mailbox, std::uint32_t first, std::uint32_t last, std::string asked,
                std::string_view refused);
    asio::awaitable<std::expected<Bytes, ProtocolError>>
    fetch_single(std::string mailbox, std::uint32_t uid, std::string section,
                 std::string_view refused, std::string_view missing);
    void trace(std::string_view prefix, std::string_view text);

    ImapConfig config_;
    std::optional<MailStream> stream_;
    std::vector<std::string> capabilities_;
    std::optional<std::string> selected_;
    bool tls_required_ = false;
    std::uint32_t tag_counter_ = 1;
    std::chrono::milliseconds line_timeout_ = kLineTimeout;
    std::size_t response_limit_ = kMaxResponseBytes;
    CommandPace pace_ = kCommandPace;
    // The start of the command or greeting being read and the bytes read of
    // it so far; none between commands.
    struct CommandClock {
        std::chrono::steady_clock::time_point start;
        std::uint64_t bytes = 0;
    };
    std::optional<CommandClock> clock_;
    // The budget of the answer being read; none between commands.
    MemoryBudget* answer_budget_ = nullptr;
    // The block of the last line read and let go, emptied, for the next
    // line to be read into: a FETCH answer of small messages is a line a
    // message, and each grew its own block from nothing, three or four
    // times over, and freed it again. Only a small block is kept: a large
    // one is a body's, which takes it.
    static constexpr std::size_t kLineRoomKept = 16 * 1024;
    Bytes line_room_;
    // Keeps the block of `line`, which is let go, for the next line.
    void keep_line_room(Bytes& line);
    // The requests sent ahead, in the order sent, until their answers are
    // taken (or, dropped, read).
    std::list<Sent> sent_;
    TraceSink trace_;
};

} // namespace orvan::protocol
