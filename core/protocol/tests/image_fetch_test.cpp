/*
 * Tests the remote image fetch from its parts up to whole transfers. The first three tests cover
 * the pure decisions: which addresses count as public, how a URL is read, and where a redirect
 * leads. The fixture then runs real fetches on an AsyncRuntime against loopback servers with
 * scripted answers. A test changes one fetch option at a time, such as the resolver, the size
 * limit or the proxy, and compares the exact error text. Where a refusal must come before any
 * contact, the server's connection count is the proof.
 */
#include "protocol/image_fetch.hpp"

#include "common/async_runtime.hpp"
#include "protocol/tests/http_test_server.hpp"
#include "protocol/tests/tls_test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orvan::protocol {
namespace {

using namespace std::chrono_literals;
using orvan::testing::http_response;
using orvan::testing::HttpStep;
using orvan::testing::HttpTestServer;

// The fetch does not decode the image, so any bytes will do as long as they come back unchanged.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-a-png";

// Throws on malformed text, so a typing error in a table stops its test instead of passing as some
// other address.
asio::ip::address addr(const char* text) {
    return asio::ip::make_address(text);
}

TEST(AddressPolicy, OnlyGloballyReachableAddressesPass) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"2606:4700::1111", true},
        {"0.0.0.0", false},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"10.1.2.3", false},
        {"100.64.0.1", false},
        {"169.254.169.254", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"192.0.2.1", false},
        {"198.18.0.1", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"255.255.255.255", false},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},
        {"64:ff9b::7f00:1", false},
        {"64:ff9b::808:808", true},
        {"2002:7f00:1::1", false},
        {"2002:c0a8:101::1", false},
        {"2002:808:808::1", true},
        {"100::1", false},
        {"4000::1", false},
    };
    for (const auto& [text, allowed] : cases)
        EXPECT_EQ(is_public_address(addr(text)), allowed) << text;
}

