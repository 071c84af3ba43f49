#include "common/async_runtime.hpp"
#include "protocol/http.hpp"
#include "protocol/tls.hpp"
#include "protocol/trust_anchors.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

using namespace orvan;
using namespace orvan::protocol;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string fixture(const char* name) {
    std::ifstream in(std::string(ORVAN_SOURCE_DIR) + "/core/protocol/tests/data/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A one-connection TLS server on a free loopback port presenting `cert_pem`
// (certificate and key). It sends "hello" and closes its side cleanly.
class TlsServer {
public:
    TlsServer(asio::io_context& io, const std::string& cert_pem)
        : ctx_(asio::ssl::context::tls_server),
          acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        ctx_.use_certificate_chain(asio::buffer(cert_pem));
        ctx_.use_private_key(asio::buffer(cert_pem), asio::ssl::context::pem);
        asio::co_spawn(io, serve(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    awaitable<void> serve() {
        auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
        if (ec)
            co_return;
        asio::ssl::stream<tcp::socket> s(std::move(sock), ctx_);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow);
        if (hec)
            co_return;
        co_await asio::async_write(s, asio::buffer(std::string_view("hello")), nothrow);
        co_await s.async_shutdown(nothrow);
    }
    asio::ssl::context ctx_;
    tcp::acceptor acceptor_;
};

struct Outcome {
    std::optional<ProtocolError> error;
    std::string received;
    bool ended = false;
};

Outcome handshake(AsyncRuntime& rt, const std::string& cert_pem, const std::string& host) {
    TlsServer server(rt.io(), cert_pem);
    auto task = [&]() -> awaitable<Outcome> {
        Outcome out;
        tcp::socket sock(co_await asio::this_coro::executor);
        auto [ec] =
            co_await sock.async_connect({asio::ip::address_v4::loopback(), server.port()}, nothrow);
        if (ec) {
            out.error = ProtocolError::io(ec);
            co_return out;
        }
        auto stream = co_await tls_connect(std::move(sock), host, tls_client_config());
        if (!stream) {
            out.error = stream.error();
            co_return out;
        }
        std::array<std::uint8_t, 3> buf{};
        for (;;) {
            auto n = co_await http_read_chunk(*stream, buf);
            if (!n) {
                out.error = ProtocolError::io(n.error());
                break;
            }
            if (*n == 0) {
                out.ended = true;
                break;
            }
            out.received.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return out;
    };
    return rt.block_on(task());
}

class Tls : public ::testing::Test {
protected:
    void TearDown() override { orvan::protocol::testing::clear_extra_trust_anchors(); }
    AsyncRuntime rt{2, 1};
};

} // namespace

TEST_F(Tls, UntrustedRootFailsTheHandshake) {
    auto r = handshake(rt, fixture("leaf_local.pem"), "localhost");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ProtocolErrorKind::Tls);
    EXPECT_NE(r.error->detail.find("certificate verify failed"), std::string::npos)
        << r.error->detail;
    EXPECT_EQ(r.error->text().rfind("tls: ", 0), 0u);
}

TEST_F(Tls, TestRootThroughTheSeamChecksNamesAndAddresses) {
    ASSERT_TRUE(orvan::protocol::testing::add_trust_anchor_pem(fixture("ca_plain.pem")));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto ok = handshake(rt, fixture("leaf_local.pem"), host);
        EXPECT_FALSE(ok.error) << host << ": " << ok.error->detail;
        EXPECT_EQ(ok.received, "hello") << host;
        EXPECT_TRUE(ok.ended) << host;
    }
    // An address with a zone is not one the certificate can be checked
    // against; it must not slip through unchecked.
    for (const char* host : {"other.test", "127.0.0.2", "fe80::1%1", "::1%lo"}) {
        auto wrong = handshake(rt, fixture("leaf_local.pem"), host);
        ASSERT_TRUE(wrong.error) << host;
        EXPECT_EQ(wrong.error->kind, ProtocolErrorKind::Tls);
    }
}

// The name constraints of a root limit what it may vouch for.
TEST_F(Tls, NameConstraintsOfARootAreEnforced) {
    ASSERT_TRUE(orvan::protocol::testing::add_trust_anchor_pem(fixture("ca_constrained.pem")));
    auto inside = handshake(rt, fixture("leaf_allowed.pem"), "ok.allowed.test");
    EXPECT_FALSE(inside.error) << inside.error->detail;
    auto outside = handshake(rt, fixture("leaf_outside.pem"), "evil.test");
    ASSERT_TRUE(outside.error);
    EXPECT_EQ(outside.error->kind, ProtocolErrorKind::Tls);
    EXPECT_NE(outside.error->detail.find("subtree"), std::string::npos) << outside.error->detail;
}

TEST_F(Tls, ServerNames) {
    struct Case {
        const char* host;
        bool valid;
    };
    const Case cases[] = {
        {"imap.example.com", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"[::1]", false},
        {"fe80::1%1", false},
        {"", false},
        {"bad host", false},
        {" mail.x", false},
        {"a..b", false},
        {"-a.b", false},
        {"mail.example.com.", true},
        {"例子.测试", false},
    };
    for (const auto& c : cases) {
        auto r = tls_server_name(c.host);
        EXPECT_EQ(r.has_value(), c.valid) << c.host;
        if (!r) {
            EXPECT_EQ(r.error(), ProtocolError::tls("SNI 主机名非法"));
        }
    }
    // The check comes before anything is sent.
    auto r = rt.block_on([&]() -> awaitable<std::optional<ProtocolError>> {
        tcp::socket sock(co_await asio::this_coro::executor);
        auto s = co_await tls_connect(std::move(sock), "[::1]", tls_client_config());
        co_return s ? std::nullopt : std::optional(s.error());
    }());
    EXPECT_EQ(r, ProtocolError::tls("SNI 主机名非法"));
}

TEST(TrustAnchors, BuiltInRootsAreCaCertificates) {
    auto anchors = builtin_trust_anchors();
    EXPECT_GE(anchors.size(), 100u);
    for (const auto& a : anchors) {
        const unsigned char* p = a.der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(a.der.size()));
        ASSERT_NE(cert, nullptr) << a.name;
        EXPECT_EQ(X509_check_ca(cert), 1) << a.name;
        EXPECT_NE(X509_get_subject_name(cert), nullptr);
        X509_free(cert);
    }
}
