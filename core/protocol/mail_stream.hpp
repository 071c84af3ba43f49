#pragma once

#include "common/bytes.hpp"
#include "common/deadline_watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <variant>

namespace orvan::protocol {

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
};

} // namespace orvan::protocol
