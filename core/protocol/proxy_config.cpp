/*
 * Turns a stored or system proxy setting into the endpoint a connection should use, and converts
 * the stored setting to and from JSON. Environment values go through read_system_proxy_from and
 * normalise_proxy_env to become short proxy text, a form resolve_proxy accepts from its lookup
 * callback and takes apart with parse_host_port. resolve_proxy_for_host puts the bypass test in
 * front, so a bypassed host triggers no lookup. A successful result without an endpoint means a
 * direct connection; an error text arises only from custom settings. Nothing is kept between
 * calls.
 */
#include "protocol/proxy_config.hpp"

#include "common/text.hpp"

#include <nlohmann/json.hpp>

#include <asio/ip/address.hpp>

#include <cstdlib>

namespace orvan::protocol {

std::string_view proxy_mode_text(ProxyMode mode) {
    switch (mode) {
    case ProxyMode::System:
        return "system";
    case ProxyMode::Custom:
        return "custom";
    // None shares the final return, so a value outside the enum is also written as "none".
    case ProxyMode::None:
        break;
    }
    return "none";
}

std::string_view proxy_kind_text(ProxyKind kind) {
    return kind == ProxyKind::Socks5 ? "socks5" : "http";
}

// Matching is exact and case-sensitive: "Custom" gives nullopt, which proxy_config_from_json
// treats as a broken document rather than as a default.
std::optional<ProxyMode> parse_proxy_mode(std::string_view text) {
    if (text == "none")
        return ProxyMode::None;
    if (text == "system")
        return ProxyMode::System;
    if (text == "custom")
        return ProxyMode::Custom;
    return std::nullopt;
}

std::optional<ProxyKind> parse_proxy_kind(std::string_view text) {
    if (text == "socks5")
        return ProxyKind::Socks5;
    if (text == "http")
        return ProxyKind::Http;
    return std::nullopt;
}

nlohmann::json proxy_config_to_json(const ProxyConfig& config) {
    nlohmann::ordered_json j;
    j["mode"] = proxy_mode_text(config.mode);
    // An absent custom proxy is written as an explicit null, which proxy_config_from_json reads
    // the same way as a missing key.
    if (!config.custom) {
        j["custom"] = nullptr;
    } else {
        const auto& c = *config.custom;
        nlohmann::ordered_json cj;
        cj["kind"] = proxy_kind_text(c.kind);
        cj["host"] = c.host;
        cj["port"] = c.port;
        // Both arms are wrapped in the JSON type because the conditional operator needs one common
        // type for a string and a null.
        cj["username"] =
            c.username ? nlohmann::ordered_json(*c.username) : nlohmann::ordered_json(nullptr);
        cj["password"] =
            c.password ? nlohmann::ordered_json(*c.password) : nlohmann::ordered_json(nullptr);
        j["custom"] = std::move(cj);
    }
    return nlohmann::json(j);
}

namespace {

// The two optional layers carry different answers: an empty outer one means the key holds
// something other than a string, an empty inner one means the key is missing or null. Callers must
// test the outer layer before they unwrap it.
std::optional<std::optional<std::string>> optional_string(const nlohmann::json& j,
                                                          const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return std::nullopt;
    return std::optional<std::string>(it->get<std::string>());
}

} // namespace

// Any wrong type or unknown word rejects the whole document; there is no partial result. Mode
// "custom" with no custom object still parses, and resolve_proxy reports that gap later. A custom
// object is checked and kept under the other modes too, so switching modes does not lose it.
std::optional<ProxyConfig> proxy_config_from_json(const nlohmann::json& j) {
    if (!j.is_object())
        return std::nullopt;
    ProxyConfig config;
    auto mode = j.find("mode");
    if (mode == j.end() || !mode->is_string())
        return std::nullopt;
    auto m = parse_proxy_mode(mode->get<std::string>());
    if (!m)
        return std::nullopt;
    config.mode = *m;
    auto custom = j.find("custom");
    if (custom == j.end() || custom->is_null())
        return config;
    if (!custom->is_object())
        return std::nullopt;
    const auto& c = *custom;
    auto kind = c.find("kind");
    auto host = c.find("host");
    auto port = c.find("port");
    // The unsigned test refuses negative and fractional ports before the value is fetched.
    if (kind == c.end() || !kind->is_string() || host == c.end() || !host->is_string() ||
        port == c.end() || !port->is_number_unsigned())
        return std::nullopt;
    auto k = parse_proxy_kind(kind->get<std::string>());
    // Fetched at 64 bits so that the range test sees the real number; narrowed first, 65537 would
    // pass as port 1. Port 0 gets through here and is refused by resolve_proxy.
    auto p = port->get<std::uint64_t>();
    if (!k || p > 65535)
        return std::nullopt;
    auto user = optional_string(c, "username");
    auto pass = optional_string(c, "password");
    if (!user || !pass)
        return std::nullopt;
    config.custom =
        CustomProxy{*k, host->get<std::string>(), static_cast<std::uint16_t>(p), *user, *pass};
    return config;
}

namespace {

// A field holding only white space counts as not given, so a blank user name does not switch
// authentication on.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& v) {
    if (!v)
        return std::nullopt;
    auto t = trim_white_space(*v);
    if (t.empty())
        return std::nullopt;
    return std::string(t);
}

std::optional<ProxyEndpoint> endpoint_from(ProxyKind kind, std::string_view text,
                                           std::uint16_t default_port) {
    auto hp = parse_host_port(text, default_port);
    if (!hp)
        return std::nullopt;
    return ProxyEndpoint{kind, std::move(hp->first), hp->second, std::nullopt, std::nullopt};
}

// Reads a list such as "http=a:8080;https=b:8443;socks=c:1080". The first usable socks entry wins
// at once, wherever it stands; otherwise https is preferred to http, and here the result would be
// SOCKS5 at c:1080. Unknown keys are skipped, and an entry that does not parse leaves its slot
// free for a later one.
std::optional<ProxyEndpoint> resolve_proxy_list(std::string_view text) {
    std::optional<ProxyEndpoint> https, http;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto semi = text.find(';', start);
        std::string_view entry = trim_white_space(text.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        // Advanced before any of the continue statements below, so each pass makes progress. Going
        // one past the end stops the loop after the last entry.
        start = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
        if (entry.empty())
            continue;
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            // An entry without a key, as in plain "proxy:8080", serves as the HTTP proxy unless a
            // keyed one has already been found.
            if (!https && !http)
                http = endpoint_from(ProxyKind::Http, entry, 80);
            continue;
        }
        std::string key = ascii_lower(trim_white_space(entry.substr(0, eq)));
        std::string_view value = trim_white_space(entry.substr(eq + 1));
        if (key.empty())
            continue;
        if (key == "socks" || key == "socks5") {
            if (auto e = endpoint_from(ProxyKind::Socks5, value, 1080))
                return e;
        } else if (key == "https") {
            // The key names the traffic the proxy is meant for, not how to talk to it, so the
            // endpoint is still of kind Http.
            if (!https)
                https = endpoint_from(ProxyKind::Http, value, 80);
        } else if (key == "http") {
            if (!http)
                http = endpoint_from(ProxyKind::Http, value, 80);
        }
    }
    if (https)
        return https;
    return http;
}

} // namespace

