/*
 * Drives HttpResponseParser with scripted responses and checks the head, body and errors it
 * yields. The first two tests call the status-code and chunk-size line functions directly; the
 * later ones meet the same rules inside whole responses. There, run passes pieces to take until
 * the input is used up or the body is done, and may then report the end of the stream. run_whole
 * does this with a parser of its own and one piece, so tests that inspect the parser afterwards
 * call run instead. A parser serves one response and is not reused.
 */
#include "protocol/http_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvan;
using namespace orvan::protocol;

namespace {

// What one run produced. An empty error means nothing failed; body keeps whatever was gathered
// before an error, and largest_piece is the longest body slice a single take returned.
struct Outcome {
    std::optional<HttpReadError> error;
    std::string body;
    std::size_t largest_piece = 0;
};

// Feeds the pieces one after the other, as a stream would deliver them, and
// then the end of the stream when `closed`.
Outcome run(HttpResponseParser& parser, const std::vector<std::string>& pieces, bool closed,
            std::size_t max_piece = std::numeric_limits<std::size_t>::max()) {
    Outcome out;
    for (const auto& piece : pieces) {
        // The view borrows the bytes of the piece, which the caller's vector keeps alive for the
        // whole loop.
        ByteView in = as_bytes(piece);
        // A finished body ends the loop with input left over, so "abcdef" under a length of 3
        // yields "abc" and the rest is not offered. An empty piece skips the loop altogether.
        while (!in.empty() && !parser.body_done()) {
            // A step may consume head or framing bytes and yield no body, so progress is measured
            // by used and not by the size of the body slice.
            auto taken = parser.take(in, max_piece);
            if (!taken) {
                // Returning here keeps the first error: the end of the stream is not reported to a
                // parser that has already failed.
                out.error = taken.error();
                return out;
            }
            out.body.append(as_text(taken->body));
            out.largest_piece = std::max(out.largest_piece, taken->body.size());
            in = in.subspan(taken->used);
        }
    }
    // For a body without a length this call is what completes it. It is also where a close before
    // the head or inside a chunk turns into an error.
    if (closed)
        if (auto ended = parser.end_of_stream(); !ended)
            out.error = ended.error();
    return out;
}

// The parser dies with this call, so just the outcome can be examined. The stream counts as closed
// unless the caller says otherwise.
Outcome run_whole(const std::string& response, bool closed = true, HttpReadLimits limits = {}) {
    HttpResponseParser parser(limits);
    return run(parser, {response}, closed);
}

// One answer with many oddities at once: the coding name in capitals at the end of a list, a
// Content-Length that must lose against chunked, extensions, blanks around a size, and a trailer.
// The third size, E, is 14: " in" is 3 bytes, the two line ends are 4 and "chunks." is 7. Line
// ends inside chunk data are therefore body bytes and not framing.
constexpr std::string_view kChunked = "HTTP/1.1 200 OK\r\n"
                                      "Transfer-Encoding: gzip, CHUNKED\r\n"
                                      "Content-Length: 3\r\n"
                                      "\r\n"
                                      "4\r\nWiki\r\n"
                                      "5;name=value;x\r\npedia\r\n"
                                      "  E \r\n in\r\n\r\nchunks.\r\n"
                                      "0; last\r\n"
                                      "Expires: never\r\n"
                                      "\r\n";
// The three chunks joined, 4 + 5 + 14 = 23 bytes. The gzip coding is named in the header but not
// undone, so the chunk data appears here as sent.
constexpr std::string_view kChunkedBody = "Wikipedia in\r\n\r\nchunks.";

} // namespace