TEST(ImageUrl, OddFormsAreReadOrRefusedBeforeAnyConnection) {
    // The row's last field says whether the host was a numeric address, which then needs no
    // resolver.
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port = 0;
        std::string host_header;
        std::string path;
        bool literal = false;
    };
    // A port above 65535 falls back to the scheme's default, while the Host header keeps it as
    // written. An empty port leaves no colon there. Numeric hosts are read in the old notations:
    // 2130706433 is 0x7f000001, 0177 is octal for 127, and in 0x7f.1 the last part fills the
    // remaining three bytes. All three are loopback and must be known as such before the policy
    // looks at them. Raw UTF-8 in the path is percent-encoded, and existing escapes are not
    // encoded twice.
    const std::vector<Case> cases = {
        {"http://example.com/a.png", "example.com", 80, "example.com", "/a.png"},
        {"https://Example.COM", "example.com", 443, "example.com", "/"},
        {"http://h:8080/x?y=1#frag", "h", 8080, "h:8080", "/x?y=1"},
        {"http://h?q", "h", 80, "h", "/?q"},
        {"https://h:/p", "h", 443, "h", "/p"},
        {"http://h:99999/p", "h", 80, "h:99999", "/p"},
        {"http://h:0000081/p", "h", 81, "h:0000081", "/p"},
        {"http://user:pw@h/p", "h", 80, "h", "/p"},
        {"http://good.com@evil.com/p", "evil.com", 80, "evil.com", "/p"},
        {"http://[::1]:81/p", "::1", 81, "[::1]:81", "/p", true},
        {"http://[2606:4700::1111]/p", "2606:4700::1111", 80, "[2606:4700::1111]", "/p", true},
        {"http://2130706433/", "127.0.0.1", 80, "127.0.0.1", "/", true},
        {"http://0177.0.0.1/", "127.0.0.1", 80, "127.0.0.1", "/", true},
        {"http://0x7f.1/", "127.0.0.1", 80, "127.0.0.1", "/", true},
        {"http://h/%E5%9B%BE.png", "h", 80, "h", "/%E5%9B%BE.png"},
        {"http://h/图.png", "h", 80, "h", "/%E5%9B%BE.png"},
    };
    for (const auto& c : cases) {
        auto target = parse_image_url(c.url);
        ASSERT_TRUE(target) << c.url << ": " << target.error().text();
        EXPECT_EQ(target->host, c.host) << c.url;
        EXPECT_EQ(target->port, c.port) << c.url;
        // The host and the Host header differ for IPv6, where just the header has brackets, and
        // for any port that is written out.
        EXPECT_EQ(target->host_header, c.host_header) << c.url;
        EXPECT_EQ(target->path, c.path) << c.url;
        EXPECT_EQ(target->literal.has_value(), c.literal) << c.url;
    }
    // A blank or a line end would break the request line, and CR LF could begin a header of its
    // own. The URL with a NUL is built with its length of 12, because the plain constructor would
    // stop at the NUL and leave a valid URL. A host outside ASCII is refused here since no
    // converter is passed.
    const std::vector<std::string> refused = {
        "HTTP://h/",
        "ftp://h/",
        "http://h/a b",
        "http://h/a\r\nX-Injected: 1",
        "http://h/a\tb",
        std::string("http://h/a\0b", 12),
        "http://",
        "http:///p",
        "http://h:8o/",
        "http://[::1/",
        "http://[fe80::1%25eth0]/",
        "http://[::1]x/",
        "http://h\\@evil.com/",
        "http://1.2.3.4.5/",
        "http://999.1.1.1/",
        "http://例子.测试/",
        "http://h/" + std::string(10000, 'a'),
    };
    for (const auto& url : refused)
        EXPECT_FALSE(parse_image_url(url)) << url;
    // With a converter, the same host is accepted, and the converted name is what goes into the
    // request.
    auto idna = parse_image_url("http://例子.测试/", [](std::string_view) {
        return std::optional<std::string>("xn--fsqu00a.xn--0zwm56d");
    });
    ASSERT_TRUE(idna);
    EXPECT_EQ(idna->host_header, "xn--fsqu00a.xn--0zwm56d");
}

TEST(ImageUrl, RedirectTargetsResolveAgainstTheAnsweringAddress) {
    // The starting address has a port, a nested path and a query, so each kind of location shows
    // what it keeps and what it replaces.
    auto current = parse_image_url("https://cdn.example.com:8443/img/a/pic.png?s=1");
    ASSERT_TRUE(current);
    // Two slashes take over just the scheme, one slash keeps the origin with its port, and a bare
    // name replaces the last path segment and drops the old query. A lone query keeps the path.
    // Dot segments are joined on but not folded.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://other.example/x.png", "http://other.example/x.png"},
        {"//other.example/x.png", "https://other.example/x.png"},
        {"/root.png", "https://cdn.example.com:8443/root.png"},
        {"b.png", "https://cdn.example.com:8443/img/a/b.png"},
        {"?s=2", "https://cdn.example.com:8443/img/a/pic.png?s=2"},
        {"../up.png", "https://cdn.example.com:8443/img/a/../up.png"},
    };
    for (const auto& [location, expected] : cases) {
        auto next = redirect_target(*current, location);
        ASSERT_TRUE(next) << location;
        EXPECT_EQ(*next, expected);
    }
    // An empty location is refused as well; it does not mean the current address again.
    for (const char* refused :
         {"file:///etc/passwd", "javascript:alert(1)", "data:image/png,x", ""})
        EXPECT_FALSE(redirect_target(*current, refused)) << refused;
}

