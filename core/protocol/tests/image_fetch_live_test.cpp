/*
 * Fetches one image through a real HTTP proxy and then a real SOCKS5 proxy, both taken from the
 * test environment. The image server runs inside the test on loopback, and the resolver and the
 * address policy are replaced so that a made-up host name leads to it. Each proxy connects to that
 * loopback address itself, so it has to share it with the test.
 */
#include "protocol/image_fetch.hpp"

#include "common/async_runtime.hpp"
#include "protocol/tests/http_test_server.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

namespace orvan::protocol {
namespace {

using namespace std::chrono_literals;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// Through the test proxies to a loopback image server: the proxy is handed
// the checked address, never the name.
TEST(ImageFetchLive, ThroughBothProxies) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "through-a-proxy";
    orvan::testing::HttpTestServer server([&](const std::string&) {
        return std::vector<orvan::testing::HttpStep>{
            {orvan::testing::http_response(200, {"Content-Type: image/png"}, png)}};
    });
    const std::vector<ProxyEndpoint> proxies = {
        {ProxyKind::Http, test_env("HTTP_PROXY_HOST"), test_env_port("HTTP_PROXY_PORT"),
         test_env("HTTP_PROXY_USER"), test_env("HTTP_PROXY_PASSWORD")},
        {ProxyKind::Socks5, test_env("SOCKS_HOST"), test_env_port("SOCKS_PORT"),
         test_env("SOCKS_USER"), test_env("SOCKS_PASSWORD")},
    };
    AsyncRuntime runtime(2, 1);
    for (const auto& proxy : proxies) {
        ImageFetchOptions options;
        options.proxy = proxy;
        options.allow = [](const asio::ip::address& a) { return a.is_loopback(); };
        // The name is resolved here and not by the proxy. It survives in the Host header, which is
        // checked at the end.
        options.resolve = [](std::string, std::uint16_t p) -> asio::awaitable<ResolveResult> {
            co_return ResolvedEndpoints{{asio::ip::make_address("127.0.0.1"), p}};
        };
        options.hop_timeout = 10s;
        options.setup_timeout = 10s;
        auto got = runtime.block_on(fetch_remote_image_bytes(
            "http://images.test:" + std::to_string(server.port()) + "/p.png", options));
        ASSERT_TRUE(got) << describe_proxy(proxy) << ": " << got.error().text();
        EXPECT_EQ(as_text(got->body), png);
    }
    // One request for each proxy, so each of the two fetches reached the server exactly once.
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& request : server.requests())
        EXPECT_TRUE(request.find("Host: images.test:") != std::string::npos) << request;
}

} // namespace
} // namespace orvan::protocol
