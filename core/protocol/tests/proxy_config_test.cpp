/*
 * Checks how proxy settings become an endpoint to connect through, or a direct connection. The
 * desktop setting and the environment reach the tested functions as callbacks, so each test
 * supplies its own answers. Resolving gives two layers: the outer one tells whether it succeeded,
 * and the inner optional is empty when the connection is to be direct. Tests therefore check the
 * outer layer before they look at the endpoint. Text from the environment is normalised first and
 * then goes through the same parser as the desktop setting.
 */
#include "protocol/proxy_config.hpp"

#include "tests/support/result_checks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using orvan::testing::error_of;

using namespace orvan::protocol;

namespace {

using Resolved = std::optional<ProxyEndpoint>;

// Gives the same text whichever scheme is asked for. A failed resolve also comes back as nullopt,
// so the expectation inside is what keeps an error from passing for a direct connection.
Resolved sys_proxy(std::optional<std::string> text) {
    auto r =
        resolve_proxy({ProxyMode::System, std::nullopt}, [&](std::string_view) { return text; });
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
}

ProxyEndpoint ep(ProxyKind k, std::string host, std::uint16_t port) {
    return {k, std::move(host), port, std::nullopt, std::nullopt};
}

} // namespace

TEST(ProxySettings, SystemProxyText) {
    using K = ProxyKind;
    struct Case {
        std::optional<std::string> text;
        Resolved want;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", ep(K::Http, "127.0.0.1", 3128)},
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"http=127.0.0.1:81;https=127.0.0.1:82", ep(K::Http, "127.0.0.1", 82)},
        {"https=127.0.0.1:1;socks=127.0.0.1:2", ep(K::Socks5, "127.0.0.1", 2)},
        {"SOCKS5 = 127.0.0.1 ; http=h:3", ep(K::Socks5, "127.0.0.1", 1080)},
        {"ftp=127.0.0.1:21", std::nullopt},
        {"127.0.0.1:1;http=127.0.0.1:2", ep(K::Http, "127.0.0.1", 1)},
        {"http=127.0.0.1:2;127.0.0.1:1", ep(K::Http, "127.0.0.1", 2)},
        {"=x;;http=h", ep(K::Http, "h", 80)},
        {"http=127.0.0.1:70000;http=h:5", ep(K::Http, "h", 5)},
        {"socks5://[::1]:1080", ep(K::Socks5, "::1", 1080)},
        {"socks5://[::1]", ep(K::Socks5, "::1", 1080)},
        {"socks://h:9", ep(K::Socks5, "h", 9)},
        {"socks5://[::1", std::nullopt},
        {"http://proxy:8080", ep(K::Http, "proxy", 8080)},
        {"https://proxy:8443", ep(K::Http, "https://proxy", 8443)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys_proxy(c.text), c.want) << c.text.value_or("<none>");
}

TEST(ProxySettings, SystemLookupOrderIsHttpsHttpSocks) {
    std::vector<std::string> asked;
    auto r = resolve_proxy({ProxyMode::System, std::nullopt},
                           [&](std::string_view s) -> std::optional<std::string> {
                               asked.emplace_back(s);
                               // Only the last scheme gets an answer, so the lookup has to go
                               // through all three. The scheme asked for is "socks5", while the
                               // key in the text is "socks".
                               if (s == "socks5")
                                   return "socks=h:1";
                               return std::nullopt;
                           });
    EXPECT_EQ(asked, (std::vector<std::string>{"https", "http", "socks5"}));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->kind, ProxyKind::Socks5);
}