// Fetches against loopback servers: the policy lets 127.0.0.1 through, as
// it would a public address.
class ImageFetchTest : public ::testing::Test {
protected:
    // Blocks the test thread until the fetch is over. The server must therefore run on a thread of
    // its own, as it does.
    std::expected<FetchedImage, ProtocolError> fetch(const std::string& url,
                                                     ImageFetchOptions options) {
        return runtime.block_on(fetch_remote_image_bytes(url, std::move(options)));
    }
    std::expected<FetchedImage, ProtocolError> fetch(const std::string& url) {
        return fetch(url, loopback_allowed());
    }
    // Exactly one address is let through, so even the IPv6 loopback stays refused under these
    // options. Tests of the built-in policy must not start from them.
    static ImageFetchOptions loopback_allowed() {
        ImageFetchOptions options;
        // This replaces the policy for each hop of a fetch, redirects included.
        options.allow = [](const asio::ip::address& a) { return a == addr("127.0.0.1"); };
        options.hop_timeout = 2s;
        options.setup_timeout = 5s;
        return options;
    }
    // A server answering by path.
    static HttpTestServer::Handler by_path(std::map<std::string, std::vector<HttpStep>> answers) {
        return [answers = std::move(answers)](const std::string& head) -> std::vector<HttpStep> {
            // The path lies between the first two spaces of the request line and includes the
            // query, so the keys of the map need their query too.
            const auto start = head.find(' ') + 1;
            const std::string path = head.substr(start, head.find(' ', start) - start);
            auto it = answers.find(path);
            // An unlisted path gives a 404, so a wrong redirect target shows up as an error text
            // and not as a hang.
            if (it == answers.end())
                return {{http_response(404, {}, "")}};
            return it->second;
        };
    }
    // An explicit length overrides the real one, and an empty string leaves the header out.
    static std::vector<HttpStep> image(const std::string& body = kPng,
                                       std::optional<std::string> length = std::nullopt) {
        return {{http_response(200, {"Content-Type: image/png"}, body, std::move(length))}};
    }
    static std::vector<HttpStep> redirect(int status, const std::string& location) {
        return {{http_response(status, {"Location: " + location}, "")}};
    }
    // Success has a text as well, so a fetch that should have failed shows up as a plain mismatch.
    static std::string text(const std::expected<FetchedImage, ProtocolError>& r) {
        return r ? std::string("<ok>") : r.error().text();
    }

    AsyncRuntime runtime{2, 1};
};

TEST_F(ImageFetchTest, FetchesTheImageAndSendsAPlainRequest) {
    HttpTestServer server(by_path({{"/a.png?x=1", image()}}));
    const auto base = "http://127.0.0.1:" + std::to_string(server.port());
    auto got = fetch(base + "/a.png?x=1#frag");
    ASSERT_TRUE(got) << text(got);
    EXPECT_EQ(as_text(got->body), kPng);
    EXPECT_EQ(got->content_type, "image/png");
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole head is compared, header order included. The query is sent and the fragment is
    // not, and the port appears in the Host header because it was written in the URL.
    EXPECT_EQ(server.requests()[0],
              "GET /a.png?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nUser-Agent: " + std::string(kRemoteImageUserAgent) +
                  "\r\nAccept: image/*,*/*;q=0.8\r\nConnection: close\r\n\r\n");
}

