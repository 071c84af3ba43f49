/*
 * Runs an io_context on one background thread, which accepts connections and serves each in its
 * own coroutine. The handler is called on that thread too, so whatever it captures must outlive
 * the server. Tests read the port, the connection count and the recorded heads from their own
 * thread, which is why the count is atomic and the heads are behind a mutex. Construction binds
 * the port before it returns, so a client may connect at once.
 */
#pragma once

// A scripted HTTP server on 127.0.0.1 (plain or TLS) for the remote-image
// client: each connection's request head is recorded and answered with the
// steps the handler gives (bytes, pauses), then closed.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvan::testing {

// A pause alone, without bytes, only delays the next step or the close.
struct HttpStep {
    std::string bytes;
    std::chrono::milliseconds pause{0}; // before the bytes
};

// A complete answer: status line, the headers given, a Content-Length for
// the body unless `length` says otherwise ("" leaves it out).
inline std::string http_response(int status, const std::vector<std::string>& headers,
                                 const std::string& body,
                                 std::optional<std::string> length = std::nullopt) {
    // The reason is a plain "X". Headers are given without line ends, which are added here.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers)
        out += h + "\r\n";
    // A length that differs from the body is sent as given, which lets a test announce 100 bytes
    // and deliver 10.
    const std::string len = length ? *length : std::to_string(body.size());
    if (!len.empty())
        out += "Content-Length: " + len + "\r\n";
    out += "\r\n";
    return out + body;
}

class HttpTestServer {
public:
    using Handler = std::function<std::vector<HttpStep>(const std::string& request_head)>;

    // Port 0 lets the system pick a free one. The PEM text must hold the private key as well as
    // the certificates, because both are read from it.
    explicit HttpTestServer(Handler handler, std::optional<std::string> tls_chain_pem = {})
        : handler_(std::move(handler)),
          acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        if (tls_chain_pem) {
            tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(*tls_chain_pem));
            tls_->use_private_key(asio::buffer(*tls_chain_pem), asio::ssl::context::pem);
        }
        // The loop is queued before the thread starts; an io_context without work would return
        // from run at once.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping abandons pending pauses, so a step of several seconds does not hold up a test. The
    // join must come before the members go, since the thread uses them.
    ~HttpTestServer() {
        io_.stop();
        thread_.join();
    }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_; }
    // Returns a copy, so the caller can walk it after the lock is gone.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Errors arrive as the first tuple element instead of as exceptions.
    static constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
            if (ec)
                co_return;
            // Counted before the TLS handshake, so a client that rejects the certificate still
            // counts.
            ++connections_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    // The socket is moved into the coroutine and closes when it ends.
    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        if (!tls_) {
            co_await converse(socket);
            co_return;
        }
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
        if (!ec)
            co_await converse(stream);
    }

    template <class Stream> asio::awaitable<void> converse(Stream& stream) {
        // A head beyond 64 KiB ends the read with an error and gets no answer.
        asio::streambuf buffer(65536);
        auto [ec, n] = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", nothrow);
        if (ec)
            co_return;
        // The buffer may hold bytes past the blank line; n ends just after it.
        std::string head(static_cast<const char*>(buffer.data().data()), n);
        {
            // Recorded before the answer goes out, so a client that has its answer finds its
            // request in the list.
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        asio::steady_timer timer(io_);
        // The returned steps live until the loop ends, which keeps their bytes valid while a write
        // is suspended.
        for (const auto& step : handler_(head)) {
            if (step.pause.count() > 0) {
                timer.expires_after(step.pause);
                co_await timer.async_wait(nothrow);
            }
            auto [wec, written] =
                co_await asio::async_write(stream, asio::buffer(step.bytes), nothrow);
            if (wec)
                co_return;
        }
        // Shuts down the TCP layer in both cases, so a TLS client gets no closing message first.
        std::error_code ignored;
        stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }

    Handler handler_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<asio::ssl::context> tls_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

} // namespace orvan::testing
