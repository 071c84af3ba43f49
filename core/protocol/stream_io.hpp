#pragma once

#include "common/bytes.hpp"
#include "common/deadline.hpp"
#include "protocol/error.hpp"
#include "protocol/mail_stream.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

// Reads and writes of a session's MailStream under an inactivity limit: a
// peer that keeps sending or taking bytes is never cut off, one that stops
// is, and the connection is then closed so that no late byte can be taken
// for the answer to a later command.
namespace orvan::protocol {

enum class StreamFailure { Closed, Timeout, Error };

struct StreamError {
    StreamFailure failure;
    std::error_code error;
};

// The buffered bytes, reading more first when none are left (consume() what
// was used). The read must end within the limit and, when `until` is given,
// by then as well: the inactivity limit alone lets a peer that trickles a
// byte at a time keep a command alive forever.
asio::awaitable<std::expected<ByteView, StreamError>>
fill_within(MailStream& stream, std::chrono::milliseconds limit,
            std::optional<Deadline> until = std::nullopt);

// Writes everything; each piece of at most 64 KiB must go out within the
// limit, and all of it by `until` when given.
asio::awaitable<std::expected<void, StreamError>>
write_within(MailStream& stream, ByteView data, std::chrono::milliseconds limit,
             std::optional<Deadline> until = std::nullopt);

// The time a command may take by the bytes it moved: `base`, and one more
// second for each `slow_rate` bytes, so that a large answer arriving at any
// sensible speed is never cut off while a trickle is; but no more than
// `slow_span` and one second for each `fast_rate` bytes (no such cap when
// `fast_rate` is 0): at the slow rate alone a peer that keeps to it is never
// cut off at all.
struct CommandPace {
    std::chrono::milliseconds base{0};
    std::uint64_t slow_rate = 0;
    std::chrono::milliseconds slow_span = std::chrono::milliseconds::max();
    std::uint64_t fast_rate = 0;
};

Deadline command_deadline(std::chrono::steady_clock::time_point start, const CommandPace& pace,
                          std::uint64_t bytes);

// The TLS handshake over a plain socket (implicit TLS or STARTTLS), bounded:
// a peer that stops answering mid-handshake ends it with Timeout.
asio::awaitable<std::expected<MailStream, ProtocolError>>
tls_handshake_within(asio::ip::tcp::socket socket, std::string host,
                     std::chrono::milliseconds limit, std::string timeout_text);

} // namespace orvan::protocol