// Custom settings are validated and can fail with a text for the user. System text that cannot be
// parsed gives no endpoint, and thus a direct connection, instead of an error.
std::expected<std::optional<ProxyEndpoint>, std::string>
resolve_proxy(const ProxyConfig& config, const SystemProxyLookup& lookup) {
    switch (config.mode) {
    case ProxyMode::None:
        return std::optional<ProxyEndpoint>();
    case ProxyMode::Custom: {
        if (!config.custom)
            return std::unexpected(std::string("自定义代理配置缺失（kind/host/port）"));
        const auto& c = *config.custom;
        auto host = trim_white_space(c.host);
        if (host.empty())
            return std::unexpected(std::string("自定义代理地址为空"));
        if (c.port == 0)
            return std::unexpected(std::string("自定义代理端口非法（0）"));
        ProxyEndpoint endpoint{c.kind, std::string(host), c.port, trimmed_or_absent(c.username),
                               trimmed_or_absent(c.password)};
        // The colon rule matters only when both fields are present, because the tunnel sends no
        // credentials otherwise. SOCKS5 sends lengths instead of a separator, so it is exempt.
        if (endpoint.kind == ProxyKind::Http && endpoint.username && endpoint.password &&
            !http_proxy_user_ok(*endpoint.username))
            return std::unexpected(std::string(kHttpProxyUserColon));
        return std::optional<ProxyEndpoint>(std::move(endpoint));
    }
    case ProxyMode::System:
        break;
    }
    std::optional<std::string> answer;
    // The first scheme with an answer ends the search, even if that answer is blank; a blank one
    // then means direct. An empty lookup function counts as no answer.
    for (const char* scheme : {"https", "http", "socks5"}) {
        answer = lookup ? lookup(scheme) : std::nullopt;
        if (answer)
            break;
    }
    if (!answer)
        return std::optional<ProxyEndpoint>();
    std::string_view text = trim_white_space(*answer);
    if (text.empty())
        return std::optional<ProxyEndpoint>();
    // Each substr length is that of the prefix just matched: 9, 8 and 7 characters. Text without
    // one of these prefixes is read as a list, which also covers a bare "host:port".
    if (text.starts_with("socks5://"))
        return endpoint_from(ProxyKind::Socks5, text.substr(9), 1080);
    if (text.starts_with("socks://"))
        return endpoint_from(ProxyKind::Socks5, text.substr(8), 1080);
    if (text.starts_with("http://"))
        return endpoint_from(ProxyKind::Http, text.substr(7), 80);
    return resolve_proxy_list(text);
}

