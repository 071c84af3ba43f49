#pragma once

// The one reader of HTTP/1.1 responses: the status line and the headers,
// then the body as its head frames it (chunked, by Content-Length, or up to
// the end of the stream), piece by piece as it arrives, within limits of
// size and time. The parser is fed bytes and does no I/O; the reader drives
// it over a MailStream. What a failure is called is left to each caller,
// which knows what it was fetching: the error says what failed and where.

#include "common/bytes.hpp"
#include "common/deadline.hpp"
#include "protocol/http.hpp"
#include "protocol/mail_stream.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvan::protocol {

// The status code: the second field of the line split at runs of white space
// (Unicode White_Space), a decimal number of 0 to 65535 with an optional
// leading "+".
std::optional<std::uint16_t> parse_status_code(std::string_view line);

// The size of a chunk-size line: white space trimmed at both ends, cut at
// the first ";" (the extensions are not used), what precedes it read as a
// hexadecimal unsigned 64-bit number with an optional leading "+".
std::optional<std::uint64_t> parse_chunk_size(std::string_view line);

struct HttpResponseHead {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers; // in order, names and values trimmed

    // The first header of that name, in any ASCII case.
    const HttpHeader* find(std::string_view name) const;
    // Any Transfer-Encoding header names "chunked": the body is chunked,
    // whatever Content-Length says.
    bool chunked() const;
    // The first Content-Length, when its value is decimal digits (one
    // leading "+" allowed) that fit 64 bits; nothing otherwise.
    std::optional<std::uint64_t> content_length() const;
    // The last Content-Length instead, read the same way: nothing when that
    // one is not a number, whatever came before (the package download's
    // rule, where each such line replaces what an earlier one announced).
    std::optional<std::uint64_t> last_content_length() const;
};

struct HttpReadLimits {
    // Status line and headers together, line ends included.
    std::size_t max_head_bytes = 65'536;
    // One line of the head, a chunk-size line or a trailer line, its end
    // included.
    std::size_t max_line_bytes = 65'536;
    // Lines after the status line, the blank line that ends the head
    // included; the trailer's lines past it are not read.
    std::size_t max_header_lines = std::numeric_limits<std::size_t>::max();
    // The body's bytes; a chunk that would pass it is refused before any of
    // its data is taken.
    std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
    // The end of the stream ends the head as a blank line would, and the
    // body is then empty; otherwise it is a failure (Closed).
    bool stream_end_ends_head = false;
};

// Where the reading stood.
enum class HttpPart : std::uint8_t {
    StatusLine,
    Headers,
    Body,      // by Content-Length or up to the end of the stream
    ChunkSize, // a chunk-size line
    ChunkData,
    ChunkEnd, // the line end after a chunk's data
    Trailer,
    Done,
};

enum class HttpFailure : std::uint8_t {
    Timeout,       // no data within the read's time
    Io,            // the stream's error
    Closed,        // the end of the stream before the head or a chunked body ended
    BadStatusLine, // detail: the status line as received
    LineTooLong,   // limit: max_line_bytes
    HeadTooLarge,  // limit: max_head_bytes
    TooManyLines,  // limit: max_header_lines
    BadChunkSize,  // detail: the line as received
    BadChunkEnd,   // a chunk's data not followed by a line end
    BodyTooLarge,  // limit: max_body_bytes
};

struct HttpReadError {
    HttpFailure failure;
    HttpPart part;
    std::error_code error; // Io
    std::string detail;
    std::uint64_t limit = 0;

    // A text for callers that need no words of their own: "HTTP 状态行异常:
    // …", "HTTP 响应头过大", "HTTP 分块编码非法", "连接提前关闭（无响应头）", …
    std::string text() const;
    // Io with the system's text, any other Protocol with text(). A caller
    // names its time-outs itself.
    ProtocolError to_protocol_error() const;
};

class HttpResponseParser {
public:
    explicit HttpResponseParser(HttpReadLimits limits = {}) : limits_(limits) {}

    struct Taken {
        std::size_t used = 0; // bytes of the input read, `body` included
        ByteView body;        // body data: a piece of the input, at its end
    };

    // Reads from the start of `in` and stops after the head's blank line,
    // after a piece of body data (at most `max_body_piece` bytes), at the
    // end of the body, or when the input is used up.
    std::expected<Taken, HttpReadError>
    take(ByteView in, std::size_t max_body_piece = std::numeric_limits<std::size_t>::max());

    // The peer closed its side. A body by Content-Length ends there, whole
    // or not (body_complete() tells), one up to the end of the stream ends
    // whole, a trailer ends; a head or a chunked body cut short fails.
    std::expected<void, HttpReadError> end_of_stream();

    HttpPart part() const { return part_; }
    bool head_done() const { return part_ > HttpPart::Headers; }
    bool body_done() const { return part_ == HttpPart::Done; }
    // Meaningful once the head is done.
    const HttpResponseHead& head() const { return head_; }
    // The body's bytes taken so far.
    std::uint64_t body_bytes() const { return body_bytes_; }
    // The whole body arrived: every announced byte, the last chunk, or the
    // end of the stream for a body without length.
    bool body_complete() const { return complete_; }

private:
    enum class Line { Partial, Ready };
    std::expected<Line, HttpReadError> gather_line(ByteView in, std::size_t& i);
    std::expected<void, HttpReadError> end_of_line();
    std::expected<void, HttpReadError> end_of_head();
    std::expected<void, HttpReadError> chunk_size_line();
    HttpReadError fail(HttpFailure failure, std::string detail = {}, std::uint64_t limit = 0) const;

    HttpReadLimits limits_;
    HttpPart part_ = HttpPart::StatusLine;
    HttpResponseHead head_;
    std::string line_; // the line being gathered, its end included once ready
    std::size_t head_bytes_ = 0;
    std::size_t lines_ = 0;
    std::optional<std::uint64_t> length_; // Body: the announced length
    std::uint64_t chunk_left_ = 0;
    std::uint64_t body_bytes_ = 0;
    bool complete_ = false;
};

// How long a read may wait: `limit` for each read, and all of them by
// `until` when given.
struct HttpReadTime {
    std::chrono::milliseconds limit;
    std::optional<Deadline> until;
};

// The parser over a stream. Every failure but one in the trailer (which
// only ends the body) closes the stream.
class HttpResponseReader {
public:
    HttpResponseReader(MailStream& stream, HttpReadLimits limits)
        : stream_(stream), parser_(limits) {}

    asio::awaitable<std::expected<const HttpResponseHead*, HttpReadError>>
    read_head(HttpReadTime time);

    // The next piece of body data, at most `max` bytes, valid until the next
    // call; empty at the end of the body. The trailer of a chunked body is
    // read and dropped; a failure in it (a time-out included) only ends the
    // body, which the last chunk made whole.
    asio::awaitable<std::expected<ByteView, HttpReadError>>
    read_body(HttpReadTime time, std::size_t max = std::numeric_limits<std::size_t>::max());

    const HttpResponseParser& parser() const { return parser_; }

private:
    // Reads more, or marks the end of the stream.
    asio::awaitable<std::expected<ByteView, HttpReadError>> fill(HttpReadTime time);

    MailStream& stream_;
    HttpResponseParser parser_;
    std::size_t unconsumed_ = 0; // bytes of the last body piece, still buffered
    bool ended_ = false;
};

} // namespace orvan::protocol
