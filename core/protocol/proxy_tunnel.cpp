/*
 * Opens a TCP connection to a target, directly or through an HTTP CONNECT or SOCKS5 proxy, and
 * hands back the connected socket. connect_via_proxy_with checks the names, creates a shared
 * Tunnel and runs one of three routes under a single deadline. Each route uses open to resolve and
 * connect; with a proxy only the proxy's host is resolved here, and the target travels to the
 * proxy as given. On a time-out, abandon closes the lookup channel and the socket, which wakes
 * whichever step is waiting. The proxy routes consume exactly the proxy's own replies, so the
 * socket's next byte belongs to the target.
 */
#include "protocol/proxy_tunnel.hpp"

#include "common/base64.hpp"
#include "common/channel.hpp"
#include "common/deadline.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

namespace orvan::protocol {

namespace {

// Makes each asio operation return its error code in a tuple, so failures are handled as values
// and do not throw through the coroutines.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Limits how much is buffered from a peer that never sends the blank line ending its response
// head.
constexpr std::size_t kMaxConnectHead = 4096;

using asio::ip::tcp;
using Result = std::expected<void, ProtocolError>;

std::string hex_byte(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

bool is_ipv6_literal(std::string_view host) {
    // An IPv6 literal must contain a colon, so ordinary names skip the parse.
    if (host.find(':') == std::string_view::npos)
        return false;
    std::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
}

// The brackets separate the colons of the address from the one before the port: "2001:db8::1" and
// 443 give "[2001:db8::1]:443".
std::string authority(std::string_view host, std::uint16_t port) {
    std::string out;
    if (is_ipv6_literal(host)) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

// Half a pair counts as none: with only a user name, both proxy kinds proceed without
// authentication.
bool has_credentials(const ProxyEndpoint& p) {
    return p.username && p.password;
}

// Where a name lookup leaves its answer. Shared by the tunnel, which waits
// on it, and the lookup, which may outlive the tunnel: once the tunnel has
// given up, the channel is closed and a late answer is dropped there.
using LookupAnswer = Channel<ResolveResult>;

// The socket and the lookup of one tunnel, shared with the deadline's
// time-out action, which runs on the same strand as the tunnel's steps.
struct Tunnel {
    Tunnel(const asio::any_io_executor& ex, HostResolver r) : socket(ex), resolve(std::move(r)) {}
    tcp::socket socket;
    HostResolver resolve;
    std::shared_ptr<LookupAnswer> lookup;
    std::atomic<bool> abandoned{false};

    // The flag is set before anything is closed, so that a step woken by the closing already finds
    // it set. Closing the socket makes a pending connect, read or write finish with an error. It
    // may run twice for one tunnel, from the time-out action and again from
    // connect_via_proxy_with.
    void abandon() {
        abandoned = true;
        if (lookup)
            lookup->close();
        std::error_code ignored;
        socket.close(ignored);
    }
};

// Parameters are taken by value because this coroutine runs detached: references into the tunnel
// or the caller could dangle while the resolver is still working.
asio::awaitable<void> look_up(HostResolver resolve, std::string host, std::uint16_t port,
                              std::shared_ptr<LookupAnswer> answer) {
    auto result = co_await resolve(std::move(host), port);
    (void)answer->send(std::move(result));
}

// Resolves and connects, trying each address in turn; the error is the
// system's text of the last failure.
asio::awaitable<std::expected<void, std::error_code>> open(Tunnel& t, const std::string& host,
                                                           std::uint16_t port) {
    if (t.abandoned)
        co_return std::unexpected(asio::error::operation_aborted);
    // The lookup runs as a task of its own that holds everything it uses:
    // getaddrinfo cannot be interrupted, so the tunnel may have to stop
    // waiting for it (a time-out closes the channel) while it goes on.
    auto answer = std::make_shared<LookupAnswer>();
    t.lookup = answer;
    auto lookup = look_up(t.resolve, host, port, answer);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(lookup), asio::detached);
    auto resolved = co_await answer->receive();
    // From here on abandon has only the socket to close.
    t.lookup.reset();
    // An empty result means the channel was closed while waiting. The flag is tested as well, for
    // a time-out that struck after the answer had been delivered.
    if (!resolved || t.abandoned)
        co_return std::unexpected(asio::error::operation_aborted);
    if (!*resolved)
        co_return std::unexpected(resolved->error());
    // The error reported if the resolver succeeds with an empty list and the loop never runs.
    std::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : **resolved) {
        // Tested before every attempt, because async_connect opens a closed socket by itself and
        // would otherwise bring back the one abandon has just closed.
        if (t.abandoned)
            co_return std::unexpected(asio::error::operation_aborted);
        std::error_code ec;
        // A failed attempt leaves the socket open with that address's family. Closing it lets
        // async_connect reopen it to suit the next address, for instance IPv4 after IPv6.
        if (t.socket.is_open())
            t.socket.close(ec);
        auto [cec] = co_await t.socket.async_connect(endpoint, nothrow);
        if (!cec)
            co_return std::expected<void, std::error_code>();
        last = cec;
    }
    co_return std::unexpected(last);
}

// Completes once all of data is sent or an error occurs. The view is not copied, so the caller's
// buffer must live until the await returns.
asio::awaitable<std::error_code> write(tcp::socket& s, ByteView data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), nothrow);
    co_return ec;
}