std::optional<std::string> normalise_proxy_env(std::string_view value) {
    std::string_view v = trim_white_space(value);
    bool socks = false;
    auto scheme_end = v.find("://");
    if (scheme_end != std::string_view::npos) {
        std::string scheme = ascii_lower(v.substr(0, scheme_end));
        if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks")
            socks = true;
        else if (scheme != "http" && scheme != "https")
            return std::nullopt; // a kind of proxy the tunnel cannot speak
        v.remove_prefix(scheme_end + 3);
    }
    // Credentials of the URL are dropped: a system proxy carries none.
    auto slash = v.find('/');
    std::string_view authority = v.substr(0, slash);
    // The last "@" is taken, so a password that itself contains one is still cut off completely.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    authority = trim_white_space(authority);
    if (authority.empty())
        return std::nullopt;
    std::string out = socks ? "socks=" : "";
    out += authority;
    return out;
}

std::optional<std::string>
read_system_proxy_from(const std::function<std::optional<std::string>(const char*)>& getenv) {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        // Blank variables are passed over, but the first one with content settles the matter: if
        // it names an unsupported scheme the result is nothing, and later variables are not tried.
        auto value = getenv(name);
        if (!value || trim_white_space(*value).empty())
            continue;
        return normalise_proxy_env(*value);
    }
    return std::nullopt;
}

std::optional<std::string> read_system_proxy(std::string_view) {
    return read_system_proxy_from([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v)
            return std::nullopt;
        return std::string(v);
    });
}

// "proxy:3128" gives that host and port, "proxy" gives the default port, and "[::1]:8080" gives
// "::1" without brackets. A numeric port above 65535 after an unbracketed host fails the whole
// parse.
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text,
                                                                     std::uint16_t default_port) {
    std::string_view t = trim_white_space(text);
    if (t.empty())
        return std::nullopt;
    auto parse_port = [](std::string_view s, bool allow_plus) -> std::optional<std::uint16_t> {
        if (allow_plus && !s.empty() && s.front() == '+')
            s.remove_prefix(1);
        if (s.empty())
            return std::nullopt;
        std::uint32_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after every digit, so the accumulator stays below 655360 and cannot wrap
            // however long the digit string is.
            if (v > 65535)
                return std::nullopt;
        }
        return static_cast<std::uint16_t>(v);
    };
    if (t.front() == '[') {
        auto close = t.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string host(t.substr(1, close - 1));
        std::string_view after = t.substr(close + 1);
        if (after.empty() || after.front() != ':')
            return std::pair{std::move(host), default_port};
        // After a bracketed host the port is lenient: a leading plus is allowed, and an unusable
        // port falls back to the default.
        auto port = parse_port(after.substr(1), true);
        return std::pair{std::move(host), port.value_or(default_port)};
    }
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == t.size())
        return std::pair{std::string(t), default_port};
    std::string_view digits = t.substr(colon + 1);
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::pair{std::string(t), default_port};
    auto port = parse_port(digits, false);
    if (!port)
        return std::nullopt;
    return std::pair{std::string(t.substr(0, colon)), *port};
}

