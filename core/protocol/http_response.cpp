/*
 * Parses an HTTP/1.1 response step by step and drives that parsing over a mail stream. Bytes go
 * from fill() to take(), which gathers lines until the head ends and then hands out body pieces;
 * part_ decides how the next byte is read. end_of_line() moves between the line states, while
 * take() itself leaves the states that hold body data. The reader consumes just what the parser
 * reports as used, so bytes behind the head stay buffered for read_body(). A body piece is a view
 * of buffered bytes, so they are consumed only on the following call.
 */
#include "protocol/http_response.hpp"

#include "common/text.hpp"
#include "common/utf.hpp"
#include "protocol/stream_io.hpp"

#include <algorithm>
#include <charconv>

namespace orvan::protocol {

namespace {

// The sign is removed by hand because from_chars takes no "+"; a second one, as in "++5", then
// fails.
std::optional<std::uint64_t> parse_u64(std::string_view text, int base) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Both checks are needed: ec catches a missing digit or a value past 64 bits, the end pointer
    // catches trailing characters as in "12x".
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The line without its LF, and without the CR before it.
std::string_view without_line_end(std::string_view line) {
    // The LF has to go first, as only then is the CR the last character. A final line cut off by
    // the end of the stream may have no LF and still loses its CR.
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

bool in_head(HttpPart part) {
    return part == HttpPart::StatusLine || part == HttpPart::Headers;
}

} // namespace

std::optional<std::uint16_t> parse_status_code(std::string_view line) {
    std::size_t pos = 0;
    int field = 0;
    while (pos < line.size()) {
        const std::size_t start = pos;
        std::size_t next = pos;
        if (is_white_space(next_utf8(line, next))) {
            pos = next;
            continue;
        }
        std::size_t end = start;
        while (end < line.size()) {
            std::size_t after = end;
            if (is_white_space(next_utf8(line, after)))
                break;
            end = after;
        }
        if (++field == 2) {
            auto code = parse_u64(line.substr(start, end - start), 10);
            if (!code || *code > 65535)
                return std::nullopt;
            return static_cast<std::uint16_t>(*code);
        }
        pos = end;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    // Trimming comes before the cut, so "1A;x=1" gives 26, but "1A ;x=1" keeps the space after
    // "1A" and is refused.
    const std::string_view size = trim_white_space(line);
    return parse_u64(size.substr(0, size.find(';')), 16);
}

// The pointer refers into the headers vector and is valid only while that vector is unchanged.
const HttpHeader* HttpResponseHead::find(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name))
            return &h;
    return nullptr;
}

// The value is searched for the word, so "gzip, Chunked" counts as well.
bool HttpResponseHead::chunked() const {
    return std::any_of(headers.begin(), headers.end(), [](const HttpHeader& h) {
        return ascii_iequals(h.name, "transfer-encoding") &&
               ascii_lower(h.value).find("chunked") != std::string::npos;
    });
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
    const HttpHeader* header = find_content_length(headers);
    // An unreadable first value gives nothing even if a later Content-Length is valid; the parser
    // then reads the body up to the end of the stream.
    return header ? parse_u64(header->value, 10) : std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::last_content_length() const {
    const auto last = std::find_if(headers.rbegin(), headers.rend(), [](const HttpHeader& h) {
        return ascii_iequals(h.name, "content-length");
    });
    return last == headers.rend() ? std::nullopt : parse_u64(last->value, 10);
}

std::string HttpReadError::text() const {
    switch (failure) {
    case HttpFailure::Timeout:
        return "HTTP 读取超时";
    case HttpFailure::Io:
        return error.message();
    case HttpFailure::Closed:
        return in_head(part) ? "连接提前关闭（无响应头）" : "连接在响应体中段关闭";
    case HttpFailure::BadStatusLine:
        return "HTTP 状态行异常: " + std::string(without_line_end(detail));
    case HttpFailure::LineTooLong:
        // The same failure covers lines of the head and of the chunk framing, so the part recorded
        // in the error picks the wording.
        return in_head(part) ? "HTTP 响应头过大" : "HTTP 分块编码非法（行过长）";
    case HttpFailure::HeadTooLarge:
    case HttpFailure::TooManyLines:
        return "HTTP 响应头过大";
    case HttpFailure::BadChunkSize:
    case HttpFailure::BadChunkEnd:
        return "HTTP 分块编码非法";
    case HttpFailure::BodyTooLarge:
        return "HTTP 响应体超过 " + std::to_string(limit) + " 字节上限";
    }
    return "HTTP 读取失败";
}

ProtocolError HttpReadError::to_protocol_error() const {
    if (failure == HttpFailure::Io)
        return ProtocolError::io(error);
    // A time-out also gets the kind Protocol here, so is_timeout() is false on the result.
    return ProtocolError::protocol(text());
}

// Records part_ as it is at the call, so it must be called before part_ moves on.
HttpReadError HttpResponseParser::fail(HttpFailure failure, std::string detail,
                                       std::uint64_t limit) const {
    return HttpReadError{failure, part_, {}, std::move(detail), limit};
}

// Adds input to line_ up to and including the next LF. Partial means that the input is used up and
// the line goes on in the next one; line_ keeps what came so far between calls.
std::expected<HttpResponseParser::Line, HttpReadError>
HttpResponseParser::gather_line(ByteView in, std::size_t& i) {
    const std::string_view text = as_text(in.subspan(i));
    const auto lf = text.find('\n');
    const std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    // Checked before appending, so line_ never grows past the limit even when no LF comes.
    if (line_.size() + n > limits_.max_line_bytes)
        return std::unexpected(fail(HttpFailure::LineTooLong, {}, limits_.max_line_bytes));
    if (in_head(part_)) {
        head_bytes_ += n;
        if (head_bytes_ > limits_.max_head_bytes)
            return std::unexpected(fail(HttpFailure::HeadTooLarge, {}, limits_.max_head_bytes));
    }
    line_.append(text.substr(0, n));
    i += n;
    return lf == std::string_view::npos ? Line::Partial : Line::Ready;
}

std::expected<void, HttpReadError> HttpResponseParser::end_of_head() {
    // The count starts again because the trailer lines of a chunked body use the same counter.
    lines_ = 0;
    // Chunked framing is tested first and leaves length_ unset, so a Content-Length beside it has
    // no effect.
    if (head_.chunked()) {
        part_ = HttpPart::ChunkSize;
        return {};
    }
    length_ = head_.content_length();
    part_ = HttpPart::Body;
    // An empty body must be finished here: take() completes a body only after taking data, and
    // none will come.
    if (length_ && *length_ == 0) {
        part_ = HttpPart::Done;
        complete_ = true;
    }
    return {};
}

std::expected<void, HttpReadError> HttpResponseParser::chunk_size_line() {
    const auto size = parse_chunk_size(line_);
    if (!size)
        return std::unexpected(fail(HttpFailure::BadChunkSize, utf8_lossy(line_)));
    if (*size == 0) {
        // The last chunk: the body is whole, whatever becomes of the trailer.
        part_ = HttpPart::Trailer;
        complete_ = true;
        return {};
    }
    // The size is compared with the remaining room, not added to body_bytes_, as a huge 64-bit
    // size could wrap the sum. With a limit of 100 and 90 bytes taken, a chunk of 10 passes and
    // one of 11 is refused.
    const std::uint64_t room =
        limits_.max_body_bytes - std::min(body_bytes_, limits_.max_body_bytes);
    if (*size > room)
        return std::unexpected(fail(HttpFailure::BodyTooLarge, {}, limits_.max_body_bytes));
    chunk_left_ = *size;
    part_ = HttpPart::ChunkData;
    return {};
}

std::expected<void, HttpReadError> HttpResponseParser::end_of_line() {
    // This is a view into line_, so line_ may be cleared only after the switch.
    const std::string_view text = without_line_end(line_);
    const bool blank = trim_white_space(text).empty();
    std::expected<void, HttpReadError> done;
    switch (part_) {
    case HttpPart::StatusLine:
        if (auto code = parse_status_code(text)) {
            head_.status = *code;
            part_ = HttpPart::Headers;
        } else {
            done = std::unexpected(fail(HttpFailure::BadStatusLine, utf8_lossy(line_)));
        }
        break;
    case HttpPart::Headers:
        // The blank line counts too: a limit of 3 allows two header lines and the blank one.
        if (++lines_ > limits_.max_header_lines) {
            done = std::unexpected(fail(HttpFailure::TooManyLines, {}, limits_.max_header_lines));
        } else if (blank) {
            // A line of white space alone also ends the head. A line that is neither blank nor
            // holds a colon is dropped without an error.
            done = end_of_head();
        } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
            head_.headers.push_back({utf8_lossy(trim_white_space(text.substr(0, colon))),
                                     utf8_lossy(trim_white_space(text.substr(colon + 1)))});
        }
        break;
    case HttpPart::ChunkSize:
        done = chunk_size_line();
        break;
    case HttpPart::ChunkEnd:
        // Unlike the blank line of the head, this line must be truly empty; spaces after the
        // chunk's data are refused. The error is built before part_ changes, so it still names
        // ChunkEnd.
        if (!text.empty())
            done = std::unexpected(fail(HttpFailure::BadChunkEnd, utf8_lossy(line_)));
        part_ = HttpPart::ChunkSize;
        break;
    case HttpPart::Trailer:
        // Reaching the limit ends the trailer without a failure: with a limit of 3, the third line
        // is the last one read.
        if (blank || ++lines_ >= limits_.max_header_lines)
            part_ = HttpPart::Done;
        break;
    default:
        break;
    }
    line_.clear();
    return done;
}

std::expected<HttpResponseParser::Taken, HttpReadError>
HttpResponseParser::take(ByteView in, std::size_t max_body_piece) {
    Taken out;
    // Advancing i updates out.used directly, so each return of out reports the right count.
    std::size_t& i = out.used;
    // A piece size of 0 would yield empty pieces without progress, so it counts as 1.
    max_body_piece = std::max<std::size_t>(max_body_piece, 1);
    while (i < in.size() && part_ != HttpPart::Done) {
        if (part_ == HttpPart::Body || part_ == HttpPart::ChunkData) {
            std::uint64_t left = 0;
            if (part_ == HttpPart::ChunkData) {
                left = chunk_left_;
            } else if (length_) {
                // An announced length over the limit fails at the first body byte, not when the
                // head is read.
                if (*length_ > limits_.max_body_bytes)
                    return std::unexpected(
                        fail(HttpFailure::BodyTooLarge, {}, limits_.max_body_bytes));
                left = *length_ - body_bytes_;
            } else {
                // The loop condition guarantees another byte here, so a body of exactly the limit
                // passes and only a further byte fails.
                if (body_bytes_ >= limits_.max_body_bytes)
                    return std::unexpected(
                        fail(HttpFailure::BodyTooLarge, {}, limits_.max_body_bytes));
                left = limits_.max_body_bytes - body_bytes_;
            }
            // The minimum is taken in 64 bits and cannot exceed the input left, so narrowing it
            // loses nothing. It is at least 1, as a part with nothing left has already been
            // exited.
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({left, in.size() - i, max_body_piece}));
            out.body = in.subspan(i, n);
            i += n;
            body_bytes_ += n;
            if (part_ == HttpPart::ChunkData) {
                chunk_left_ -= n;
                if (chunk_left_ == 0)
                    part_ = HttpPart::ChunkEnd;
            } else if (length_ && body_bytes_ == *length_) {
                part_ = HttpPart::Done;
                complete_ = true;
            }
            return out;
        }
        // Remembered before the line is read, so that the return below happens just once, at the
        // step that ends the head, and leaves the body's first bytes unused.
        const bool was_head = !head_done();
        auto line = gather_line(in, i);
        if (line && *line == Line::Partial)
            continue;
        std::expected<void, HttpReadError> done;
        if (line)
            done = end_of_line();
        else
            done = std::unexpected(std::move(line.error()));
        if (!done) {
            // The trailer is not used: a bad one only ends the body.
            if (part_ != HttpPart::Trailer)
                return std::unexpected(std::move(done.error()));
            part_ = HttpPart::Done;
        }
        if (was_head && head_done())
            return out;
    }
    return out;
}