TEST(ProxySettings, CustomProxy) {
    auto resolve = [](std::optional<CustomProxy> c) {
        // There is no lookup to call here, so Custom mode must settle without the system setting.
        return resolve_proxy({ProxyMode::Custom, std::move(c)}, nullptr);
    };
    // Custom mode without a proxy is an error, not a direct connection.
    EXPECT_EQ(error_of(resolve(std::nullopt)), "自定义代理配置缺失（kind/host/port）");
    EXPECT_EQ(error_of(resolve(CustomProxy{ProxyKind::Http, "  ", 8080, {}, {}})),
              "自定义代理地址为空");
    // Port 0 is refused at this level; parse_host_port itself lets "h:0" through.
    EXPECT_EQ(error_of(resolve(CustomProxy{ProxyKind::Http, "h", 0, {}, {}})),
              "自定义代理端口非法（0）");
    // Surrounding blanks are trimmed from each text field, and a user name of blanks alone counts
    // as none.
    auto r = resolve(CustomProxy{ProxyKind::Socks5, " h ", 1080, "  ", " pw "});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (ProxyEndpoint{ProxyKind::Socks5, "h", 1080, std::nullopt, "pw"}));
    // Basic authentication cannot carry a colon in the user name; SOCKS5 can.
    EXPECT_EQ(resolve(CustomProxy{ProxyKind::Http, "h", 3128, "dom:user", "pw"}).error(),
              "代理(HTTP) 用户名不能含冒号（:）");
    // A colon in the password does no harm: Basic credentials are split at the first colon, so
    // "user:p:w" still reads as "user" and "p:w".
    EXPECT_TRUE(resolve(CustomProxy{ProxyKind::Http, "h", 3128, "user", "p:w"}));
    EXPECT_TRUE(resolve(CustomProxy{ProxyKind::Socks5, "h", 1080, "dom:user", "pw"}));
    // The custom proxy is ignored unless the mode asks for it.
    auto none =
        resolve_proxy({ProxyMode::None, CustomProxy{ProxyKind::Http, "h", 1, {}, {}}}, nullptr);
    // Success with an empty endpoint means a direct connection, so the two layers are checked
    // apart.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(ProxySettings, ParseHostPort) {
    using R = std::optional<std::pair<std::string, std::uint16_t>>;
    struct Case {
        const char* in;
        R want;
    };
    // A port that is no number leaves the whole text as the host, with the fallback port 80. One
    // that is too large fails the parse, except after brackets, where "[::1]:99999" falls back to
    // 80. Without brackets the last colon splits the text, so "::1" becomes host ":" and port 1;
    // an IPv6 address needs its brackets.
    const Case cases[] = {
        {"127.0.0.1:abc", R({"127.0.0.1:abc", 80})},
        {"127.0.0.1:70000", std::nullopt},
        {"127.0.0.1:", R({"127.0.0.1:", 80})},
        {":8080", R({":8080", 80})},
        {" h:0 ", R({"h", 0})},
        {"::1", R({":", 1})},
        {"[::1]:+8080", R({"::1", 8080})},
        {"[::1]:99999", R({"::1", 80})},
        {"[::1]x", R({"::1", 80})},
        {"[::1", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_host_port(c.in, 80), c.want) << c.in;
}

TEST(ProxySettings, Describe) {
    ProxyEndpoint e{ProxyKind::Socks5, "127.0.0.1", 1080, "u", "secret"};
    // Credentials show only as "+auth", so neither the user name nor the password gets into the
    // description.
    EXPECT_EQ(describe_proxy(e), "socks5 127.0.0.1:1080+auth");
    // The password is still set here: the mark depends on the user name alone.
    e.username.reset();
    EXPECT_EQ(describe_proxy(e), "socks5 127.0.0.1:1080");
    EXPECT_EQ(describe_proxy(ep(ProxyKind::Http, "h", 3128)), "http h:3128");
}