namespace {

bool is_list_separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view strip_brackets(std::string_view s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        return s.substr(1, s.size() - 2);
    return s;
}

std::string_view strip_trailing_dot(std::string_view s) {
    if (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    return s;
}

std::optional<asio::ip::address> address_of(std::string_view text) {
    std::error_code ec;
    // The error_code overload is needed because ordinary host names and list entries come through
    // here, and failing to parse is a normal outcome that must not throw.
    auto address = asio::ip::make_address(std::string(strip_brackets(text)), ec);
    if (ec)
        return std::nullopt;
    return address;
}

// Whether `address` lies in `token`: an address, or an address and a prefix
// length ("10.0.0.0/8", "fd00::/8").
bool address_in(const asio::ip::address& address, std::string_view token) {
    std::string_view base = token;
    std::optional<unsigned> bits;
    if (auto slash = token.find('/'); slash != std::string_view::npos) {
        base = token.substr(0, slash);
        std::string_view digits = token.substr(slash + 1);
        // Three digits are enough for 128 and keep n at 999 or less; compare rejects lengths
        // beyond the address width.
        if (digits.empty() || digits.size() > 3)
            return false;
        unsigned n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        bits = n;
    }
    auto net = address_of(base);
    // Families are never mixed: an IPv4 entry does not cover an IPv6 address, and compare relies
    // on both byte arrays having the same length.
    if (!net || net->is_v4() != address.is_v4())
        return false;
    auto compare = [&](const auto& a, const auto& b, unsigned width) {
        unsigned n = bits.value_or(width);
        if (n > width)
            return false;
        for (unsigned i = 0; i < width / 8; ++i) {
            unsigned take = n >= 8 ? 8 : n;
            n -= take;
            auto mask = static_cast<std::uint8_t>(take == 0 ? 0 : 0xFF << (8 - take));
            if ((a[i] & mask) != (b[i] & mask))
                return false;
        }
        return true;
    };
    if (address.is_v4())
        return compare(address.to_v4().to_bytes(), net->to_v4().to_bytes(), 32);
    return compare(address.to_v6().to_bytes(), net->to_v6().to_bytes(), 128);
}

bool is_loopback_host(std::string_view host, const std::optional<asio::ip::address>& address) {
    if (address)
        return address->is_loopback() ||
               (address->is_v6() && address->to_v6().is_v4_mapped() &&
                asio::ip::make_address_v4(asio::ip::v4_mapped, address->to_v6()).is_loopback());
    std::string name = ascii_lower(host);
    return name == "localhost" || name.ends_with(".localhost");
}

} // namespace

bool bypasses_system_proxy(std::string_view host, std::string_view no_proxy) {
    // Brackets and one trailing dot are removed so that "[::1]" parses as an address and
    // "example.com." compares equal to "example.com".
    std::string_view target = strip_trailing_dot(strip_brackets(trim_white_space(host)));
    auto address = address_of(target);
    if (is_loopback_host(target, address))
        return true;
    std::string name = ascii_lower(target);
    std::size_t start = 0;
    while (start < no_proxy.size()) {
        while (start < no_proxy.size() && is_list_separator(no_proxy[start]))
            ++start;
        std::size_t end = start;
        while (end < no_proxy.size() && !is_list_separator(no_proxy[end]))
            ++end;
        std::string_view token = no_proxy.substr(start, end - start);
        start = end;
        if (token.empty())
            continue;
        if (token == "*")
            return true;
        // A host given as an address is compared with address entries only; the suffix rule below
        // would otherwise match on trailing digits.
        if (address) {
            if (address_in(*address, strip_brackets(token)))
                return true;
            continue;
        }
        // A name: the token names that host and every host under it; a
        // leading dot changes nothing.
        if (token.front() == '.')
            token.remove_prefix(1);
        std::string suffix = ascii_lower(strip_trailing_dot(token));
        if (suffix.empty())
            continue;
        // The character before the suffix must be a dot. With suffix "example.com",
        // "api.example.com" has the dot at index 15 - 11 - 1 = 3 and matches, while
        // "notexample.com" has "t" at index 2 and does not.
        if (name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                               name[name.size() - suffix.size() - 1] == '.'))
            return true;
    }
    return false;
}

std::expected<std::optional<ProxyEndpoint>, std::string>
resolve_proxy_for_host(const ProxyConfig& config, std::string_view host,
                       const SystemProxyLookup& lookup,
                       const std::optional<std::string>& no_proxy) {
    // A missing bypass list is treated as an empty one, since loopback hosts have to go direct
    // even then.
    if (config.mode == ProxyMode::System && bypasses_system_proxy(host, no_proxy.value_or("")))
        return std::optional<ProxyEndpoint>();
    return resolve_proxy(config, lookup);
}

std::optional<std::string>
read_system_no_proxy_from(const std::function<std::optional<std::string>(const char*)>& getenv) {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        // A variable that is set but empty still counts, so an empty no_proxy hides NO_PROXY; the
        // proxy variables, in contrast, are skipped when blank.
        if (auto value = getenv(name))
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> read_system_no_proxy() {
    return read_system_no_proxy_from([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v)
            return std::nullopt;
        return std::string(v);
    });
}

std::string describe_proxy(const ProxyEndpoint& endpoint) {
    std::string out(proxy_kind_text(endpoint.kind));
    out += ' ';
    out += endpoint.host;
    out += ':';
    out += std::to_string(endpoint.port);
    if (endpoint.username)
        out += "+auth";
    return out;
}

} // namespace orvan::protocol