// Completes only when all n bytes have arrived; a peer that closes early shows up as an
// end-of-file error, not as a short count.
asio::awaitable<std::error_code> read_exact(tcp::socket& s, std::uint8_t* out, std::size_t n) {
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out, n), nothrow);
    co_return ec;
}

// Failures keep the system's error code as an io error, whereas the proxy routes wrap theirs in a
// protocol error that names the proxy step.
asio::awaitable<Result> direct(Tunnel& t, const std::string& host, std::uint16_t port) {
    auto r = co_await open(t, host, port);
    if (!r)
        co_return std::unexpected(ProtocolError::io(r.error()));
    co_return Result();
}

asio::awaitable<Result> via_http(Tunnel& t, const std::string& host, std::uint16_t port,
                                 const ProxyEndpoint& proxy) {
    auto opened = co_await open(t, proxy.host, proxy.port);
    if (!opened)
        co_return std::unexpected(ProtocolError::protocol(
            "代理(HTTP) 连接代理服务器失败 " + proxy.host + ": " + opened.error().message()));
    std::string request = build_http_connect_request(host, port, proxy);
    if (auto ec = co_await write(t.socket, as_bytes(request)))
        co_return std::unexpected(
            ProtocolError::protocol("代理(HTTP) 发送 CONNECT 失败: " + ec.message()));

    // One byte per read, so that nothing the target sends after the proxy's
    // answer is taken from the socket.
    Bytes head;
    head.reserve(256);
    for (;;) {
        if (head.size() > kMaxConnectHead)
            co_return std::unexpected(ProtocolError::protocol("代理(HTTP) 响应头超长（>4KB）"));
        std::uint8_t b;
        auto [ec, n] = co_await t.socket.async_read_some(asio::buffer(&b, 1), nothrow);
        // A peer that closes before the blank line gets its own message, separate from real read
        // errors.
        if (ec == asio::error::eof || (!ec && n == 0))
            co_return std::unexpected(ProtocolError::protocol("代理(HTTP) 连接提前关闭（无响应）"));
        if (ec)
            co_return std::unexpected(
                ProtocolError::protocol("代理(HTTP) 读取响应失败: " + ec.message()));
        head.push_back(b);
        auto sz = head.size();
        // The size test comes first, since the indexes below would wrap around with fewer than
        // four bytes.
        if (sz >= 4 && head[sz - 4] == '\r' && head[sz - 3] == '\n' && head[sz - 2] == '\r' &&
            head[sz - 1] == '\n')
            break;
    }
    co_return check_http_connect_head(head);
}

