/*
 * Reads an HTTP response line by line from a buffered stream, under a byte limit and a deadline,
 * and parses the numbers and headers those lines hold. read_line and skip_bytes both get their
 * bytes through fill_or_end and take only what they need with consume, so what follows a line
 * stays buffered for the next call. from_stream turns stream failures into LineError. The parsers
 * keep no state except BodyFraming, which gathers the body's framing over successive header lines.
 */
#include "updater/http_lines.hpp"

#include "common/text.hpp"
#include "common/utf.hpp"
#include "protocol/stream_io.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <charconv>

namespace orvan::updater {

namespace {

// A deadline already past gives a negative difference, raised to zero here; the cast drops
// fractions, so 0.9 ms left also counts as zero.
std::chrono::milliseconds remaining(Deadline until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

LineError from_stream(const protocol::StreamError& e) {
    if (e.failure == protocol::StreamFailure::Timeout)
        return {LineFailure::Timeout, {}};
    // Only skip_bytes gets here with Closed, because read_line treats the end of the stream as the
    // end of its line.
    if (e.failure == protocol::StreamFailure::Closed)
        return {LineFailure::Error, asio::error::eof};
    return {LineFailure::Error, e.error};
}

// Trailing White_Space code points removed.
std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character:
        // for U+3000, bytes E3 80 80, start moves from the final 80 to E3.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        char32_t cp = next_utf8(s, pos);
        // Unless decoding from start ends exactly at the end of the text, the tail is not one
        // whole character, and trimming stops there.
        if (pos != s.size() || !is_white_space(cp))
            break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view text, int base) {
    // std::from_chars accepts no plus sign, so one is dropped by hand; a second one, as in "++5",
    // still makes the parse fail.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The number must use up the whole text: "12a" in base 10 stops at the "a" and gives nothing,
    // as does a value beyond 64 bits.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

asio::awaitable<std::expected<ByteView, protocol::StreamError>>
fill_or_end(protocol::MailStream& stream, std::chrono::milliseconds limit,
            std::optional<Deadline> until) {
    // Bytes still buffered when the stream closed are served first; the end is reported only once
    // the buffer is empty too.
    if (!stream.is_open() && stream.buffered() == 0)
        co_return std::unexpected(
            protocol::StreamError{protocol::StreamFailure::Closed, asio::error::eof});
    co_return co_await protocol::fill_within(stream, limit, until);
}

std::string LineError::text() const {
    switch (failure) {
    case LineFailure::Timeout:
        return "timed out";
    case LineFailure::Error:
        return error == asio::error::eof ? std::string("early eof") : error.message();
    case LineFailure::TooLong:
        return "行超过 " + std::to_string(limit) + " 字节上限";
    case LineFailure::NotUtf8:
        return "stream did not contain valid UTF-8";
    }
    return "read error";
}

asio::awaitable<std::expected<std::string, LineError>>
read_line(protocol::MailStream& stream, std::size_t max_bytes, Deadline until, bool require_utf8) {
    std::string line;
    for (;;) {
        auto got = co_await fill_or_end(stream, remaining(until), until);
        if (!got) {
            // The end of the stream hands back the partial line. A complete line holds at least
            // its LF, so an empty result can only mean the end.
            if (got.error().failure == protocol::StreamFailure::Closed)
                break;
            co_return std::unexpected(from_stream(got.error()));
        }
        auto text = as_text(*got);
        auto lf = text.find('\n');
        std::size_t take = lf == std::string_view::npos ? text.size() : lf + 1;
        // Checked before the bytes are appended or consumed, so line never grows past max_bytes.
        // With a limit of 10 and 8 bytes held, taking 2 more passes and taking 3 fails.
        if (line.size() + take > max_bytes) {
            stream.close();
            co_return std::unexpected(LineError{LineFailure::TooLong, {}, max_bytes});
        }
        // The copy comes before consume, which gives up the buffered bytes that text looks at.
        line.append(text.substr(0, take));
        stream.consume(take);
        if (lf != std::string_view::npos)
            break;
    }
    // Checked on the finished line, not on each fill, since a character may be split between two
    // fills.
    if (require_utf8 && !is_valid_utf8(line)) {
        stream.close();
        co_return std::unexpected(LineError{LineFailure::NotUtf8, {}});
    }
    co_return line;
}

asio::awaitable<std::expected<void, LineError>> skip_bytes(protocol::MailStream& stream,
                                                           std::size_t n, Deadline until) {
    while (n > 0) {
        auto got = co_await fill_or_end(stream, remaining(until), until);
        if (!got)
            co_return std::unexpected(from_stream(got.error()));
        // Never takes more than is still wanted, so the bytes after the skipped ones stay in the
        // buffer. With n zero the stream is not touched.
        std::size_t take = std::min(n, got->size());
        stream.consume(take);
        n -= take;
    }
    co_return std::expected<void, LineError>{};
}

std::string seconds_text(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the leading zeros of the fraction: 1050 ms has the remainder 50,
        // "1050" loses its first digit to give "050", and the result is "1.05s". The remainder is
        // not zero, so the loop below stops before frac is empty.
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        while (frac.back() == '0')
            frac.pop_back();
        text += "." + frac;
    }
    return text + "s";
}

std::optional<std::uint16_t> parse_status_code(std::string_view line) {
    // Fields separated by runs of White_Space; the second is the code.
    std::size_t pos = 0;
    int field = 0;
    while (pos < line.size()) {
        std::size_t start = pos;
        std::size_t next = pos;
        // next is only a probe: pos follows it over white space, while at any other character
        // start stays as the beginning of a field.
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
        // For "HTTP/1.1 200 OK" the first field is passed over, "200" is parsed, and the rest is
        // never looked at.
        if (++field == 2) {
            auto code = parse_decimal_u64(line.substr(start, end - start));
            // The range is tested before the narrowing cast, which would otherwise turn 65536 into
            // 0.
            if (!code || *code > 65535)
                return std::nullopt;
            return static_cast<std::uint16_t>(*code);
        }
        pos = end;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    return parse_u64(text, 10);
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
    return parse_u64(text, 16);
}

bool BodyFraming::take_header_line(std::string_view raw) {
    // Trimming removes the line end as well, so a line of nothing but white space also ends the
    // head.
    std::string_view line = trim_end(raw);
    if (line.empty())
        return false;
    // 15 is the length of "content-length:", the shorter of the two names, so a shorter line can
    // match neither.
    if (line.size() < 15)
        return true;
    std::string lower = ascii_lower(line);
    constexpr std::string_view kLength = "content-length:";
    constexpr std::string_view kEncoding = "transfer-encoding:";
    if (lower.starts_with(kLength)) {
        content_length = parse_decimal_u64(trim_white_space(line.substr(kLength.size())));
    } else if (lower.starts_with(kEncoding)) {
        // A search rather than a comparison, so "gzip, chunked" counts as well.
        if (lower.find("chunked", kEncoding.size()) != std::string::npos)
            chunked = true;
    }
    return true;
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    std::string_view size = trim_white_space(line);
    // "1A;x=y" is cut to "1A", which is 26. Without a ";" find gives npos and substr keeps the
    // whole text.
    return parse_hex_u64(size.substr(0, size.find(';')));
}

} // namespace orvan::updater
