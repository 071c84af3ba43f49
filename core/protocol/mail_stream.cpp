/*
 * Moves bytes between one server connection and its callers, with the same calls for plain TCP and
 * TLS. A read goes through fill(), which touches the network only when the buffer is empty and
 * hands out a view of it; consume() then advances past what was used. Before each network read on
 * an open socket the low-water mark is set from the announced bytes and the measured rate, and
 * afterwards the arrival is counted towards that rate. Writes bypass the buffer.
 */
#include "protocol/mail_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvan::protocol {

namespace {
// Makes an awaited operation yield its error code and byte count as a tuple instead of throwing.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
}

int receive_low_water(std::uint64_t coming, std::uint64_t rate) {
    // Also keeps the unsigned subtraction below from wrapping.
    if (coming <= MailStream::kHeldAboveSocket)
        return 1;
    const std::uint64_t by_rate =
        rate * static_cast<std::uint64_t>(MailStream::kLowWaterWait.count()) / 1000;
    // With 200000 bytes coming at 10000000 a second, the terms are 134464, 200000 and 262144; the
    // least, rounded down, gives 131072. At 1000000 a second the rate allows 20000, which rounds
    // to 16384, too small a batch, so the mark is 1.
    std::uint64_t mark = std::min({coming - MailStream::kHeldAboveSocket, by_rate,
                                   static_cast<std::uint64_t>(MailStream::kLowWaterMost)});
    // In steps of 16 KiB, so that a shrinking rest sets the mark anew only
    // now and then.
    mark &= ~std::uint64_t{16 * 1024 - 1};
    return mark < static_cast<std::uint64_t>(MailStream::kLowWaterLeast) ? 1
                                                                         : static_cast<int>(mark);
}

MailStream::MailStream(Tcp socket)
    : stream_(std::move(socket)),
      buffer_(std::make_unique<std::array<std::uint8_t, kBufferSize>>()) {}

MailStream::MailStream(std::unique_ptr<Tls> tls, std::shared_ptr<asio::ssl::context> config)
    : stream_(std::move(tls)), config_(std::move(config)),
      buffer_(std::make_unique<std::array<std::uint8_t, kBufferSize>>()) {}

MailStream::MailStream(MailStream&&) noexcept = default;
MailStream& MailStream::operator=(MailStream&&) noexcept = default;
MailStream::~MailStream() = default;

MailStream::Tcp& MailStream::tcp() {
    if (auto* t = std::get_if<std::unique_ptr<Tls>>(&stream_))
        return (*t)->next_layer();
    return std::get<Tcp>(stream_);
}

SSL* MailStream::ssl_handle() {
    if (auto* t = std::get_if<std::unique_ptr<Tls>>(&stream_))
        return (*t)->native_handle();
    return nullptr;
}

bool MailStream::is_open() const {
    // A moved-from TLS stream holds a null pointer, hence the test before the socket is asked.
    if (auto* t = std::get_if<std::unique_ptr<Tls>>(&stream_))
        return *t && (*t)->next_layer().is_open();
    return std::get<Tcp>(stream_).is_open();
}

void MailStream::close() {
    std::error_code ignored;
    tcp().shutdown(Tcp::shutdown_both, ignored);
    tcp().close(ignored);
}

MailStream::Tcp MailStream::release_tcp() && {
    begin_ = end_ = 0;
    // The next owner of the socket assumes a mark of 1; a higher one left behind could keep it
    // asleep over a short reply.
    wait_for(0);
    if (auto* t = std::get_if<std::unique_ptr<Tls>>(&stream_))
        return std::move((*t)->next_layer());
    return std::move(std::get<Tcp>(stream_));
}

void MailStream::wait_for(std::uint64_t coming) {
    const int mark = receive_low_water(coming, rate_);
    if (mark == low_water_)
        return;
    // Should the socket refuse, it keeps the mark it had.
    if (::setsockopt(tcp().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0)
        low_water_ = mark;
}

void MailStream::count_arrived(std::size_t n) {
    const auto now = std::chrono::steady_clock::now();
    span_bytes_ += n;
    const auto span = now - span_start_;
    if (span < kRateSpan)
        return;
    // A span holding an idle time between commands gives a low rate: the
    // next long literal waits for batches only once it has come quickly for
    // a span of its own.
    rate_ = static_cast<std::uint64_t>(static_cast<double>(span_bytes_) /
                                       std::chrono::duration<double>(span).count());
    span_start_ = now;
    span_bytes_ = 0;
}

asio::awaitable<std::expected<ByteView, std::error_code>> MailStream::fill() {
    // The announcement is used up even when buffered bytes answer this call, so expect() must be
    // repeated for a later read.
    const std::uint64_t coming = std::exchange(coming_, 0);
    if (begin_ == end_) {
        begin_ = end_ = 0;
        auto buf = asio::buffer(buffer_->data(), buffer_->size());
        std::error_code ec;
        std::size_t n = 0;
        if (is_open())
            wait_for(coming);
        if (auto* t = std::get_if<std::unique_ptr<Tls>>(&stream_)) {
            std::tie(ec, n) = co_await (*t)->async_read_some(buf, nothrow);
        } else {
            std::tie(ec, n) = co_await std::get<Tcp>(stream_).async_read_some(buf, nothrow);
        }
        if (n == 0 && !ec)
            ec = asio::error::eof;
        // Bytes that arrive together with an error are still delivered.
        if (ec && n == 0)
            co_return std::unexpected(ec);
        end_ = n;
        count_arrived(n);
    }
    // The view points into the buffer, so it holds only until a later fill() reads over it.
    co_return ByteView(buffer_->data() + begin_, end_ - begin_);
}

void MailStream::consume(std::size_t n) {
    // Clamped, so begin_ cannot pass end_.
    begin_ += std::min(n, end_ - begin_);
}

asio::awaitable<std::expected<std::size_t, std::error_code>>
MailStream::read_some(std::span<std::uint8_t> out) {
    // Without this, an empty request could wait on the network.
    if (out.empty())
        co_return 0;
    auto got = co_await fill();
    if (!got)
        co_return std::unexpected(got.error());
    std::size_t n = std::min(out.size(), got->size());
    std::memcpy(out.data(), got->data(), n);
    consume(n);
    co_return n;
}

// The bytes are not copied: the caller keeps them alive until this completes. On failure, part of
// them may already have been sent.
asio::awaitable<std::expected<void, std::error_code>> MailStream::write_all(ByteView data) {
    auto buf = asio::buffer(data.data(), data.size());
    std::error_code ec;
    if (auto* t = std::get_if<std::unique_ptr<Tls>>(&stream_)) {
        std::tie(ec, std::ignore) = co_await asio::async_write(**t, buf, nothrow);
    } else {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(std::get<Tcp>(stream_), buf, nothrow);
    }
    if (ec)
        co_return std::unexpected(ec);
    co_return std::expected<void, std::error_code>();
}

} // namespace orvan::protocol
