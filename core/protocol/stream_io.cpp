/*
 * Runs reads, writes and TLS handshakes as coroutines that must finish by a deadline. For reads
 * and writes the deadline is the nearer of a fresh inactivity limit and an optional fixed end,
 * which command_deadline can compute from the bytes moved. When one fails or runs out of time, the
 * stream is closed before the error is returned, so the caller cannot continue on it.
 */
#include "protocol/stream_io.hpp"

#include "common/deadline.hpp"
#include "protocol/tls.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include <sys/socket.h>

#include <algorithm>

namespace orvan::protocol {

namespace {

constexpr std::size_t kWritePiece = 64 * 1024;

// A TLS peer that drops the connection without its closing alert shows up as stream_truncated, and
// counts as an end like a plain EOF.
bool is_end_of_stream(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The limit counts from this call, so calling it anew for each operation restarts the inactivity
// clock, while until stays fixed.
Deadline earliest(std::chrono::milliseconds limit, std::optional<Deadline> until) {
    Deadline idle = deadline_after(limit);
    return until && *until < idle ? *until : idle;
}

} // namespace

Deadline command_deadline(std::chrono::steady_clock::time_point start, const CommandPace& pace,
                          std::uint64_t bytes) {
    // Splitting off the remainder keeps milliseconds without multiplying the full byte count by
    // 1000, which could overflow. 2500 bytes at rate 1000 earn 2000 + 500 ms.
    auto earned = [bytes](std::uint64_t rate) {
        return std::chrono::milliseconds(
            rate == 0 ? 0 : bytes / rate * 1000 + bytes % rate * 1000 / rate);
    };
    auto extra = earned(pace.slow_rate);
    // An unlimited slow_span must skip the sum, which would overflow. With slow_rate 1000,
    // fast_rate 10000 and a 60 s span, 100000 bytes earn min(100, 60 + 10) = 70 s.
    if (pace.fast_rate != 0 && pace.slow_span != std::chrono::milliseconds::max())
        extra = std::min(extra, pace.slow_span + earned(pace.fast_rate));
    return start + pace.base + extra;
}

asio::awaitable<std::expected<ByteView, StreamError>>
fill_within(MailStream& stream, std::chrono::milliseconds limit, std::optional<Deadline> until) {
    // Bytes already buffered are handed out without a deadline; if that fails, the timed read
    // below reports the outcome.
    if (stream.buffered() > 0) {
        auto ready = co_await stream.fill();
        if (ready)
            co_return *ready;
    }
    auto result = co_await stream.watch().run(stream.fill(), earliest(limit, until),
                                              [&stream] { stream.close(); });
    // The outer result fails when time runs out; the inner one carries the stream's own error.
    if (!result) {
        stream.close();
        co_return std::unexpected(StreamError{StreamFailure::Timeout, {}});
    }
    if (!*result) {
        std::error_code ec = result->error();
        stream.close();
        co_return std::unexpected(
            StreamError{is_end_of_stream(ec) ? StreamFailure::Closed : StreamFailure::Error, ec});
    }
    co_return **result;
}

asio::awaitable<std::expected<void, StreamError>> write_within(MailStream& stream, ByteView data,
                                                               std::chrono::milliseconds limit,
                                                               std::optional<Deadline> until) {
    while (!data.empty()) {
        // 150 KiB goes out as 64, 64 and 22 KiB, each with its own inactivity limit. A failure can
        // therefore leave earlier pieces already sent.
        ByteView piece = data.first(std::min(data.size(), kWritePiece));
        auto result = co_await stream.watch().run(stream.write_all(piece), earliest(limit, until),
                                                  [&stream] { stream.close(); });
        if (!result) {
            stream.close();
            co_return std::unexpected(StreamError{StreamFailure::Timeout, {}});
        }
        if (!*result) {
            std::error_code ec = result->error();
            stream.close();
            co_return std::unexpected(StreamError{StreamFailure::Error, ec});
        }
        data = data.subspan(piece.size());
    }
    co_return std::expected<void, StreamError>{};
}

asio::awaitable<std::expected<MailStream, ProtocolError>>
tls_handshake_within(asio::ip::tcp::socket socket, std::string host,
                     std::chrono::milliseconds limit, std::string timeout_text) {
    // The socket moves into the handshake; shutting its descriptor down (not
    // closing it, which could hand the number to another socket) is what
    // ends a handshake the peer stopped answering.
    int fd = socket.native_handle();
    auto result =
        co_await with_deadline(tls_connect(std::move(socket), host, tls_client_config()),
                               deadline_after(limit), [fd] { ::shutdown(fd, SHUT_RDWR); });
    if (!result)
        co_return std::unexpected(ProtocolError::timeout(std::move(timeout_text)));
    // Passes on the handshake's own outcome, whether a stream or an error.
    co_return std::move(*result);
}

} // namespace orvan::protocol
