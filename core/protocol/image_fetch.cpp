/*
 * Loads an image over HTTP/1.1 as a loop of hops, each with its own connection.
 * fetch_remote_image_bytes parses the URL, open_hop resolves the host, applies the address policy
 * and connects, and exchange sends the GET and reads the answer. A redirect becomes a new URL that
 * goes through the same steps again. The parsed ImageTarget carries host, port, path and literal
 * address between the steps. Failures travel as ProtocolError values, and the only state kept
 * between fetches is the loopback switch for tests.
 */
#include "protocol/image_fetch.hpp"

#include "common/channel.hpp"
#include "common/deadline.hpp"
#include "common/text.hpp"
#include "protocol/http_response.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/tls.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace orvan::protocol {

namespace {

using Failure = std::unexpected<ProtocolError>;

Failure refuse(std::string text) {
    return std::unexpected(ProtocolError::protocol(std::move(text)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Without the URL standard's host parser: ASCII names, and IPv4 addresses in
// the forms inet_aton reads (which are those of the URL standard).
std::optional<std::string> ascii_host(std::string_view host) {
    std::string out;
    for (char c : host) {
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_')
            return std::nullopt;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // The last label decides between name and address, one trailing dot set aside: "1.example" is
    // a name, while "0x7f.1" ends in "1" and must pass inet_aton or be refused.
    std::string_view last = out;
    if (last.ends_with('.'))
        last.remove_suffix(1);
    if (auto dot = last.rfind('.'); dot != std::string_view::npos)
        last.remove_prefix(dot + 1);
    const bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) ||
                                           last.starts_with("0x"));
    if (!numeric)
        return out.empty() ? std::nullopt : std::optional<std::string>(out);
    in_addr address{};
    if (::inet_aton(out.c_str(), &address) == 0)
        return std::nullopt;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text);
}

// A percent sign is copied as it stands, so parts already encoded are not encoded twice. The bytes
// C3 A9 become "%C3%A9".
std::string percent_encode_high(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// ---------------------------------------------------------------- lookup ---

using LookupAnswer = Channel<ResolveResult>;

// The parameters are taken by value because the detached task can outlive resolve_within: its
// frame must own the resolver, the host and a share of the channel.
asio::awaitable<void> look_up(HostResolver resolve, std::string host, std::uint16_t port,
                              std::shared_ptr<LookupAnswer> answer) {
    auto result = co_await resolve(std::move(host), port);
    (void)answer->send(std::move(result));
}

// The lookup runs as a task of its own: the system's cannot be interrupted,
// so a time-out stops the waiting, not the lookup, whose late answer is
// dropped with the channel.
asio::awaitable<std::optional<ResolveResult>> resolve_within(const HostResolver& resolve,
                                                             const std::string& host,
                                                             std::uint16_t port, Deadline until) {
    auto answer = std::make_shared<LookupAnswer>();
    auto lookup = look_up(resolve, host, port, answer);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(lookup), asio::detached);
    // Named: g++ 12 destroys a capturing temporary inside co_await twice.
    std::function<void()> give_up = [answer] { answer->close(); };
    auto got = co_await with_deadline(answer->receive(), until, std::move(give_up));
    // The outer result is empty when the deadline passed, the inner one when the channel closed
    // without an answer; both count as a time-out. A lookup that failed in time still returns its
    // own error.
    if (!got || !*got)
        co_return std::nullopt;
    co_return std::move(**got);
}

// The endpoints are a by-value parameter so that the coroutine frame owns them and does not depend
// on the lambda in open_hop staying alive.
asio::awaitable<ResolveResult> fixed_endpoints(ResolvedEndpoints endpoints) {
    co_return endpoints;
}

// Turns the shared set-up deadline into the time left for the next step: with 15 s allowed and 4 s
// spent on the lookup, the connect gets 11 s. The floor of 1 ms keeps zero and negative durations
// from the callees.
std::chrono::milliseconds left_until(Deadline until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// ------------------------------------------------------------ connection ---

std::string refused_text(const asio::ip::address& address) {
    return "图片地址指向本机、内网或保留地址，已拒绝（" + address.to_string() + "）";
}

// The connection of one hop: the host's addresses looked up and checked
// against the policy before any connect; directly to the allowed ones, or
// through the proxy to the first allowed one by its address, so that the
// proxy connects to exactly the address checked here.
asio::awaitable<std::expected<MailStream, ProtocolError>>
open_hop(const ImageTarget& target, const ImageFetchOptions& options) {
    const Deadline until = deadline_after(options.setup_timeout);
    std::vector<asio::ip::address> addresses;
    if (target.literal) {
        addresses.push_back(*target.literal);
    } else {
        auto resolved = co_await resolve_within(options.resolve, target.host, target.port, until);
        if (!resolved)
            co_return std::unexpected(
                ProtocolError::timeout("图片地址解析超时（" + target.host + "）"));
        if (!*resolved)
            co_return std::unexpected(
                ProtocolError::io("解析 " + target.host + " 失败: " + resolved->error().message()));
        for (const auto& endpoint : **resolved)
            addresses.push_back(endpoint.address());
        if (addresses.empty())
            co_return std::unexpected(ProtocolError::io("解析 " + target.host + " 无结果"));
    }
    ResolvedEndpoints allowed;
    for (const auto& address : addresses)
        if (options.allow(address))
            allowed.emplace_back(address, target.port);
    if (allowed.empty())
        co_return refuse(refused_text(addresses.front()));

    // A tcp::socket has no default constructor, so the expected cannot be default-constructed
    // either; an error holds the place until one of the two branches assigns the result.
    std::expected<asio::ip::tcp::socket, ProtocolError> socket =
        std::unexpected(ProtocolError::io(""));
    if (options.proxy) {
        HostResolver proxy_lookup = system_resolve;
        socket =
            co_await connect_via_proxy_with(proxy_lookup, allowed.front().address().to_string(),
                                            target.port, options.proxy, left_until(until));
    } else {
        // This resolver ignores its arguments and returns the checked list, so a second DNS answer
        // cannot replace the addresses that the policy passed.
        HostResolver fixed = [allowed](std::string, std::uint16_t) {
            return fixed_endpoints(allowed);
        };
        socket = co_await connect_via_proxy_with(fixed, target.host, target.port, std::nullopt,
                                                 left_until(until));
        // Only the direct branch can look at its peer: through a proxy the socket's remote
        // endpoint is the proxy, not the image host.
        if (socket) {
            // The address actually connected to, checked once more.
            std::error_code ec;
            const auto peer = socket->remote_endpoint(ec);
            if (ec || !options.allow(peer.address())) {
                socket->close(ec);
                co_return refuse(ec ? "图片连接对端地址未知" : refused_text(peer.address()));
            }
        }
    }
    if (!socket)
        co_return std::unexpected(std::move(socket.error()));
    if (!target.https)
        co_return MailStream(std::move(*socket));
    if (auto name = tls_server_name(target.host); !name)
        co_return std::unexpected(std::move(name.error()));
    std::string timeout_text = "图片 TLS 握手超时（" + target.host + "）";
    co_return co_await tls_handshake_within(std::move(*socket), target.host, left_until(until),
                                            std::move(timeout_text));
}

// ---------------------------------------------------------------- answer ---

bool is_image_type(std::string_view value) {
    // Parameters, outer white space and case do not count: "Image/PNG; q=1" reads as "image/png".
    // The size test refuses a bare "image/", which is 6 characters long.
    std::string media = ascii_lower(trim_white_space(value.substr(0, value.find(';'))));
    return media.starts_with("image/") && media.size() > 6;
}

struct HopAnswer {
    std::optional<std::string> redirect;
    FetchedImage image;
};

std::string timeout_text(std::chrono::milliseconds limit) {
    return "图片拉取超时（" + seconds_text(limit) + "）";
}

ProtocolError stream_failure(const StreamError& error, std::chrono::milliseconds limit) {
    if (error.failure == StreamFailure::Timeout)
        return ProtocolError::protocol(timeout_text(limit));
    return ProtocolError::io(error.error);
}

ProtocolError read_failure(const HttpReadError& error, std::chrono::milliseconds limit) {
    if (error.failure == HttpFailure::Timeout)
        return ProtocolError::protocol(timeout_text(limit));
    return error.to_protocol_error();
}

asio::awaitable<std::expected<HopAnswer, ProtocolError>>
exchange(MailStream& stream, const ImageTarget& target, const ImageFetchOptions& options) {
    const auto limit = options.hop_timeout;
    // One absolute deadline serves the write, the head and the body reads, so a server that
    // trickles bytes cannot stretch the hop by keeping each read short.
    const HttpReadTime time{limit, deadline_after(limit)};
    // The path can be joined in directly because parse_image_url refused bytes up to 0x20 and
    // 0x7F: no space or line break can split the request line.
    std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host_header +
                          "\r\nUser-Agent: " + std::string(kRemoteImageUserAgent) +
                          "\r\nAccept: image/*,*/*;q=0.8\r\nConnection: close\r\n\r\n";
    if (auto sent = co_await write_within(stream, as_bytes(request), limit, time.until); !sent)
        co_return std::unexpected(stream_failure(sent.error(), limit));

    const std::size_t max = options.max_bytes;
    HttpReadLimits limits;
    limits.max_head_bytes = kHttpHeadMaxBytes;
    limits.max_line_bytes = kHttpHeadMaxBytes;
    limits.max_body_bytes = max;
    HttpResponseReader reader(stream, limits);
    auto head = co_await reader.read_head(time);
    if (!head)
        co_return std::unexpected(read_failure(head.error(), limit));
    const auto status = (*head)->status;
    if (status >= 300 && status <= 399) {
        const HttpHeader* location = (*head)->find("location");
        if (!location)
            co_return refuse("HTTP " + std::to_string(status) + " 缺 Location");
        co_return HopAnswer{location->value, {}};
    }
    if (status != 200)
        co_return refuse("HTTP " + std::to_string(status) + ": 图片拉取被拒");
    const HttpHeader* type = (*head)->find("content-type");
    if (!type || !is_image_type(type->value))
        co_return refuse("远程内容不是图片（Content-Type: " +
                         (type ? utf8_lossy(type->value.substr(0, 100)) : std::string("无")) +
                         "）");
    // An announced length above max is refused before the body is read; one equal to max passes.
    // With chunked coding or no length, the reader's max_body_bytes ends the transfer as
    // BodyTooLarge instead.
    if (const auto length = (*head)->content_length();
        length && !(*head)->chunked() && *length > max)
        co_return refuse("图片超过限额（" + std::to_string(*length) + " > " + std::to_string(max) +
                         " 字节）");

    FetchedImage image;
    image.content_type = type->value;
    for (;;) {
        auto piece = co_await reader.read_body(time, kHttpReadBuffer);
        if (!piece) {
            // A body cut short by the peer is taken as it came.
            if (piece.error().failure == HttpFailure::Closed)
                break;
            if (piece.error().failure == HttpFailure::BodyTooLarge)
                co_return refuse("图片超过限额（> " + std::to_string(max) + " 字节）");
            co_return std::unexpected(read_failure(piece.error(), limit));
        }
        if (piece->empty())
            break;
        image.body.insert(image.body.end(), piece->begin(), piece->end());
    }
    stream.close();
    co_return HopAnswer{std::nullopt, std::move(image)};
}

} // namespace

std::string ImageTarget::origin() const {
    return (https ? "https://" : "http://") + host_header;
}

std::expected<ImageTarget, ProtocolError> parse_image_url(std::string_view url,
                                                          const HostNormaliser& normalise) {
    if (url.size() > kRemoteImageMaxUrlBytes)
        return refuse("图片地址过长（超过 " + std::to_string(kRemoteImageMaxUrlBytes) + " 字节）");
    // The unsigned type matters: as negative chars, UTF-8 bytes would fall under the 0x20 test.
    // Here they pass on to the host and path steps below.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return refuse("图片地址含空白或控制字符");
    ImageTarget target;
    std::string_view rest;
    if (url.starts_with("https://")) {
        target.https = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return refuse("仅支持 http/https");
    }
    const auto end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Browsers read a backslash here as a slash and another part as the host.
    if (tail.starts_with('\\'))
        return refuse("图片地址主机名非法");
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    bool bracketed = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return refuse("图片地址主机名非法");
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return refuse("图片地址主机名非法");
            port_text = after.substr(1);
        }
        bracketed = true;
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    target.port = target.https ? 443 : 80;
    if (port_text) {
        if (!std::all_of(port_text->begin(), port_text->end(), is_digit))
            return refuse("图片地址端口非法");
        // No digits, or a number past 65535: the scheme's port.
        std::string_view digits = *port_text;
        // Zeros go first so that "000080" is measured as "80". At most five digits then reach
        // std::stoul, which would throw on a number too large for it; "99999" is caught by the
        // range test.
        while (digits.size() > 1 && digits.front() == '0')
            digits.remove_prefix(1);
        if (!digits.empty() && digits.size() <= 5) {
            const auto n = std::stoul(std::string(digits));
            if (n <= 65535)
                target.port = static_cast<std::uint16_t>(n);
        }
    }
    if (host.empty())
        return refuse("图片地址缺主机名");
    if (bracketed) {
        std::error_code ec;
        // A zone ("%25eth0") names a local interface: never a public host.
        const auto v6 = host.find('%') == std::string_view::npos
                            ? asio::ip::make_address_v6(std::string(host), ec)
                            : asio::ip::address_v6();
        // The zone test is repeated because a host with "%" skipped the parser and left ec clear.
        if (ec || host.find('%') != std::string_view::npos)
            return refuse("图片地址主机名非法");
        target.literal = asio::ip::address(v6);
        target.host = v6.to_string();
    } else {
        auto normalised = normalise ? normalise(host) : ascii_host(host);
        if (!normalised || normalised->empty())
            return refuse("图片地址主机名非法");
        target.host = std::move(*normalised);
        std::error_code ec;
        const auto v4 = asio::ip::make_address_v4(target.host, ec);
        if (!ec)
            target.literal = asio::ip::address(v4);
    }
    target.host_header = bracketed ? "[" + target.host + "]" : target.host;
    if (port_text && !port_text->empty())
        target.host_header += ":" + std::string(*port_text);

    // The tail "?q=1#x" turns into "/?q=1" and an empty one into "/". redirect_target depends on
    // the leading slash.
    tail = tail.substr(0, tail.find('#'));
    std::string path = percent_encode_high(tail);
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    target.path = std::move(path);
    return target;
}

// Goes by the form of the Location. With the current path "/a/b?x=1", "c.png" gives "/a/c.png",
// "?y=2" gives "/a/b?y=2" and "#top" repeats "/a/b?x=1", each after the current origin. The result
// is unchecked text until the fetch loop passes it to parse_image_url.
std::expected<std::string, ProtocolError> redirect_target(const ImageTarget& current,
                                                          std::string_view location) {
    if (location.empty())
        return refuse("HTTP 重定向地址为空");
    if (location.starts_with("http://") || location.starts_with("https://"))
        return std::string(location);
    // Letters, digits, +, - and . up to a colon form a scheme, as in "data:" or an upper-case
    // "HTTP:". "img.png" meets no colon and goes on as a relative path.
    if (is_alpha(location.front())) {
        std::size_t i = 1;
        while (i < location.size() &&
               (is_alpha(location[i]) || is_digit(location[i]) || location[i] == '+' ||
                location[i] == '-' || location[i] == '.'))
            ++i;
        if (i < location.size() && location[i] == ':')
            return refuse("重定向到不支持的地址: " + utf8_lossy(location.substr(0, 100)));
    }
    if (location.starts_with("//"))
        return (current.https ? "https:" : "http:") + std::string(location);
    const std::string origin = current.origin();
    if (location.starts_with('/'))
        return origin + std::string(location);
    const std::string_view path = current.path;
    const std::string_view without_query = path.substr(0, path.find('?'));
    if (location.starts_with('?'))
        return origin + std::string(without_query) + std::string(location);
    if (location.starts_with('#'))
        return origin + std::string(path);
    // The query is cut off first since it may hold slashes: in "/a/b?u=/x/y" the folder is "/a/".
    const std::string_view folder = without_query.substr(0, without_query.rfind('/') + 1);
    return origin + std::string(folder) + std::string(location);
}

namespace {

// Read once at the start of a fetch, so setting it does not touch fetches already under way.
std::atomic<bool> loopback_allowed{false};

bool public_or_loopback(const asio::ip::address& address) {
    return address.is_loopback() || is_public_address(address);
}

} // namespace

void testing::allow_loopback_images() {
    loopback_allowed = true;
}

// The frame owns url and options across suspensions, while open_hop and exchange only refer to
// them. Each round starts both time limits anew: with the defaults, four requests of 15 s set-up
// and 15 s exchange bound a fetch at about two minutes.
asio::awaitable<std::expected<FetchedImage, ProtocolError>>
fetch_remote_image_bytes(std::string url, ImageFetchOptions options) {
    if (!options.resolve)
        options.resolve = system_resolve;
    if (!options.allow)
        options.allow = loopback_allowed.load() ? public_or_loopback : is_public_address;
    for (int requests = 1;; ++requests) {
        auto target = parse_image_url(url, options.normalise_host);
        if (!target)
            co_return std::unexpected(std::move(target.error()));
        auto stream = co_await open_hop(*target, options);
        if (!stream)
            co_return std::unexpected(std::move(stream.error()));
        auto answer = co_await exchange(*stream, *target, options);
        // exchange closes the stream itself only after reading an image; its redirects and errors
        // leave that to this line.
        stream->close();
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        if (!answer->redirect)
            co_return std::move(answer->image);
        // With max_redirects at 3, the redirects answering requests 1 to 3 are followed, and one
        // answering request 4 is refused because 4 > 3.
        if (requests > options.max_redirects)
            co_return refuse("重定向超过 " + std::to_string(options.max_redirects) + " 跳");
        auto next = redirect_target(*target, *answer->redirect);
        if (!next)
            co_return std::unexpected(std::move(next.error()));
        url = std::move(*next);
    }
}

} // namespace orvan::protocol
