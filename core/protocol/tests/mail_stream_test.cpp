// Reading a long run of bytes sure to come, as a response's literal is read:
// in batches the socket gathers, and to the last byte.

#include "protocol/mail_stream.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/tls.hpp"
#include "tests/support/result_checks.hpp"
#include "tls_test_support.hpp"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace orvan;
using namespace orvan::protocol;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::tcp;
using orvan::testing::fixture;

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::uint8_t byte_at(std::uint64_t i) {
    return static_cast<std::uint8_t>(i % 251);
}

constexpr std::uint64_t kKiB = 1024;

} // namespace

// The mark never asks for more than can still come on the socket, nor for
// more than the recent rate brings soon: a mark above what comes would leave
// the reader asleep with the last bytes in the socket.
TEST(ReceiveLowWater, OnlyForBatchesSureToComeSoon) {
    constexpr std::uint64_t MBps = 1000 * 1000;
    struct Case {
        const char* name;
        std::uint64_t coming;
        std::uint64_t rate;
        int want;
    };
    const Case cases[] = {
        {"nothing due", 0, 100 * MBps, 1},
        {"no more than the TLS layers may hold", 64 * kKiB, 100 * MBps, 1},
        {"a long literal on loopback", 8 * 1024 * kKiB, 100 * MBps, 256 * 1024},
        {"a long literal on a slow link", 8 * 1024 * kKiB, 1 * MBps, 1},
        {"what 20 ms bring, in steps of 16 KiB", 8 * 1024 * kKiB, 5 * MBps, 96 * 1024},
        {"the end of a literal", 64 * kKiB + 100 * kKiB, 100 * MBps, 96 * 1024},
        {"too little left to wait for", 64 * kKiB + 40 * kKiB, 100 * MBps, 32 * 1024},
        {"less than a batch left", 64 * kKiB + 20 * kKiB, 100 * MBps, 1},
        {"no rate known yet", 8 * 1024 * kKiB, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(receive_low_water(c.coming, c.rate), c.want) << c.name;

    std::mt19937_64 random(7);
    for (int i = 0; i < 10000; ++i) {
        const std::uint64_t coming = random() % (4 * 1024 * kKiB);
        const std::uint64_t rate = random() % (400 * MBps);
        const int mark = receive_low_water(coming, rate);
        if (mark == 1)
            continue;
        EXPECT_LE(static_cast<std::uint64_t>(mark), coming - MailStream::kHeldAboveSocket);
        EXPECT_LE(static_cast<std::uint64_t>(mark), rate / 50);
        EXPECT_GE(mark, MailStream::kLowWaterLeast);
        EXPECT_LE(mark, MailStream::kLowWaterMost);
    }
}

// A server sends 8 MiB quickly in pieces, then, after a pause, the last
// 40 KiB, and keeps the connection open. The reader, told each time how
// much is still due, waits for batches while the bytes come quickly, and
// still wakes for the last ones.
TEST(MailStreamLowWater, ALongLiteralIsReadInBatchesToItsLastByte) {
    ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(fixture("ca_plain.pem")));
    constexpr std::uint64_t kTotal = 8 * 1024 * kKiB + 40 * kKiB;
    constexpr std::uint64_t kPiece = 128 * kKiB;
    constexpr std::uint64_t kTail = 40 * kKiB;
    AsyncRuntime rt(2, 1);
    asio::ssl::context server_config(asio::ssl::context::tls_server);
    const std::string chain = fixture("leaf_local.pem");
    server_config.use_certificate_chain(asio::buffer(chain));
    server_config.use_private_key(asio::buffer(chain), asio::ssl::context::pem);
    tcp::acceptor acceptor(rt.io(), {asio::ip::address_v4::loopback(), 0});

    auto serve = [&]() -> awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(nothrow);
        if (ec)
            co_return;
        asio::ssl::stream<tcp::socket> s(std::move(sock), server_config);
        if (auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow); hec)
            co_return;
        std::vector<std::uint8_t> bytes(kTotal);
        for (std::uint64_t i = 0; i < kTotal; ++i)
            bytes[i] = byte_at(i);
        asio::steady_timer pace(co_await asio::this_coro::executor);
        for (std::uint64_t at = 0; at < kTotal;) {
            const std::uint64_t n =
                at + kTail == kTotal ? kTail : std::min(kPiece, kTotal - kTail - at);
            pace.expires_after(at + kTail == kTotal ? 300ms : 2ms);
            co_await pace.async_wait(nothrow);
            if (auto [wec, sent] =
                    co_await asio::async_write(s, asio::buffer(bytes.data() + at, n), nothrow);
                wec)
                co_return;
            at += n;
        }
        // Open until the reader is done.
        std::uint8_t one = 0;
        co_await s.async_read_some(asio::buffer(&one, 1), nothrow);
    };
    asio::co_spawn(rt.io(), serve(), asio::detached);

    rt.block_on([&]() -> awaitable<void> {
        tcp::socket sock(co_await asio::this_coro::executor);
        auto [ec] = co_await sock.async_connect(acceptor.local_endpoint(), nothrow);
        CO_ASSERT_FALSE(ec);
        auto stream = co_await tls_connect(std::move(sock), "localhost", tls_client_config());
        if (!stream) {
            ADD_FAILURE() << stream.error().detail;
            co_return;
        }
        std::uint64_t read = 0;
        int highest = 1;
        bool same = true;
        while (read < kTotal) {
            stream->expect(kTotal - read - stream->buffered());
            auto got = co_await fill_within(*stream, 10s, std::nullopt);
            if (!got) {
                ADD_FAILURE() << "stopped after " << read << " bytes";
                co_return;
            }
            for (std::size_t k = 0; k < got->size(); ++k)
                same = same && (*got)[k] == byte_at(read + k);
            read += got->size();
            stream->consume(got->size());
            highest = std::max(highest, stream->low_water());
        }
        EXPECT_EQ(read, kTotal);
        EXPECT_TRUE(same);
        EXPECT_GT(highest, 1) << "never waited for a batch";
        stream->close();
    }());
    protocol::testing::clear_extra_trust_anchors();
}