std::expected<void, HttpReadError> HttpResponseParser::end_of_stream() {
    switch (part_) {
    case HttpPart::StatusLine:
    case HttpPart::Headers:
        // When allowed, an unfinished last line is processed first. If that line was blank, it has
        // already ended the head, hence the second look at part_ before end_of_head().
        if (!limits_.stream_end_ends_head)
            return std::unexpected(fail(HttpFailure::Closed, utf8_lossy(line_)));
        // What came of the last line is a line; the head ends here.
        if (!line_.empty() || part_ == HttpPart::StatusLine)
            if (auto done = end_of_line(); !done)
                return done;
        if (part_ == HttpPart::Headers)
            if (auto done = end_of_head(); !done)
                return done;
        // The head is now done, so this second call settles the body: without a length it is
        // complete, with a missing announced length it is incomplete, and chunked framing fails as
        // Closed.
        return end_of_stream();
    case HttpPart::Body:
        part_ = HttpPart::Done;
        complete_ = !length_ || body_bytes_ == *length_;
        return {};
    case HttpPart::ChunkSize:
    case HttpPart::ChunkData:
    case HttpPart::ChunkEnd:
        return std::unexpected(fail(HttpFailure::Closed, utf8_lossy(line_)));
    case HttpPart::Trailer:
    case HttpPart::Done:
        part_ = HttpPart::Done;
        return {};
    }
    return {};
}