// Runs the SOCKS5 exchange in its fixed order: method offer, optional user name and password,
// CONNECT request, reply. Every step must be read in full before the next message goes out.
asio::awaitable<Result> via_socks5(Tunnel& t, const std::string& host, std::uint16_t port,
                                   const ProxyEndpoint& proxy) {
    const bool creds = has_credentials(proxy);
    // Version 5, command CONNECT and a reserved zero; the encoder appends address and port. It is
    // built before connecting, so a target name that is too long fails without any network
    // traffic.
    Bytes connect_request{0x05, 0x01, 0x00};
    if (!encode_socks5_address(connect_request, host, port))
        co_return std::unexpected(ProtocolError::protocol("代理(SOCKS5) 目标主机名超过 255 字节"));
    // Each length is sent in a single byte, so a longer value would be cut by the casts below and
    // corrupt the message.
    if (creds && (proxy.username->size() > 255 || proxy.password->size() > 255))
        co_return std::unexpected(
            ProtocolError::protocol("代理(SOCKS5) 用户名或密码超过 255 字节"));

    auto opened = co_await open(t, proxy.host, proxy.port);
    if (!opened)
        co_return std::unexpected(ProtocolError::protocol(
            "代理(SOCKS5) 连接代理服务器失败 " + proxy.host + ": " + opened.error().message()));
    auto fail = [](std::string text) {
        return std::unexpected(ProtocolError::protocol(std::move(text)));
    };

    // With credentials two methods are offered, none (0x00) and user name and password (0x02), and
    // the proxy chooses; without them only 0x00 is offered.
    Bytes greeting = creds ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00};
    if (auto ec = co_await write(t.socket, greeting))
        co_return fail("代理(SOCKS5) 发送方法协商失败: " + ec.message());
    std::array<std::uint8_t, 2> method{};
    if (auto ec = co_await read_exact(t.socket, method.data(), 2))
        co_return fail("代理(SOCKS5) 方法协商响应不完整: " + ec.message());
    if (method[0] != 0x05)
        co_return fail("代理(SOCKS5) 非法版本字节 " + hex_byte(method[0]));
    if (method[1] == 0xFF)
        co_return fail("代理(SOCKS5) 代理要求认证但未提供用户名密码（或方法不被接受）");
    // A proxy that picks 0x02 although it was not offered fails this test and ends in the
    // unsupported-method error below.
    if (method[1] == 0x02 && creds) {
        // The layout is version 1, name length, name, password length, password. User "ab" with
        // password "xyz" gives 01 02 a b 03 x y z.
        Bytes auth{0x01};
        auth.push_back(static_cast<std::uint8_t>(proxy.username->size()));
        auth.insert(auth.end(), proxy.username->begin(), proxy.username->end());
        auth.push_back(static_cast<std::uint8_t>(proxy.password->size()));
        auth.insert(auth.end(), proxy.password->begin(), proxy.password->end());
        // The error is kept aside until the buffer has been wiped, so the wipe happens whether or
        // not the write succeeded.
        auto ec = co_await write(t.socket, auth);
        secure_zero(auth.data(), auth.size());
        if (ec)
            co_return fail("代理(SOCKS5) 发送认证失败: " + ec.message());
        std::array<std::uint8_t, 2> status{};
        if (auto rec = co_await read_exact(t.socket, status.data(), 2))
            co_return fail("代理(SOCKS5) 认证响应不完整: " + rec.message());
        if (status[1] != 0x00)
            co_return fail("代理(SOCKS5) 认证被拒（status=" + hex_byte(status[1]) +
                           "：用户名或密码错误）");
    } else if (method[1] != 0x00) {
        co_return fail("代理(SOCKS5) 协商到不支持的方法 " + hex_byte(method[1]));
    }

    if (auto ec = co_await write(t.socket, connect_request))
        co_return fail("代理(SOCKS5) 发送 CONNECT 失败: " + ec.message());
    // Only the four fixed bytes are read first: version, result, reserved and address type. The
    // type decides how much follows.
    std::array<std::uint8_t, 4> reply{};
    if (auto ec = co_await read_exact(t.socket, reply.data(), 4))
        co_return fail("代理(SOCKS5) CONNECT 响应不完整: " + ec.message());
    if (reply[0] != 0x05)
        co_return fail("代理(SOCKS5) CONNECT 响应版本非法 " + hex_byte(reply[0]));
    // A refusal ends here without reading the rest of the reply, because the socket is not used
    // any further.
    if (reply[1] != 0x00)
        co_return fail("代理(SOCKS5) CONNECT 被拒（" + std::string(socks5_reply_text(reply[1])) +
                       "）");
    // Counts what is left of the reply, an address and a two-byte port. The values are not used,
    // but they have to be read off the socket or they would look like the target's first data.
    std::size_t tail = 0;
    switch (reply[3]) {
    case 0x01:
        tail = 4 + 2;
        break;
    case 0x04:
        tail = 16 + 2;
        break;
    case 0x03: {
        std::uint8_t len = 0;
        if (auto ec = co_await read_exact(t.socket, &len, 1))
            co_return fail("代理(SOCKS5) 响应域名长度缺失: " + ec.message());
        // A name is preceded by its length byte. The largest case is 255 + 2 = 257, exactly the
        // size of the bound array below.
        tail = std::size_t{len} + 2;
        break;
    }
    default:
        co_return fail("代理(SOCKS5) 响应 ATYP 非法 " + hex_byte(reply[3]));
    }
    std::array<std::uint8_t, 257> bound{};
    if (auto ec = co_await read_exact(t.socket, bound.data(), tail))
        co_return fail("代理(SOCKS5) CONNECT 响应尾不完整: " + ec.message());
    co_return Result();
}

