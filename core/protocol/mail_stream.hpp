#pragma once

#include "common/bytes.hpp"
#include "common/deadline_watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <variant>

namespace orvan::protocol {

// The receive low-water mark for a read from the network that waits while
// `coming` bytes are sure to follow (the rest of a literal the server
// announced) and bytes have lately come at `rate` a second: how many must be
// there before the socket wakes the reader. 1, waking for any byte, unless a
// batch worth the wait is due: at most what can still come on the socket
// (the TLS layers may hold up to kHeldAboveSocket of it already), what the
// recent rate brings within kLowWaterWait, and kLowWaterMost.
int receive_low_water(std::uint64_t coming, std::uint64_t rate);

// The byte stream of one server connection: plain TCP, or TLS over TCP. All
// reads go through one 64 KiB buffer (a fetch of many messages then takes a
// read per TLS record, not several); writes go straight to the stream.
// Errors come back as values. One task uses a stream at a time.
class MailStream {
public:
    using Tcp = asio::ip::tcp::socket;
    using Tls = asio::ssl::stream<Tcp>;
    static constexpr std::size_t kBufferSize = 64 * 1024;

    explicit MailStream(Tcp socket);
    // The TLS configuration is kept alive as long as the stream.
    MailStream(std::unique_ptr<Tls> tls, std::shared_ptr<asio::ssl::context> config);
    MailStream(MailStream&&) noexcept;
    MailStream& operator=(MailStream&&) noexcept;
    ~MailStream();

    bool is_tls() const { return std::holds_alternative<std::unique_ptr<Tls>>(stream_); }
    bool is_open() const;

    // Reads what is available (buffered bytes first), at most out.size().
    // End of stream is asio::error::eof.
    asio::awaitable<std::expected<std::size_t, std::error_code>>
    read_some(std::span<std::uint8_t> out);

    // The buffered bytes, reading from the stream first when none are left.
    // End of stream is asio::error::eof; consume() what was used.
    asio::awaitable<std::expected<ByteView, std::error_code>> fill();
    void consume(std::size_t n);
    std::size_t buffered() const { return end_ - begin_; }

    // Bytes that are sure to come after those buffered, for the next read
    // from the network only. A server sends a long literal in pieces of a
    // few kilobytes, and a reader woken for each piece takes a sleep, a
    // wake-up and a partial read per piece, which cost more than the bytes:
    // while many are due at a high rate the socket wakes it once a batch of
    // them is there (receive_low_water).
    void expect(std::uint64_t coming) { coming_ = coming; }
    // The socket's low-water mark as last set.
    int low_water() const { return low_water_; }

    static constexpr std::uint64_t kHeldAboveSocket = 64 * 1024;
    static constexpr int kLowWaterLeast = 32 * 1024;
    static constexpr int kLowWaterMost = 256 * 1024;
    static constexpr std::chrono::milliseconds kLowWaterWait{20};
    // How long bytes are counted for the recent rate.
    static constexpr std::chrono::milliseconds kRateSpan{50};

    asio::awaitable<std::expected<void, std::error_code>> write_all(ByteView data);

    // Closes the socket, which ends any operation waiting on it (time-outs).
    void close();

    Tcp& tcp();
    SSL* ssl_handle();

    // The time limit of the stream's reads and writes (stream_io).
    DeadlineWatch& watch() { return watch_; }

    // The plain socket for a STARTTLS upgrade. Bytes already buffered are
    // dropped: whatever the server sent in clear after its answer must never
    // be read as part of the protected conversation.
    Tcp release_tcp() &&;

private:
    std::variant<Tcp, std::unique_ptr<Tls>> stream_;
    std::shared_ptr<asio::ssl::context> config_;
    std::unique_ptr<std::array<std::uint8_t, kBufferSize>> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    DeadlineWatch watch_;

    // Sets the socket's low-water mark for a read that waits for `coming`.
    void wait_for(std::uint64_t coming);
    void count_arrived(std::size_t n);

    std::uint64_t coming_ = 0;
    int low_water_ = 1;
    // The bytes read from the network since `span_start_`, and the rate of
    // the span before, in bytes a second.
    std::chrono::steady_clock::time_point span_start_{};
    std::uint64_t span_bytes_ = 0;
    std::uint64_t rate_ = 0;
};

} // namespace orvan::protocol