// The end of the stream is no error here: it sets ended_ and returns an empty view, so callers
// must test ended_ before parsing the result.
asio::awaitable<std::expected<ByteView, HttpReadError>>
HttpResponseReader::fill(HttpReadTime time) {
    auto got = co_await fill_within(stream_, time.limit, time.until);
    if (got)
        co_return *got;
    switch (got.error().failure) {
    case StreamFailure::Closed:
        ended_ = true;
        co_return ByteView();
    case StreamFailure::Timeout:
        co_return std::unexpected(HttpReadError{HttpFailure::Timeout, parser_.part(), {}, {}, 0});
    case StreamFailure::Error:
        break;
    }
    co_return std::unexpected(
        HttpReadError{HttpFailure::Io, parser_.part(), got.error().error, {}, 0});
}

asio::awaitable<std::expected<const HttpResponseHead*, HttpReadError>>
HttpResponseReader::read_head(HttpReadTime time) {
    while (!parser_.head_done()) {
        if (ended_) {
            if (auto done = parser_.end_of_stream(); !done) {
                stream_.close();
                co_return std::unexpected(std::move(done.error()));
            }
            break;
        }
        auto got = co_await fill(time);
        if (!got)
            co_return std::unexpected(std::move(got.error()));
        // Goes round again so that the branch above lets the parser decide whether the stream may
        // end here.
        if (ended_)
            continue;
        auto taken = parser_.take(*got);
        if (!taken) {
            stream_.close();
            co_return std::unexpected(std::move(taken.error()));
        }
        stream_.consume(taken->used);
    }
    // Points into the reader's own parser, so it must not outlive the reader. Once the head is
    // done, another call returns it without reading.
    co_return &parser_.head();
}