TEST(HttpStatusLine, SecondFieldIsTheCode) {
    struct Case {
        std::string_view line;
        std::optional<std::uint16_t> code;
    };
    // The first field is not checked, so "X" serves as well as a version. Leading blanks, a plus
    // sign and leading zeros are accepted, and the number must fit 16 bits: 65535 passes and 65536
    // gives nothing. The literal with U+3000 is split in two because a hex escape takes in every
    // hex digit that follows, and would swallow the 404.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.0 404 Not Found", 404},
        {"HTTP/1.1 204", 204},
        {"HTTP/1.1   +302\tFound\r\n", 302},
        {"  HTTP/1.1 301 Moved", 301},
        {"X\xe3\x80\x80"
         "404 y",
         404}, // U+3000 separates too
        {"HTTP/1.1 0000200 OK", 200},
        {"HTTP/1.1 65535", 65535},
        {"HTTP/1.1 65536 Big", std::nullopt},
        {"HTTP/1.1 99999999999999999999999 Huge", std::nullopt},
        {"HTTP/1.1 -1", std::nullopt},
        {"HTTP/1.1 2OO OK", std::nullopt},
        {"HTTP/1.1 + OK", std::nullopt},
        {"HTTP/1.1", std::nullopt},
        {"HTTP/1.1 \r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_status_code(c.line), c.code) << c.line;
}

TEST(HttpChunkSize, HexBeforeTheExtensions) {
    struct Case {
        std::string_view line;
        std::optional<std::uint64_t> size;
    };
    // An empty size gives nothing instead of 0, since 0 marks the last chunk and would end the
    // body. Sixteen f digits are the largest 64-bit value; a 1 with sixteen zeros needs a 65th bit
    // and is refused. Blanks around the number are fine when the line ends there, but not between
    // the number and an extension.
    const Case cases[] = {
        {"1000;name=value\r\n", 4096},
        {"  a \r\n", 10},
        {"+FF\r\n", 255},
        {"0\r\n", 0},
        {"ffffffffffffffff\r\n", 0xffffffffffffffffu},
        {"1000 ;x\r\n", std::nullopt}, // no blank before the ";"
        {"\r\n", std::nullopt},
        {";x\r\n", std::nullopt},
        {"g\r\n", std::nullopt},
        {"-1\r\n", std::nullopt},
        {"10000000000000000\r\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_chunk_size(c.line), c.size) << c.line;
}

TEST(HttpResponseHead, HeadersAndFraming) {
    // Default limits apply, and the stream stays open, so the body has to finish by its length
    // alone.
    HttpResponseParser parser;
    auto got = run(parser,
                   {"HTTP/1.1 200 OK\r\n"
                    "Content-Type :  image/png \r\n"
                    "no colon here\r\n"
                    "X-Empty:\r\n"
                    "Location: http://h/a:b\r\n"
                    "content-length: +5\r\n"
                    "Content-Length: 7\r\n"
                    "\r\n"
                    "helloXYZ"},
                   false);
    // The streamed text is evaluated only when the assertion fails, so reading the error there is
    // valid even though it is empty on success.
    ASSERT_FALSE(got.error) << got.error->text();
    ASSERT_TRUE(parser.head_done());
    const auto& head = parser.head();
    EXPECT_EQ(head.status, 200);
    // Five of the six lines are kept: the one without a colon is dropped and does not fail the
    // head. This is an ASSERT because the lines below index into the vector.
    ASSERT_EQ(head.headers.size(), 5u);
    EXPECT_EQ(head.headers[0].name, "Content-Type");
    // Blanks are cut on both sides of the name and of the value.
    EXPECT_EQ(head.headers[0].value, "image/png");
    EXPECT_EQ(head.headers[1].value, "");
    // The name ends at the first colon, so the later ones in the URL belong to the value.
    EXPECT_EQ(head.find("LOCATION")->value, "http://h/a:b");
    // Comparing addresses shows that find returns the stored entry itself, not a copy.
    EXPECT_EQ(head.find("content-type"), &head.headers[0]);
    EXPECT_EQ(head.find("Missing"), nullptr);
    EXPECT_FALSE(head.chunked());
    // The first Content-Length counts; the body stops there.
    EXPECT_EQ(head.content_length(), 5u);
    // The download takes the last one instead.
    EXPECT_EQ(head.last_content_length(), 7u);
    // Five bytes are taken by the first length. Had the last one counted, the body would be
    // "helloXY".
    EXPECT_EQ(got.body, "hello");
    EXPECT_TRUE(parser.body_done());
    EXPECT_TRUE(parser.body_complete());

    struct Case {
        std::string header;
        std::optional<std::uint64_t> length;
    };
    // The largest 64-bit value is still a length, and one more gives nothing, so an overflow does
    // not wrap to 0. An unreadable value is no error for the head: it reads as no length at all.
    const Case lengths[] = {
        {"Content-Length: 0", 0},
        {"Content-Length: 18446744073709551615", 18446744073709551615u},
        {"Content-Length: 18446744073709551616", std::nullopt},
        {"Content-Length: twelve", std::nullopt},
        {"Content-Length: 1 2", std::nullopt},
        {"Content-Length: -1", std::nullopt},
        {"Content-Length:", std::nullopt},
    };
    for (const auto& c : lengths) {
        HttpResponseParser one;
        auto r = run(one, {"HTTP/1.1 200 OK\r\n" + c.header + "\r\n\r\n"}, false);
        ASSERT_FALSE(r.error) << c.header;
        EXPECT_EQ(one.head().content_length(), c.length) << c.header;
        // A last one that is no number announces nothing, whatever came first.
        HttpResponseParser two;
        // Each value follows a valid length of 3, so a fallback to the first header would show up
        // as 3 where nothing is expected.
        r = run(two, {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + c.header + "\r\n\r\n"},
                false);
        ASSERT_FALSE(r.error) << c.header;
        EXPECT_EQ(two.head().last_content_length(), c.length) << c.header;
    }
}

TEST(HttpResponseHead, LineEndsAndTheBlankLine) {
    // Bare LF ends a line, and a line of blanks ends the head.
    HttpResponseParser parser;
    // With no length given, the body runs to the end of the stream. The stream must therefore be
    // closed for body_complete to hold.
    auto got = run(parser, {"HTTP/1.1 200 OK\nA: 1\r\nB: 2\n \t\r\nbody"}, true);
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(parser.head().headers.size(), 2u);
    EXPECT_EQ(got.body, "body");
    EXPECT_TRUE(parser.body_complete());
}

// Each byte boundary of a chunked answer: the body is the same however the
// stream cuts it, and the head stops the parser right after its blank line.
TEST(HttpChunkedBody, SameBodyAtEverySplit) {
    const std::string response(kChunked);
    // The cut runs from 0 up to and including the size, so the first and last rounds give one
    // empty piece and one whole response. In between, it falls inside line ends, sizes, chunk data
    // and the trailer, where the parser must carry its state from one piece to the next.
    for (std::size_t cut = 0; cut <= response.size(); ++cut) {
        HttpResponseParser parser;
        // The stream is left open: the last chunk and the trailer's blank line must finish the
        // body without help from end_of_stream.
        auto got = run(parser, {response.substr(0, cut), response.substr(cut)}, false);
        ASSERT_FALSE(got.error) << cut << ": " << got.error->text();
        EXPECT_EQ(got.body, kChunkedBody) << cut;
        EXPECT_TRUE(parser.body_done()) << cut;
        EXPECT_TRUE(parser.body_complete()) << cut;
        EXPECT_TRUE(parser.head().chunked());
    }
    // Single bytes are the hardest cut: no line and no CRLF pair arrives whole, and each chunk is
    // put together over several calls.
    std::vector<std::string> bytes;
    for (char c : response)
        bytes.emplace_back(1, c);
    HttpResponseParser parser;
    auto got = run(parser, bytes, false);
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(got.body, kChunkedBody);
    EXPECT_TRUE(parser.body_complete());
}

TEST(HttpChunkedBody, PiecesKeepToTheAskedSize) {
    HttpResponseParser parser;
    // The whole response arrives at once, so the limit of 3 is the only thing that divides the
    // data. "Wiki" then needs at least two steps.
    auto got = run(parser, {std::string(kChunked)}, false, 3);
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.body, kChunkedBody);
    // An exact match and not an upper bound, so a parser that handed out smaller pieces than
    // allowed would fail as well.
    EXPECT_EQ(got.largest_piece, 3u);
}

TEST(HttpBody, ByLengthOrToTheEnd) {
    struct Case {
        std::string name;
        std::string response;
        bool closed;
        std::string body;
        bool done;
        bool complete;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Done and complete differ in one row: a length of 10 closed after 3 bytes is done but not
    // complete, and this is no error, unlike a close inside a chunk. While the stream is open, the
    // same 3 bytes are not done either. A length that cannot be read counts as none, so that body
    // runs to the end. A chunked body is whole once its last chunk was read, even if the trailer
    // is cut.
    const Case cases[] = {
        {"length, more bytes after", ok + "Content-Length: 3\r\n\r\nabcdef", false, "abc", true,
         true},
        {"length, cut short", ok + "Content-Length: 10\r\n\r\nabc", true, "abc", true, false},
        {"length, still coming", ok + "Content-Length: 10\r\n\r\nabc", false, "abc", false, false},
        {"length zero", ok + "Content-Length: 0\r\n\r\n", false, "", true, true},
        {"no length: to the end", ok + "\r\nall of it", true, "all of it", true, true},
        {"bad length: to the end", ok + "Content-Length: x\r\n\r\nall", true, "all", true, true},
        {"chunked beats a length",
         ok + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n"
              "2\r\nab\r\n0\r\n\r\n",
         false, "ab", true, true},
        {"a later coding does not undo chunked",
         ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
              "2\r\nab\r\n0\r\n\r\n",
         false, "ab", true, true},
        {"trailer cut by the end",
         ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX: 1\r\n", true, "ab", true, true},
    };
    for (const auto& c : cases) {
        HttpResponseParser parser;
        auto got = run(parser, {c.response}, c.closed);
        ASSERT_FALSE(got.error) << c.name << ": " << got.error->text();
        EXPECT_EQ(got.body, c.body) << c.name;
        EXPECT_EQ(parser.body_done(), c.done) << c.name;
        EXPECT_EQ(parser.body_complete(), c.complete) << c.name;
    }
}

TEST(HttpBody, TheEndOfTheStreamMayEndTheHead) {
    HttpReadLimits limits;
    // With this set, a close finishes a head that has no blank line yet. Under the default limits
    // the same input fails as closed too early.
    limits.stream_end_ends_head = true;
    struct Case {
        std::string response;
        std::optional<std::uint16_t> status;
    };
    // The close may fall after a full line, inside a header or inside the status line; whatever
    // stands there is read as the last line. With no bytes at all there is still no status to
    // report.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.1 200 OK\r\nServer: x", 200},
        {"HTTP/1.1 204", 204},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        HttpResponseParser parser(limits);
        auto got = run(parser, {c.response}, true);
        if (!c.status) {
            ASSERT_TRUE(got.error) << c.response;
            // An empty stream is a bad status line here, where the default limits report it as
            // closed.
            EXPECT_EQ(got.error->failure, HttpFailure::BadStatusLine);
            continue;
        }
        ASSERT_FALSE(got.error) << c.response << ": " << got.error->text();
        EXPECT_EQ(parser.head().status, *c.status);
        // A head ended by the close leaves nothing to read, so the body is done at once and empty.
        EXPECT_TRUE(parser.body_done());
        EXPECT_EQ(got.body, "");
    }
}

TEST(HttpResponseParser, BadInputFailsClearly) {
    // Small enough to be passed by short inputs, yet the shared head still fits: its lines are 17
    // and 28 bytes, under 32, and with the blank line it makes 47 of the 64 allowed. A row that
    // uses these limits thus fails for its own reason.
    HttpReadLimits small;
    small.max_head_bytes = 64;
    small.max_line_bytes = 32;
    small.max_header_lines = 3;
    small.max_body_bytes = 10;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // A row that gives no limits gets the defaults, so the small ones apply just where a row names
    // them.
    struct Case {
        std::string name;
        std::string response;
        bool closed;
        HttpFailure failure;
        HttpPart part;
        std::string text;
        HttpReadLimits limits = {};
    };
    // The long head has lines of 17, 22, 22 and 6 bytes: each is under 32, but together they make
    // 67 against 64. The row with many lines stays at 37 bytes, so there the count is what fails.
    // Body limits act on the announced size: chunks of 6 and 5 make 11 against 10, and the second
    // is refused at its size line before any of its data. Forty zeros without a line end also
    // fail, so a line need not be finished to be too long.
    const Case cases[] = {
        {"status line", "HTTP/1.1 abc\r\n\r\n", false, HttpFailure::BadStatusLine,
         HttpPart::StatusLine, "HTTP 状态行异常: HTTP/1.1 abc"},
        {"closed before the head", ok, true, HttpFailure::Closed, HttpPart::Headers,
         "连接提前关闭（无响应头）"},
        {"closed at once", "", true, HttpFailure::Closed, HttpPart::StatusLine,
         "连接提前关闭（无响应头）"},
        {"long line", ok + "X: " + std::string(40, 'a') + "\r\n\r\n", false,
         HttpFailure::LineTooLong, HttpPart::Headers, "HTTP 响应头过大", small},
        {"long head", ok + "A: 12345678901234567\r\nB: 12345678901234567\r\nC: 1\r\n\r\n", false,
         HttpFailure::HeadTooLarge, HttpPart::Headers, "HTTP 响应头过大", small},
        {"many lines", ok + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, HttpFailure::TooManyLines,
         HttpPart::Headers, "HTTP 响应头过大", small},
        {"chunk size", chunked + "zz\r\n", false, HttpFailure::BadChunkSize, HttpPart::ChunkSize,
         "HTTP 分块编码非法"},
        {"no chunk size", chunked + "\r\n", false, HttpFailure::BadChunkSize, HttpPart::ChunkSize,
         "HTTP 分块编码非法"},
        {"chunk size line too long", chunked + std::string(40, '0'), false,
         HttpFailure::LineTooLong, HttpPart::ChunkSize, "HTTP 分块编码非法（行过长）", small},
        {"data past the chunk", chunked + "4\r\nWikiXX\r\n0\r\n\r\n", false,
         HttpFailure::BadChunkEnd, HttpPart::ChunkEnd, "HTTP 分块编码非法"},
        {"chunk past the body limit", chunked + "6\r\nabcdef\r\n5\r\n", false,
         HttpFailure::BodyTooLarge, HttpPart::ChunkSize, "HTTP 响应体超过 10 字节上限", small},
        {"huge chunk", chunked + "FFFFFFFFFFFFFFFF\r\n", false, HttpFailure::BodyTooLarge,
         HttpPart::ChunkSize, "HTTP 响应体超过 10 字节上限", small},
        {"closed in a chunk", chunked + "4\r\nWi", true, HttpFailure::Closed, HttpPart::ChunkData,
         "连接在响应体中段关闭"},
        {"closed before the last chunk", chunked + "2\r\nab\r\n", true, HttpFailure::Closed,
         HttpPart::ChunkSize, "连接在响应体中段关闭"},
        {"no length past the limit", ok + "\r\n" + std::string(11, 'x'), false,
         HttpFailure::BodyTooLarge, HttpPart::Body, "HTTP 响应体超过 10 字节上限", small},
        {"length past the limit", ok + "Content-Length: 11\r\n\r\nx", false,
         HttpFailure::BodyTooLarge, HttpPart::Body, "HTTP 响应体超过 10 字节上限", small},
    };
    for (const auto& c : cases) {
        auto got = run_whole(c.response, c.closed, c.limits);
        ASSERT_TRUE(got.error) << c.name;
        // Several failures share one text: a long line, a long head and too many lines read the
        // same to a user. The failure and the part are what tell them apart.
        EXPECT_EQ(got.error->failure, c.failure) << c.name;
        EXPECT_EQ(got.error->part, c.part) << c.name;
        EXPECT_EQ(got.error->text(), c.text) << c.name;
        // The conversion must carry the same text on, since callers of the protocol layer see that
        // error.
        EXPECT_EQ(got.error->to_protocol_error(), ProtocolError::protocol(c.text)) << c.name;
    }
    // What the caller needs to name the fault: the line as it came.
    auto bad_size = run_whole(chunked + "1000 ;x\r\n", false);
    ASSERT_TRUE(bad_size.error);
    // The detail keeps the line end, while the text built for a bad status line leaves it out.
    EXPECT_EQ(bad_size.error->detail, "1000 ;x\r\n");
    auto bad_status = run_whole("HTTP/1.1 2OO OK\r\n\r\n", false);
    ASSERT_TRUE(bad_status.error);
    EXPECT_EQ(bad_status.error->detail, "HTTP/1.1 2OO OK\r\n");
}

// The trailer is not used: whatever is wrong with it, the last chunk made the
// body whole.
TEST(HttpChunkedBody, ABadTrailerOnlyEndsTheBody) {
    // The limits are sized so that the head passes, with one header line of 28 bytes, and the
    // trailers break them: 40 bytes against 32, and three lines against two. The third trailer is
    // within both and is merely cut by the close.
    HttpReadLimits limits;
    limits.max_line_bytes = 32;
    limits.max_header_lines = 2;
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n";
    for (const std::string& trailer :
         {std::string(40, 't'), std::string("A: 1\r\nB: 2\r\nC: 3\r\n"), std::string("X: 1\r\n")}) {
        HttpResponseParser parser(limits);
        auto got = run(parser, {chunked + trailer}, true);
        // The same excess in the head would be an error. After the last chunk it must not be one.
        ASSERT_FALSE(got.error) << trailer << ": " << got.error->text();
        EXPECT_EQ(got.body, "ab");
        EXPECT_TRUE(parser.body_done());
        EXPECT_TRUE(parser.body_complete());
    }
}
