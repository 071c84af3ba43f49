// Real tunnels and handshakes against the loopback test servers: tinyproxy,
// microsocks and Dovecot with certificates from the test CA.
#include "common/async_runtime.hpp"
#include "protocol/proxy_tunnel.hpp"
#include "protocol/tls.hpp"
#include "tests/support/test_env.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace orvan;
using namespace orvan::protocol;
using namespace std::chrono_literals;
using asio::awaitable;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

namespace {

// A file that cannot be opened gives an empty string, not an error, so the caller has to check
// what it does with the text.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both fields can be set at once: when a read fails midway, greeting keeps the bytes that came
// before the error.
struct Result {
    std::optional<ProtocolError> error;
    std::string greeting;
};

class LiveServers : public ::testing::Test {
protected:
    // The added anchors live outside the fixture object. GoogleTest runs this after a failed test
    // as well, so the untrusted half of the Dovecot test does not depend on which tests ran before
    // it.
    void TearDown() override { orvan::protocol::testing::clear_extra_trust_anchors(); }

    void trust_test_ca() {
        // A fatal assertion leaves only this helper; the calling test still goes on to its greet
        // call.
        ASSERT_TRUE(
            orvan::protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
    }

    // Opens the path to the target, optionally runs TLS, and reads the
    // server's first line.
    Result greet(std::string host, std::uint16_t port, std::optional<ProxyEndpoint> proxy,
                 bool tls) {
        // The coroutine reaches the arguments by reference through this lambda object, so both
        // must outlive it. They do, because block_on holds greet on the stack until the result is
        // there.
        auto task = [&]() -> awaitable<Result> {
            Result out;
            auto sock = co_await connect_via_proxy(host, port, proxy, 15s);
            if (!sock) {
                out.error = sock.error();
                co_return out;
            }
            // Holds either the TLS stream or the bare socket, so that one read loop serves both
            // cases.
            std::optional<MailStream> stream;
            if (tls) {
                // The name passed is the target's, not the proxy's: inside a tunnel the TLS peer
                // is still the mail server.
                auto s = co_await tls_connect(std::move(*sock), host, tls_client_config());
                if (!s) {
                    out.error = s.error();
                    co_return out;
                }
                stream.emplace(std::move(*s));
            } else {
                stream.emplace(std::move(*sock));
            }
            // A chunk may end in the middle of the line, so reading goes on until the text ends in
            // a newline: "* OK Dove" and then "cot ready" with its line end take two rounds.
            while (!out.greeting.ends_with("\n")) {
                auto chunk = co_await stream->fill();
                if (!chunk) {
                    out.error = ProtocolError::io(chunk.error());
                    break;
                }
                // Copy the bytes out before consume gives them back to the stream.
                out.greeting.append(as_text(*chunk));
                stream->consume(chunk->size());
            }
            co_return out;
        };
        return rt.block_on(task());
    }

    // Without credentials both fields stay unset, which the 407 test relies on.
    ProxyEndpoint http_proxy(bool with_credentials) {
        ProxyEndpoint p{
            ProxyKind::Http, test_env("HTTP_PROXY_HOST"), test_env_port("HTTP_PROXY_PORT"), {}, {}};
        if (with_credentials) {
            p.username = test_env("HTTP_PROXY_USER");
            p.password = test_env("HTTP_PROXY_PASSWORD");
        }
        return p;
    }

    // The password is a parameter so that a test can send a wrong one with the valid user name.
    ProxyEndpoint socks_proxy(std::string password) {
        return {ProxyKind::Socks5, test_env("SOCKS_HOST"), test_env_port("SOCKS_PORT"),
                test_env("SOCKS_USER"), std::move(password)};
    }

    AsyncRuntime rt{2, 1};
};

} // namespace

TEST_F(LiveServers, TlsToDovecotTrustsOnlyTheBuiltInRootsUnlessTheTestCaIsAdded) {
    // This has to run before trust_test_ca, since the same server must fail first and pass
    // afterwards with nothing but the anchor changed.
    auto untrusted = greet(test_env("IMAP_HOST"), test_env_port("IMAPS_PORT"), std::nullopt, true);
    ASSERT_TRUE(untrusted.error);
    EXPECT_EQ(untrusted.error->kind, ProtocolErrorKind::Tls);
    EXPECT_NE(untrusted.error->detail.find("certificate verify failed"), std::string::npos)
        << untrusted.error->detail;

    trust_test_ca();
    auto trusted = greet(test_env("IMAP_HOST"), test_env_port("IMAPS_PORT"), std::nullopt, true);
    ASSERT_FALSE(trusted.error) << trusted.error->text();
    EXPECT_TRUE(trusted.greeting.starts_with("* OK")) << trusted.greeting;
}

TEST_F(LiveServers, HttpProxyTunnelWithCredentialsCarriesTls) {
    trust_test_ca();
    auto r = greet(test_env("IMAP_HOST"), test_env_port("IMAPS_PORT"), http_proxy(true), true);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_TRUE(r.greeting.starts_with("* OK")) << r.greeting;
}

TEST_F(LiveServers, HttpProxyWithoutCredentialsIsRefusedWith407) {
    // TLS is off and no test CA is added because the refusal answers the CONNECT request, before a
    // handshake could begin.
    auto r = greet(test_env("IMAP_HOST"), test_env_port("IMAPS_PORT"), http_proxy(false), false);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ProtocolErrorKind::Protocol);
    EXPECT_TRUE(r.error->detail.starts_with(
        "代理(HTTP) CONNECT 被拒（HTTP 407）：代理要求认证（检查用户名密码）"))
        << r.error->detail;
}

TEST_F(LiveServers, Socks5TunnelWithCredentials) {
    trust_test_ca();
    // The plain port shows the tunnel carrying bytes by itself, so a failure only in the second
    // half points at TLS over it.
    auto plain = greet(test_env("IMAP_HOST"), test_env_port("IMAP_PORT"),
                       socks_proxy(test_env("SOCKS_PASSWORD")), false);
    ASSERT_FALSE(plain.error) << plain.error->text();
    EXPECT_TRUE(plain.greeting.starts_with("* OK")) << plain.greeting;

    auto tls = greet(test_env("IMAP_HOST"), test_env_port("IMAPS_PORT"),
                     socks_proxy(test_env("SOCKS_PASSWORD")), true);
    ASSERT_FALSE(tls.error) << tls.error->text();
    EXPECT_TRUE(tls.greeting.starts_with("* OK")) << tls.greeting;
}

TEST_F(LiveServers, Socks5WithWrongPasswordIsRefused) {
    auto r = greet(test_env("IMAP_HOST"), test_env_port("IMAP_PORT"), socks_proxy("wrong"), false);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ProtocolErrorKind::Protocol);
    // Only the text around the status byte is compared; its value is left open.
    EXPECT_TRUE(r.error->detail.starts_with("代理(SOCKS5) 认证被拒（status=0x")) << r.error->detail;
    EXPECT_TRUE(r.error->detail.ends_with("：用户名或密码错误）")) << r.error->detail;
}
