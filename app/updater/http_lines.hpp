#pragma once

// The pieces of an HTTP/1.1 response the updater reads line by line: the
// status line, header lines, chunk-size lines, each bounded in length and in
// time, and the parsing of what they hold.

#include "common/deadline.hpp"
#include "protocol/mail_stream.hpp"
#include "protocol/stream_io.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvan::updater {

enum class LineFailure : std::uint8_t {
    Timeout,
    Error,   // the stream's error
    TooLong, // no line end within the length limit
    NotUtf8, // only where the caller asked for text
};

struct LineError {
    LineFailure failure;
    std::error_code error;
    std::size_t limit = 0;

    // The text after the caller's own prefix; a time-out has none (each
    // caller names it).
    std::string text() const;
};

// protocol::fill_within, except that a stream already closed (every failure
// closes it, so after the end of the stream) reads as the end again, not as
// an error of the closed socket.
asio::awaitable<std::expected<ByteView, protocol::StreamError>>
fill_or_end(protocol::MailStream& stream, std::chrono::milliseconds limit,
            std::optional<Deadline> until = std::nullopt);

// Reads one line through its LF. At the end of the stream it answers what
// came before it, "" when nothing did. The line must end within max_bytes
// (line end included) and by the deadline. On any failure the stream is
// closed.
asio::awaitable<std::expected<std::string, LineError>> read_line(protocol::MailStream& stream,
                                                                 std::size_t max_bytes,
                                                                 Deadline until,
                                                                 bool require_utf8 = false);

// Reads exactly n bytes and drops them; false with the error on a failure,
// LineFailure::Error with asio's eof at the end of the stream.
asio::awaitable<std::expected<void, LineError>> skip_bytes(protocol::MailStream& stream,
                                                           std::size_t n, Deadline until);

// "30s", "1.5s": a limit as the failure texts name it.
std::string seconds_text(std::chrono::milliseconds limit);

// The status code: the second field of the line split at runs of white space,
// a decimal number of 0 to 65535 with an optional leading "+".
std::optional<std::uint16_t> parse_status_code(std::string_view line);

// An unsigned 64-bit number with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

// What the header lines announce about the body.
struct BodyFraming {
    std::optional<std::uint64_t> content_length;
    bool chunked = false;

    // One header line (line end included): "content-length:" replaces the
    // announced length (not a number: none), "transfer-encoding:" holding
    // "chunked" marks the body chunked for good. Lines shorter than 15
    // bytes and all others are ignored. False at the empty line that ends
    // the head.
    bool take_header_line(std::string_view line);
};

// The chunk size of a chunk-size line: trimmed, cut at ";", hexadecimal.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line);

} // namespace orvan::updater