TEST_F(ImageFetchTest, AnswersAndTheirOutcomes) {
    const std::size_t limit = 4096;
    // Padded to exactly 4096 bytes: 21 from the image and 4075 of filler. One byte more must fail.
    const std::string at_limit = kPng + std::string(limit - kPng.size(), 'x');
    // Chunks of 4 and 3 bytes with an extension and a trailer, which join to "GIF89a-".
    const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"
                                "4\r\nGIF8\r\n3;ext=1\r\n9a-\r\n0\r\nTrailer: x\r\n\r\n";
    // The flag decides how the expected text is read: as the body on success, as the error
    // otherwise.
    struct Case {
        std::string name;
        std::vector<HttpStep> answer;
        std::string expected_body; // or the error text
        bool ok = true;
    };
    // A declared size is refused with both numbers, 4097 and 4096; without one, just the limit can
    // be named. A body shorter than its length is accepted, and surplus bytes are dropped.
    // Statuses 204 and 206 are refused although they report success. The trickling head has gaps
    // of 300 ms, each under the 500 ms limit, but 900 ms in all, so the time limit covers the hop
    // as a whole and not each read.
    const std::vector<Case> cases = {
        {"exact limit", image(at_limit), at_limit},
        {"declared one over the limit", image(at_limit + "y"),
         "协议响应异常: 图片超过限额（4097 > 4096 字节）", false},
        {"no length, past the limit", image(at_limit + "y", ""),
         "协议响应异常: 图片超过限额（> 4096 字节）", false},
        {"chunked", {{chunked}}, "GIF89a-"},
        {"chunk past the limit",
         {{"HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nTransfer-Encoding: chunked\r\n\r\n"
           "FFFFFFFF\r\n"}},
         "协议响应异常: 图片超过限额（> 4096 字节）",
         false},
        {"short body taken as it came", image(kPng.substr(0, 10), "100"), kPng.substr(0, 10)},
        {"bytes past the length dropped", image(kPng + "tail", std::to_string(kPng.size())), kPng},
        {"empty", image(""), ""},
        {"not an image",
         {{http_response(200, {"Content-Type: text/html"}, "<script>")}},
         "协议响应异常: 远程内容不是图片（Content-Type: text/html）",
         false},
        {"no type",
         {{http_response(200, {}, kPng)}},
         "协议响应异常: 远程内容不是图片（Content-Type: 无）",
         false},
        {"204",
         {{http_response(204, {"Content-Type: image/png"}, "")}},
         "协议响应异常: HTTP 204: 图片拉取被拒",
         false},
        {"206",
         {{http_response(206, {"Content-Type: image/png"}, kPng)}},
         "协议响应异常: HTTP 206: 图片拉取被拒",
         false},
        {"404", {{http_response(404, {}, "")}}, "协议响应异常: HTTP 404: 图片拉取被拒", false},
        {"301 without Location",
         {{http_response(301, {}, "")}},
         "协议响应异常: HTTP 301 缺 Location",
         false},
        {"bad status line",
         {{"HTTP/1.1 abc\r\n\r\n"}},
         "协议响应异常: HTTP 状态行异常: HTTP/1.1 abc",
         false},
        {"huge head",
         {{"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a')}},
         "协议响应异常: HTTP 响应头过大",
         false},
        {"closed before the head",
         {{"HTTP/1.1 200 OK\r\n"}},
         "协议响应异常: 连接提前关闭（无响应头）",
         false},
        {"slow body cut",
         {{"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 20\r\n\r\nabc"},
          {"rest", 5s}},
         "协议响应异常: 图片拉取超时（0.5s）",
         false},
        {"trickling head cut",
         {{"HTTP/1.1 2"}, {"0", 300ms}, {"0", 300ms}, {" OK\r\n\r\n", 300ms}},
         "协议响应异常: 图片拉取超时（0.5s）",
         false},
    };
    for (const auto& c : cases) {
        // The handler holds the row by reference, which works because the server ends with each
        // round. Its destructor also drops the 5 s pause of the slow answer.
        HttpTestServer server([&c](const std::string&) { return c.answer; });
        auto options = loopback_allowed();
        options.max_bytes = limit;
        options.hop_timeout = 500ms;
        auto got = fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/i", options);
        if (c.ok) {
            ASSERT_TRUE(got) << c.name << ": " << text(got);
            EXPECT_EQ(as_text(got->body), c.expected_body) << c.name;
        } else {
            // A fetch that succeeds by mistake fails here too, since its text is then "<ok>".
            EXPECT_EQ(text(got), c.expected_body) << c.name;
        }
    }
}

TEST_F(ImageFetchTest, FollowsThreeRedirectsAndRefusesAFourth) {
    // The locations mix absolute paths and relative names: "r3" from /r2 gives /r3, and "pic.png"
    // from /img/r4 gives /img/pic.png. Four redirect statuses are covered along the way.
    HttpTestServer chain(by_path({
        {"/r1", redirect(301, "/r2")},
        {"/r2", redirect(302, "r3")},
        {"/r3", redirect(303, "/img/r4")},
        {"/img/r4", redirect(308, "pic.png")},
        {"/img/pic.png", image()},
    }));
    const auto chain_base = "http://127.0.0.1:" + std::to_string(chain.port());
    // Starting at /r2 takes three redirects, the most that is allowed. Starting at /r1 adds a
    // fourth to the same chain.
    auto ok = fetch(chain_base + "/r2");
    ASSERT_TRUE(ok) << text(ok);
    EXPECT_EQ(as_text(ok->body), kPng);
    EXPECT_EQ(text(fetch(chain_base + "/r1")), "协议响应异常: 重定向超过 3 跳");
}

TEST_F(ImageFetchTest, RefusesNonPublicAddressesBeforeConnecting) {
    HttpTestServer server(by_path({{"/i", image()}}));
    const auto port = std::to_string(server.port());
    // Names answered by a resolver of our own: nothing but loopback is ever
    // contacted, whatever the outcome.
    const std::map<std::string, std::vector<std::string>> names = {
        {"loopback.test", {"127.0.0.1"}},        {"private.test", {"10.0.0.7"}},
        {"linklocal.test", {"169.254.169.254"}}, {"mapped.test", {"::ffff:192.168.1.1"}},
        {"v6local.test", {"fe80::1"}},           {"mixed.test", {"10.0.0.7", "127.0.0.1"}},
    };
    // Built from scratch and without an allow function, so the built-in policy decides.
    ImageFetchOptions options;
    options.hop_timeout = 2s;
    options.setup_timeout = 2s;
    // The map is captured by value, and a coroutine lambda reads its captures from the closure
    // object, so the options must live for as long as the resolver runs.
    options.resolve = [names](std::string host, std::uint16_t p) -> asio::awaitable<ResolveResult> {
        ResolvedEndpoints out;
        // An unlisted name throws, so no test can slip through to a real lookup.
        for (const auto& a : names.at(host))
            out.emplace_back(addr(a.c_str()), p);
        co_return out;
    };
    // Rows that lead to loopback carry the live port, so a connection made in spite of the policy
    // would be counted. The error shows the address as parsed: 2130706433 appears in dotted form.
    // For the name with two addresses, the first refused one is reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:" + port + "/i", "127.0.0.1"},
        {"http://2130706433:" + port + "/i", "127.0.0.1"},
        {"http://0177.0.0.1:" + port + "/i", "127.0.0.1"},
        {"http://[::1]:" + port + "/i", "::1"},
        {"http://[::ffff:127.0.0.1]:" + port + "/i", "::ffff:127.0.0.1"},
        {"http://0.0.0.0:" + port + "/i", "0.0.0.0"},
        {"http://loopback.test:" + port + "/i", "127.0.0.1"},
        {"http://private.test/i", "10.0.0.7"},
        {"http://linklocal.test/i", "169.254.169.254"},
        {"http://mapped.test/i", "::ffff:192.168.1.1"},
        {"http://v6local.test/i", "fe80::1"},
        {"http://mixed.test:" + port + "/i", "10.0.0.7"},
    };
    for (const auto& [url, address] : cases)
        EXPECT_EQ(text(fetch(url, options)),
                  "协议响应异常: 图片地址指向本机、内网或保留地址，已拒绝（" + address + "）")
            << url;
    // Checked after the whole table, so it covers every row.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ImageFetchTest, EveryRedirectHopIsCheckedAgain) {
    HttpTestServer server(by_path({
        {"/to-private", redirect(302, "http://10.1.2.3/x.png")},
        {"/to-name", redirect(302, "http://internal.test/x.png")},
        {"/to-v6", redirect(302, "http://[::1]/x.png")},
        {"/to-file", redirect(302, "file:///etc/passwd")},
    }));
    auto options = loopback_allowed();
    // The first hop uses a numeric address and needs no lookup. This answer therefore affects just
    // the redirect to a name.
    options.resolve = [](std::string, std::uint16_t p) -> asio::awaitable<ResolveResult> {
        co_return ResolvedEndpoints{{addr("192.168.0.5"), p}};
    };
    const auto base = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(text(fetch(base + "/to-private", options)),
              "协议响应异常: 图片地址指向本机、内网或保留地址，已拒绝（10.1.2.3）");
    EXPECT_EQ(text(fetch(base + "/to-name", options)),
              "协议响应异常: 图片地址指向本机、内网或保留地址，已拒绝（192.168.0.5）");
    // The IPv6 loopback fails because these options let one IPv4 address through and nothing else.
    EXPECT_EQ(text(fetch(base + "/to-v6", options)),
              "协议响应异常: 图片地址指向本机、内网或保留地址，已拒绝（::1）");
    // Refused for its scheme while the redirect is resolved, before there is any address to check.
    EXPECT_EQ(text(fetch(base + "/to-file", options)),
              "协议响应异常: 重定向到不支持的地址: file:///etc/passwd");
    // One connection for each of the four fetches, which is the first hop. None of the redirect
    // targets led back to this server.
    EXPECT_EQ(server.connections(), 4);
}

TEST_F(ImageFetchTest, HttpsChecksTheCertificateOfTheNamedHost) {
    // The CA has no issuer above it, and the leaf signed by it names a single host in its DNS
    // entry.
    const auto ca =
        orvan::testing::issue(orvan::testing::ec_key(), "Image Test CA", "", nullptr, true);
    const auto leaf = orvan::testing::issue(orvan::testing::ec_key(), "images.test",
                                            "DNS:images.test", &ca, false);
    // Must come before the first fetch, as no system store knows this CA.
    ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(ca.cert_pem()));
    HttpTestServer server(by_path({{"/i.png", image()}}), leaf.chain_pem());
    auto options = loopback_allowed();
    // Both names lead to the same server, so the name is the only difference between the fetch
    // that works and the one that fails.
    options.resolve = [](std::string, std::uint16_t p) -> asio::awaitable<ResolveResult> {
        co_return ResolvedEndpoints{{addr("127.0.0.1"), p}};
    };
    const auto port = std::to_string(server.port());
    auto ok = fetch("https://images.test:" + port + "/i.png", options);
    ASSERT_TRUE(ok) << text(ok);
    EXPECT_EQ(as_text(ok->body), kPng);
    // The chain is as trusted as before; the certificate just does not cover this host.
    auto wrong = fetch("https://other.test:" + port + "/i.png", options);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ProtocolErrorKind::Tls);
    // The added CA is not tied to one fetch, so it is removed for the tests that follow.
    protocol::testing::clear_extra_trust_anchors();
}

TEST_F(ImageFetchTest, NeverGoesDirectWhenAProxyIsSet) {
    HttpTestServer server(by_path({{"/i", image()}}));
    // A proxy nobody listens on: the fetch fails rather than going around it.
    asio::io_context io;
    // Binding to port 0 and closing again gives a port that was free a moment ago, so a connection
    // to it should be refused.
    asio::ip::tcp::acceptor closed(io, {addr("127.0.0.1"), 0});
    // Read before the close, since a closed acceptor has no local endpoint.
    const auto dead_port = closed.local_endpoint().port();
    closed.close();
    auto options = loopback_allowed();
    options.proxy = ProxyEndpoint{ProxyKind::Socks5, "127.0.0.1", dead_port, {}, {}};
    EXPECT_FALSE(fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/i", options));
    // The target itself was up and allowed by the policy. A count of zero thus shows that no
    // direct attempt was made.
    EXPECT_EQ(server.connections(), 0);
}

} // namespace
} // namespace orvan::protocol