asio::awaitable<std::expected<ByteView, HttpReadError>>
HttpResponseReader::read_body(HttpReadTime time, std::size_t max) {
    // Releases the piece returned by the previous call; the count is reset at once so that no
    // later call consumes the same bytes again.
    stream_.consume(unconsumed_);
    unconsumed_ = 0;
    while (!parser_.body_done()) {
        if (ended_) {
            if (auto done = parser_.end_of_stream(); !done) {
                stream_.close();
                co_return std::unexpected(std::move(done.error()));
            }
            // A successful end_of_stream() leaves the part at Done, so the loop stops. A body
            // shorter than its Content-Length also ends this way; parser().body_complete() tells
            // the difference.
            continue;
        }
        auto got = co_await fill(time);
        if (!got) {
            // Marks the parser as Done, so that later calls return the empty view at once instead
            // of waiting for the trailer again.
            if (parser_.part() == HttpPart::Trailer) {
                (void)parser_.end_of_stream();
                break;
            }
            co_return std::unexpected(std::move(got.error()));
        }
        if (ended_)
            continue;
        auto taken = parser_.take(*got, max);
        if (!taken) {
            stream_.close();
            co_return std::unexpected(std::move(taken.error()));
        }
        if (!taken->body.empty()) {
            unconsumed_ = taken->used;
            co_return taken->body;
        }
        // No body data means that only framing was read, such as a chunk-size line; it is consumed
        // and the loop goes on, because an empty view would tell the caller that the body has
        // ended.
        stream_.consume(taken->used);
    }
    co_return ByteView();
}

} // namespace orvan::protocol