std::string timeout_text(const std::string& host, std::uint16_t port,
                         const std::optional<ProxyEndpoint>& proxy) {
    // A direct connection names the target alone; through a proxy the text shows both hops, so the
    // user can see which proxy was involved.
    std::string target = host + ":" + std::to_string(port);
    if (!proxy)
        return "TCP 连接超时（" + target + "）";
    std::string kind = proxy->kind == ProxyKind::Http ? "HTTP" : "SOCKS5";
    return "代理连接超时（" + kind + " " + proxy->host + ":" + std::to_string(proxy->port) + " → " +
           target + "）";
}

} // namespace

asio::awaitable<ResolveResult> system_resolve(std::string host, std::uint16_t port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), nothrow);
    if (ec)
        co_return std::unexpected(ec);
    // Only the bare endpoints are kept, in the resolver's order, which is the order in which open
    // tries them.
    ResolvedEndpoints endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// Tries IPv4, then IPv6, and otherwise sends the text as a name for the proxy to resolve. False
// means a name over 255 bytes, and out is then unchanged, since the length is tested before
// anything is appended.
bool encode_socks5_address(Bytes& out, std::string_view host, std::uint16_t port) {
    std::error_code ec;
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) {
        out.push_back(0x01);
        auto a = v4.to_bytes();
        out.insert(out.end(), a.begin(), a.end());
    } else if (is_ipv6_literal(host)) {
        out.push_back(0x04);
        // is_ipv6_literal has already parsed this text successfully, so the error code needs no
        // second look.
        auto a = asio::ip::make_address_v6(std::string(host), ec).to_bytes();
        out.insert(out.end(), a.begin(), a.end());
    } else {
        if (host.size() > 255)
            return false;
        out.push_back(0x03);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return true;
}

// Codes 1 to 8 are the failures SOCKS5 defines. Zero is success, which via_socks5 handles before
// calling this.
std::string_view socks5_reply_text(std::uint8_t code) {
    switch (code) {
    case 1:
        return "一般性失败";
    case 2:
        return "规则不允许（ACL 拒绝）";
    case 3:
        return "网络不可达";
    case 4:
        return "目标主机不可达";
    case 5:
        return "连接被目标拒绝";
    case 6:
        return "TTL 过期";
    case 7:
        return "命令不支持";
    case 8:
        return "地址类型不支持";
    default:
        return "未知错误码";
    }
}

// The same authority serves as request target and Host header. The empty line at the end completes
// the request, so further headers must be added before it. The function does not check for line
// breaks itself; connect_via_proxy_with rejects them in the host beforehand.
std::string build_http_connect_request(std::string_view host, std::uint16_t port,
                                       const ProxyEndpoint& proxy) {
    std::string target = authority(host, port);
    std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (has_credentials(proxy)) {
        std::string pair = *proxy.username + ":" + *proxy.password;
        r += "Proxy-Authorization: Basic " + base64_encode(as_bytes(pair)) + "\r\n";
        secure_zero(pair.data(), pair.size());
    }
    r += "Proxy-Connection: keep-alive\r\nUser-Agent: Orvan/1.0\r\n\r\n";
    return r;
}

std::expected<void, ProtocolError> check_http_connect_head(ByteView head_bytes) {
    // Parts of the reply end up in error messages, so the bytes are made valid UTF-8 first. The
    // views below point into this string.
    std::string head = utf8_lossy(as_text(head_bytes));
    auto lf = head.find('\n');
    // Without a line feed the whole head counts as the first line, because substr accepts npos as
    // its length.
    std::string_view first = std::string_view(head).substr(0, lf);
    while (!first.empty() && first.back() == '\r')
        first.remove_suffix(1);
    // Whatever answers without an HTTP/1.x status line is no HTTP proxy (a
    // mail server or some other service on the proxy's port): its "200" means
    // nothing.
    if (!first.starts_with("HTTP/1."))
        return std::unexpected(
            ProtocolError::protocol("代理(HTTP) 响应状态行非法: " + std::string(first)));
    // The second white-space separated token of the status line.
    std::string_view rest = first;
    auto skip_ws = [](std::string_view& s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
    };
    skip_ws(rest);
    // For "HTTP/1.1 200 OK" the first gap is at index 8, which leaves "200" as the token. A line
    // with no gap yields an empty token and is reported as malformed.
    auto end = rest.find_first_of(" \t");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    skip_ws(rest);
    std::string_view token = rest.substr(0, rest.find_first_of(" \t"));
    std::optional<std::uint16_t> status;
    {
        std::string_view digits = token;
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        std::uint32_t v = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            // The value is updated inside the condition and tested after each digit, so a long run
            // of digits stops before it can overflow.
            if (c < '0' || c > '9' || (v = v * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
                ok = false;
                break;
            }
        }
        if (ok)
            status = static_cast<std::uint16_t>(v);
    }
    if (!status)
        return std::unexpected(
            ProtocolError::protocol("代理(HTTP) 响应状态行非法: " + std::string(first)));
    // Only 200 opens the tunnel; any other code, including the rest of the 2xx range, is reported
    // as a refusal.
    if (*status == 200)
        return {};
    std::string text = "代理(HTTP) CONNECT 被拒（HTTP " + std::to_string(*status) + "）";
    if (*status == 407)
        text += "：代理要求认证（检查用户名密码）";
    // The line after the status line often holds a hint, such as a Proxy-Authenticate header. It
    // is quoted only up to 120 bytes, to keep the message short.
    if (lf != std::string::npos) {
        std::string_view after = std::string_view(head).substr(lf + 1);
        std::string_view second = trim_white_space(after.substr(0, after.find('\n')));
        if (!second.empty() && second.size() <= 120)
            text += " — " + std::string(second);
    }
    return std::unexpected(ProtocolError::protocol(std::move(text)));
}