TEST(ProxySettings, EnvironmentStandsInForTheDesktopSetting) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> want;
    };
    // Scheme, credentials and trailing slash are dropped, leaving host and port. HTTPS_PROXY goes
    // before http_proxy, and a blank value counts as unset, so the search moves on to ALL_PROXY. A
    // socks5h address gets the "socks=" key that the system text parser knows, while socks4 yields
    // no proxy.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"http_proxy", "http://user:pw@proxy.lan:3128/"}}, "proxy.lan:3128"},
        {{{"HTTPS_PROXY", "proxy:8080"}, {"http_proxy", "other:1"}}, "proxy:8080"},
        {{{"https_proxy", " "}, {"ALL_PROXY", "socks5h://s:1080"}}, "socks=s:1080"},
        {{{"all_proxy", "socks4://s:1080"}}, std::nullopt},
        {{{"http_proxy", "http://[::1]:3128"}}, "[::1]:3128"},
    };
    for (const auto& c : cases) {
        auto got = read_system_proxy_from([&](const char* n) -> std::optional<std::string> {
            // The map is case-sensitive, so the reader has to ask for the upper-case and
            // lower-case spellings separately.
            auto it = c.env.find(n);
            if (it == c.env.end())
                return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(got, c.want);
    }
    // The normalised text resolves to the endpoint the variable named.
    EXPECT_EQ(sys_proxy("socks=s:1080"), ep(ProxyKind::Socks5, "s", 1080));
    EXPECT_EQ(sys_proxy("[::1]:3128"), ep(ProxyKind::Http, "::1", 3128));
}

TEST(ProxySettings, JsonRoundTrip) {
    ProxyConfig c{ProxyMode::Custom, CustomProxy{ProxyKind::Socks5, "h", 1080, "u", std::nullopt}};
    auto j = proxy_config_to_json(c);
    // The exact text can be compared because nlohmann::json keeps object keys sorted by default.
    // An unset password is written as null, not left out.
    EXPECT_EQ(
        j.dump(),
        R"({"custom":{"host":"h","kind":"socks5","password":null,"port":1080,"username":"u"},"mode":"custom"})");
    EXPECT_EQ(proxy_config_from_json(j), c);
    EXPECT_EQ(proxy_config_to_json(ProxyConfig{}).dump(), R"({"custom":null,"mode":"none"})");
    EXPECT_EQ(proxy_config_from_json(nlohmann::json::parse(R"({"mode":"bogus"})")), std::nullopt);
    // A bad port rejects the whole configuration even though System mode would not use the custom
    // proxy. Cut to 16 bits, 70000 would turn into 4464.
    EXPECT_EQ(proxy_config_from_json(nlohmann::json::parse(
                  R"({"mode":"system","custom":{"kind":"http","host":"h","port":70000}})")),
              std::nullopt);
}

TEST(ProxySettings, NoProxyList) {
    struct Case {
        const char* host;
        const char* no_proxy;
        bool direct;
    };
    const Case cases[] = {
        // Loopback is always reached directly.
        {"127.0.0.1", "", true},
        {"127.8.9.10", "", true},
        {"::1", "", true},
        {"[::1]", "", true},
        {"localhost", "", true},
        {"LocalHost.", "", true},
        {"imap.localhost", "", true},
        {"imap.example.com", "", false},
        // Names: the host itself and every host under it.
        {"imap.example.com", "example.com", true},
        {"example.com", ".example.com", true},
        {"imap.EXAMPLE.com", ".example.com.", true},
        {"badexample.com", "example.com", false},
        {"example.com.evil.org", "example.com", false},
        {"imap.example.com", "other.org, example.com", true},
        {"imap.example.com", "other.org example.com", true},
        {"imap.example.com", "imap.example.co", false},
        {"imap.example.com", "*", true},
        {"10.0.0.1", "*", true},
        {"imap.example.com", "other.org,*", true},
        // Addresses: exact, or by prefix length.
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"192.168.1.77", "192.168.1.64/26", true},
        {"192.168.1.128", "192.168.1.64/26", false},
        {"2001:db8::5", "2001:db8::/32", true},
        {"2001:db9::5", "2001:db8::/32", false},
        {"2001:db8::5", "[2001:db8::5]", true},
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.3", "example.com", false},
        {"example.com", "10.0.0.0/8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bypasses_system_proxy(c.host, c.no_proxy), c.direct)
            << c.host << " / " << c.no_proxy;
}

TEST(ProxySettings, ResolveForHostHonoursTheBypassList) {
    // Every scheme gets a proxy, so a direct result below can only come from the bypass rules.
    auto lookup = [](std::string_view) -> std::optional<std::string> {
        return std::string("http://proxy.example.net:3128");
    };
    ProxyConfig system{ProxyMode::System, std::nullopt};
    auto via =
        resolve_proxy_for_host(system, "imap.other.org", lookup, std::string(".example.com"));
    ASSERT_TRUE(via && *via);
    EXPECT_EQ((*via)->port, 3128);
    // The first host matches the list; the other two are loopback and go direct although the list
    // does not name them.
    for (const char* host : {"imap.example.com", "127.0.0.1", "localhost"}) {
        auto direct = resolve_proxy_for_host(system, host, lookup, std::string(".example.com"));
        ASSERT_TRUE(direct) << host;
        EXPECT_FALSE(*direct) << host;
    }
    // The user's own proxy is used for every host, loopback included.
    ProxyConfig custom{ProxyMode::Custom, CustomProxy{ProxyKind::Http, "127.0.0.1", 8080, {}, {}}};
    // Even "*", which sends every host direct in System mode, has no effect on a custom proxy.
    auto own = resolve_proxy_for_host(custom, "127.0.0.1", lookup, std::string("*"));
    ASSERT_TRUE(own && *own);

    // no_proxy is read before NO_PROXY.
    auto read = read_system_no_proxy_from([](const char* name) -> std::optional<std::string> {
        // The two spellings answer differently, so the result tells which one was taken.
        return std::string(name) == "NO_PROXY"   ? "upper"
               : std::string(name) == "no_proxy" ? "lower"
                                                 : "";
    });
    EXPECT_EQ(read, "lower");
}