asio::awaitable<std::expected<tcp::socket, ProtocolError>>
connect_via_proxy(std::string host, std::uint16_t port, std::optional<ProxyEndpoint> proxy,
                  std::chrono::steady_clock::duration timeout) {
    // Supplies the system resolver; everything else happens in connect_via_proxy_with, which
    // accepts any resolver.
    HostResolver resolve = system_resolve;
    co_return co_await connect_via_proxy_with(std::move(resolve), std::move(host), port,
                                              std::move(proxy), timeout);
}

asio::awaitable<std::expected<tcp::socket, ProtocolError>>
connect_via_proxy_with(HostResolver resolve, std::string host, std::uint16_t port,
                       std::optional<ProxyEndpoint> proxy,
                       std::chrono::steady_clock::duration timeout) {
    // Fixed once at the start, so lookup, connect and all proxy messages share one time budget
    // instead of each getting its own.
    auto deadline = deadline_after(timeout);
    // Names that travel into a request line or a proxy message must not carry
    // line breaks or NULs: they would let a configured name inject protocol text.
    if (has_cr_lf_or_nul(host) || (proxy && has_cr_lf_or_nul(proxy->host)))
        co_return std::unexpected(ProtocolError::protocol("主机名含非法字符"));
    // resolve_proxy makes the same check, but an endpoint may also reach this function without
    // having passed through there.
    if (proxy && proxy->kind == ProxyKind::Http && has_credentials(*proxy) &&
        !http_proxy_user_ok(*proxy->username))
        co_return std::unexpected(ProtocolError::protocol(std::string(kHttpProxyUserColon)));

    auto tunnel = std::make_shared<Tunnel>(co_await asio::this_coro::executor, std::move(resolve));
    // Captures nothing and takes its arguments by value, so they live in the coroutine's own
    // frame; the routes can then safely hold references to them across suspensions.
    auto run = [](std::shared_ptr<Tunnel> t, std::string host, std::uint16_t port,
                  std::optional<ProxyEndpoint> proxy) -> asio::awaitable<Result> {
        if (!proxy)
            co_return co_await direct(*t, host, port);
        if (proxy->kind == ProxyKind::Http)
            co_return co_await via_http(*t, host, port, *proxy);
        co_return co_await via_socks5(*t, host, port, *proxy);
    };
    // Built as locals: g++ 12 mishandles temporaries with captures inside a
    // co_await expression.
    std::function<void()> on_timeout = [tunnel] { tunnel->abandon(); };
    // Host and proxy are copied, not moved, because the time-out message below still needs them.
    auto work = run(tunnel, host, port, proxy);
    auto outcome = co_await with_deadline(std::move(work), deadline, std::move(on_timeout));
    // An empty outer result means the deadline passed; the inner one holds the route's own success
    // or error.
    if (!outcome) {
        tunnel->abandon();
        co_return std::unexpected(ProtocolError::timeout(timeout_text(host, port, proxy)));
    }
    // The route may have failed halfway through the proxy exchange, so the socket cannot be reused
    // and is closed here.
    if (!*outcome) {
        std::error_code ignored;
        tunnel->socket.close(ignored);
        co_return std::unexpected(outcome->error());
    }
    // Ownership passes to the caller. The tunnel keeps a moved-from socket without a connection,
    // so dropping the tunnel does not affect the one returned.
    co_return std::move(tunnel->socket);
}

} // namespace orvan::protocol
