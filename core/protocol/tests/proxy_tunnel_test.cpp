/*
 * Checks how a client connects to a mail host directly, through an HTTP CONNECT proxy or through
 * SOCKS5, down to the exact bytes sent and the exact error text. The first tests call the request
 * builder, head parser and address encoder on plain data. The others go through the Tunnel
 * fixture, which blocks the test thread on connect_via_proxy_with while a FakeServer script plays
 * the other side on the runtime's threads. Data comes back two ways: what the client got is in
 * Outcome, and what the server read comes through a promise that received() waits for. A Lookup
 * can stand in for name resolution, and shared pointers keep it and the server state alive for
 * coroutines that outlast a test step.
 */
#include "common/async_runtime.hpp"
#include "common/channel.hpp"
#include "protocol/proxy_tunnel.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

using namespace orvan;
using namespace orvan::protocol;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Makes an awaited operation return a tuple that starts with its error code instead of throwing.
// The fake servers rely on this, since a client that hangs up is a normal end for them.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// ---- Pure pieces -------------------------------------------------------

TEST(HttpConnect, RequestLines) {
    // The password holds a colon on purpose: the credentials are encoded as "user:pa:ss", and a
    // reader splits at the first colon, so only the user name must be free of them.
    ProxyEndpoint p{ProxyKind::Http, "proxy", 3128, "user", "pa:ss"};
    EXPECT_EQ(build_http_connect_request("imap.example.com", 993, p),
              "CONNECT imap.example.com:993 HTTP/1.1\r\nHost: imap.example.com:993\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\nProxy-Connection: keep-alive\r\n"
              "User-Agent: Orvan/1.0\r\n\r\n");
    // A user name without a password means no credentials.
    p.password.reset();
    EXPECT_EQ(
        build_http_connect_request("10.0.0.1", 25, p),
        "CONNECT 10.0.0.1:25 HTTP/1.1\r\nHost: 10.0.0.1:25\r\nProxy-Connection: keep-alive\r\n"
        "User-Agent: Orvan/1.0\r\n\r\n");
    // An IPv6 target in brackets, or its port would read as part of the address.
    EXPECT_TRUE(
        build_http_connect_request("2001:db8::1", 993, p)
            .starts_with("CONNECT [2001:db8::1]:993 HTTP/1.1\r\nHost: [2001:db8::1]:993\r\n"));
}

// Each case pairs a complete response head with the exact error text expected, or with nullopt
// when the tunnel is to be accepted.
TEST(HttpConnect, ResponseHeads) {
    struct Case {
        std::string head;
        std::optional<std::string> error;
    };
    // A header line after the status line is quoted in the error, as "Server: p" is below, but
    // this one of 121 characters is expected to be left out.
    std::string long_line(121, 'x');
    // Only status 200 opens the tunnel, so 201 and 204 count as refusals although they are success
    // codes in HTTP. A status that is no usable number, such as 70000, a lone "+" or "2OO" with
    // letters, gives the malformed status line error instead, which quotes the line.
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt},
        {"HTTP/1.0 +200 OK\r\nVia: p\r\n\r\n", std::nullopt},
        {"HTTP/1.1 204 No Content\r\n\r\n", "代理(HTTP) CONNECT 被拒（HTTP 204）"},
        {"HTTP/1.1 201 Created\r\nServer: p\r\n\r\n",
         "代理(HTTP) CONNECT 被拒（HTTP 201） — Server: p"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
         "realm=\"tinyproxy\"\r\n\r\n",
         "代理(HTTP) CONNECT 被拒（HTTP 407）：代理要求认证（检查用户名密码） — "
         "Proxy-Authenticate: Basic "
         "realm=\"tinyproxy\""},
        {"HTTP/1.1 403 Forbidden\r\n" + long_line + "\r\n\r\n",
         "代理(HTTP) CONNECT 被拒（HTTP 403）"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "代理(HTTP) CONNECT 被拒（HTTP 403）"},
        {"HTTP/1.1\r\n\r\n", "代理(HTTP) 响应状态行非法: HTTP/1.1"},
        {"HTTP/1.1 70000 x\r\n\r\n", "代理(HTTP) 响应状态行非法: HTTP/1.1 70000 x"},
        {"HTTP/1.1 + x\r\n\r\n", "代理(HTTP) 响应状态行非法: HTTP/1.1 + x"},
        {"HTTP/1.1 2OO OK\r\n\r\n", "代理(HTTP) 响应状态行非法: HTTP/1.1 2OO OK"},
        // Only an HTTP/1.x status line is a proxy's answer.
        {"* OK 200 IMAP ready\r\n\r\n", "代理(HTTP) 响应状态行非法: * OK 200 IMAP ready"},
        {"ICY 200 OK\r\n\r\n", "代理(HTTP) 响应状态行非法: ICY 200 OK"},
        {"HTTP/2 200\r\n\r\n", "代理(HTTP) 响应状态行非法: HTTP/2 200"},
        {"http/1.1 200 OK\r\n\r\n", "代理(HTTP) 响应状态行非法: http/1.1 200 OK"},
        {" HTTP/1.1 200 OK\r\n\r\n", "代理(HTTP) 响应状态行非法:  HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        auto r = check_http_connect_head(as_bytes(c.head));
        if (!c.error) {
            EXPECT_TRUE(r) << c.head;
            continue;
        }
        // Has to be an ASSERT: the next line reads the error, which exists only when the check
        // failed.
        ASSERT_FALSE(r) << c.head;
        EXPECT_EQ(r.error(), ProtocolError::protocol(*c.error));
    }
}

// The expected bytes are an address type (1 for IPv4, 3 for a name, 4 for IPv6), the address, and
// the port with its high byte first: 993 is 3 * 256 + 225, hence 0x03, 0xE1. A name carries its
// length in front, 12 for "mail.Example", and keeps its upper case letter.
TEST(Socks5, AddressEncoding) {
    struct Case {
        std::string host;
        Bytes want;
    };
    const Case cases[] = {
        {"127.0.0.1", {0x01, 127, 0, 0, 1, 0x03, 0xE1}},
        {"::1", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x03, 0xE1}},
        {"mail.Example",
         {0x03, 12, 'm', 'a', 'i', 'l', '.', 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0x03, 0xE1}},
        // Not a dotted IPv4 address: sent as a name for the proxy to resolve.
        {"127.1", {0x03, 5, '1', '2', '7', '.', '1', 0x03, 0xE1}},
    };
    for (const auto& c : cases) {
        // The byte already in the buffer shows that the encoder appends. If it cleared the buffer
        // first, skipping one byte below would drop the address type and the comparison would
        // fail.
        Bytes out{0xAA};
        ASSERT_TRUE(encode_socks5_address(out, c.host, 993)) << c.host;
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.want) << c.host;
    }
    // The length of a name travels in one byte, so 255 is the longest that fits. At 256 the
    // encoder must fail and leave the buffer as it was, without half an address in it.
    Bytes out;
    EXPECT_TRUE(encode_socks5_address(out, std::string(255, 'a'), 1));
    out.clear();
    EXPECT_FALSE(encode_socks5_address(out, std::string(256, 'a'), 1));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(socks5_reply_text(5), "连接被目标拒绝");
    // SOCKS5 assigns reply codes up to 8, so 9 is the first unknown one and 255 the last value a
    // byte can hold.
    EXPECT_EQ(socks5_reply_text(9), "未知错误码");
    EXPECT_EQ(socks5_reply_text(255), "未知错误码");
}

// ---- Scripted proxies on loopback ---------------------------------------

// Accepts one connection and runs `script` on it; the script records what it
// read into `received`.
class FakeServer {
public:
    using Script = std::function<awaitable<void>(tcp::socket&, std::string& received)>;

    // Port 0 lets the system pick a free port. The acceptor is bound and listening once
    // constructed, so port() is valid at once and a client may connect before the coroutine
    // reaches its accept.
    FakeServer(asio::io_context& io, Script script)
        : state_(std::make_shared<State>(
              tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
              std::move(script))) {
        asio::co_spawn(state_->acceptor.get_executor(), serve(state_), asio::detached);
    }
    // Ends an accept that is still waiting; a connection already accepted has its own socket and
    // goes on until the client closes it.
    ~FakeServer() {
        std::error_code ignored;
        state_->acceptor.close(ignored);
    }
    std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
    // Blocks until the script has returned, so call it only after a client has connected. A
    // promise hands out its future once, so a second call on the same server would throw.
    std::string received() { return state_->done.get_future().get(); }

private:
    // The serving coroutine shares the state, so an accept that completes
    // (aborted) on a worker thread after the test dropped the server still
    // finds its promise alive.
    struct State {
        State(tcp::acceptor a, Script s) : acceptor(std::move(a)), script(std::move(s)) {}
        tcp::acceptor acceptor;
        // Kept here and not in the coroutine's arguments because a script is a lambda coroutine
        // that reaches its captures through this object, which must outlive its suspensions.
        Script script;
        std::promise<std::string> done;
    };

    // Takes the pointer by value, so the coroutine's own frame holds a share of the state.
    static awaitable<void> serve(std::shared_ptr<State> st) {
        auto [ec, sock] = co_await st->acceptor.async_accept(nothrow);
        std::string received;
        // After a failed accept the script is skipped, but the promise is still set, with an empty
        // string.
        if (!ec)
            co_await st->script(sock, received);
        // Set before the draining loop, so that received() waits for the script only and not for
        // the client to hang up.
        st->done.set_value(received);
        // Keep the socket open until the client is done with it.
        char b;
        // Reads and discards until the client closes or an error occurs. Returning at once would
        // destroy the socket, and a client that should see silence or run into its deadline would
        // see a closed connection instead. If the script closed the socket itself, the first read
        // fails and the loop ends.
        for (;;) {
            auto [rec, n] = co_await sock.async_read_some(asio::buffer(&b, 1), nothrow);
            if (rec)
                break;
        }
    }
    std::shared_ptr<State> state_;
};

// The result has n characters whatever happens: if the peer closes early, the rest stay NUL. With
// 2 of 5 bytes received, the last three are '\0', so a comparison fails instead of the read
// hanging or throwing.
awaitable<std::string> read_n(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    co_await asio::async_read(s, asio::buffer(out), nothrow);
    co_return out;
}

// Reads one byte at a time so that nothing after the blank line is taken from the socket. If the
// connection ends first, it returns what has arrived so far.
awaitable<std::string> read_head(tcp::socket& s) {
    std::string out;
    char b;
    while (!out.ends_with("\r\n\r\n")) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), nothrow);
        if (ec)
            break;
        out.push_back(b);
    }
    co_return out;
}

// Takes the string by value so that the bytes live in this coroutine's frame until the write is
// done, even when the caller passes a temporary. A write error is ignored, as the client may have
// given up already.
awaitable<void> send(tcp::socket& s, std::string data) {
    co_await asio::async_write(s, asio::buffer(data), nothrow);
}

// Either error is set and first_bytes is empty, or the tunnel stood and first_bytes has as many
// characters as the test asked for.
struct Outcome {
    std::optional<ProtocolError> error;
    std::string first_bytes; // what the target side sent first, read through the tunnel
};

// A stand-in for the system's name lookup: it notes each name asked for and
// gives `answer`, at once or, when it stalls, only once the test lets it go.
// A stalled one is what getaddrinfo does while a DNS server stays silent:
// nothing the tunnel does can end it.
struct Lookup {
    Lookup(ResolveResult a, bool s) : answer(std::move(a)), stalls(s) {}
    // Runs on whichever thread drops the last reference, which may be a worker thread; a test
    // waits on the future of gone to learn of it.
    ~Lookup() { gone.set_value(); }

    // Returns a copy made under the lock, because look_up appends to the list on a runtime thread.
    std::vector<std::string> asked_names() {
        std::lock_guard lock(mutex);
        return asked;
    }

    ResolveResult answer;
    bool stalls;
    // Only the arrival of a value matters; the number sent is not looked at.
    Channel<int> gate;
    std::mutex mutex;
    std::vector<std::string> asked;
    // Set when the last holder, the lookup task included, has let go.
    std::promise<void> gone;
};

// Holds its own reference to the Lookup, so the object stays alive while the lookup is stalled,
// even after the tunnel and the test have let go of theirs.
awaitable<ResolveResult> look_up(std::shared_ptr<Lookup> l, std::string host, std::uint16_t port) {
    {
        // The inner block releases the mutex before the coroutine can suspend. It might resume on
        // another thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(l->mutex);
        l->asked.push_back(host + ":" + std::to_string(port));
    }
    if (l->stalls)
        co_await l->gate.receive();
    co_return l->answer;
}

HostResolver resolver_of(std::shared_ptr<Lookup> l) {
    // This lambda is not a coroutine itself; it hands copies to look_up, so a suspended lookup
    // does not depend on the resolver object still existing. The resolver holds a reference too,
    // so gone is not set before its copies are destroyed.
    return [l](std::string host, std::uint16_t port) { return look_up(l, std::move(host), port); };
}

class Tunnel : public ::testing::Test {
protected:
    Outcome run(std::string host, std::uint16_t port, std::optional<ProxyEndpoint> proxy,
                std::chrono::milliseconds timeout = 5000ms, std::size_t read = 1) {
        return run_with(system_resolve, std::move(host), port, std::move(proxy), timeout, read);
    }
    // Connects with the given resolver, then reads `read` bytes through the tunnel, blocking the
    // test thread until both are done.
    Outcome run_with(HostResolver resolve, std::string host, std::uint16_t port,
                     std::optional<ProxyEndpoint> proxy, std::chrono::milliseconds timeout = 5000ms,
                     std::size_t read = 1) {
        // Captures by reference, which works because this function stays in block_on until the
        // coroutine has delivered its Outcome.
        auto task = [&]() -> awaitable<Outcome> {
            Outcome out;
            auto s = co_await connect_via_proxy_with(resolve, host, port, proxy, timeout);
            if (!s) {
                out.error = s.error();
                co_return out;
            }
            // The time-out covers only the connect. A server script for a successful case must
            // therefore send at least `read` bytes or close, or this read would wait without end.
            out.first_bytes = co_await read_n(*s, read);
            co_return out;
        };
        return rt.block_on(task());
    }
    ProxyEndpoint http(std::uint16_t port) { return {ProxyKind::Http, "127.0.0.1", port, {}, {}}; }
    ProxyEndpoint socks(std::uint16_t port) {
        return {ProxyKind::Socks5, "127.0.0.1", port, {}, {}};
    }

    // The fixture is created anew for each test and outlives the locals of the test body, so the
    // fake servers are destroyed before the runtime they use.
    AsyncRuntime rt{2, 1};
};

TEST_F(Tunnel, HttpProxyLeavesTheTargetsFirstByteUnread) {
    FakeServer proxy(rt.io(), [](tcp::socket& s, std::string& got) -> awaitable<void> {
        got = co_await read_head(s);
        // The proxy's answer and the target's greeting in one packet.
        co_await send(s, "HTTP/1.1 200 Connection established\r\n\r\n* OK hi\r\n");
    });
    // Asks for four bytes of the greeting. A tunnel that read past the blank line into a buffer of
    // its own would lose some of them, and "* OK" would not match.
    auto r = run("imap.example.com", 993, http(proxy.port()), 5000ms, 4);
    // The message is built only when the check fails, so the error is there to be dereferenced.
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.first_bytes, "* OK");
    EXPECT_TRUE(proxy.received().starts_with("CONNECT imap.example.com:993 HTTP/1.1\r\n"));
}

TEST_F(Tunnel, HttpProxyHeadLimit) {
    // The fixed start is 20 bytes and the end 4, so a total of 4096 gives 4072 letters of padding.
    // A total below 24 would wrap around in the unsigned subtraction.
    auto head_of = [](std::size_t total) {
        // "HTTP/1.1 200 OK\r\n" + padding header + "\r\n\r\n", `total` bytes long.
        std::string start = "HTTP/1.1 200 OK\r\nX: ";
        return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    };
    struct Case {
        std::size_t size;
        bool ok;
    };
    // Pins the exact boundary: a head of 4097 bytes is still accepted and one of 4098 is refused.
    // The "Z" sent right behind the head shows that an accepted head of this size is consumed to
    // its last byte and no further.
    for (auto c : {Case{4096, true}, Case{4097, true}, Case{4098, false}}) {
        std::string head = head_of(c.size);
        FakeServer proxy(rt.io(), [&](tcp::socket& s, std::string& got) -> awaitable<void> {
            got = co_await read_head(s);
            co_await send(s, head + "Z");
        });
        auto r = run("h", 1, http(proxy.port()));
        if (c.ok) {
            EXPECT_FALSE(r.error) << c.size;
            EXPECT_EQ(r.first_bytes, "Z");
        } else {
            ASSERT_TRUE(r.error) << c.size;
            EXPECT_EQ(*r.error, ProtocolError::protocol("代理(HTTP) 响应头超长（>4KB）"));
        }
    }
}

TEST_F(Tunnel, HttpProxyFailures) {
    {
        FakeServer proxy(rt.io(), [](tcp::socket& s, std::string& got) -> awaitable<void> {
            got = co_await read_head(s);
            // Closing after the request was read gives the client an end of stream with no
            // response byte, which has a message of its own.
            s.close();
        });
        auto r = run("h", 1, http(proxy.port()));
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, ProtocolError::protocol("代理(HTTP) 连接提前关闭（无响应）"));
    }
    {
        FakeServer proxy(rt.io(), [](tcp::socket& s, std::string& got) -> awaitable<void> {
            got = co_await read_head(s);
            co_await send(s, "HTTP/1.1 204 No Content\r\n\r\n");
        });
        auto r = run("h", 1, http(proxy.port()));
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, ProtocolError::protocol("代理(HTTP) CONNECT 被拒（HTTP 204）"));
    }
}

// A proxy that accepts and never answers runs into the deadline; the text
// names the proxy and the target.
TEST_F(Tunnel, SilentProxyTimesOut) {
    for (auto kind : {ProxyKind::Http, ProxyKind::Socks5}) {
        FakeServer proxy(rt.io(), [](tcp::socket& s, std::string& got) -> awaitable<void> {
            // One byte is enough to see that the client has spoken. The server then drains the
            // rest and keeps the connection open, so only the deadline can end the attempt.
            got = co_await read_n(s, 1);
        });
        ProxyEndpoint p{kind, "127.0.0.1", proxy.port(), {}, {}};
        auto r = run("mail.test", 993, p, 100ms);
        ASSERT_TRUE(r.error);
        std::string k = kind == ProxyKind::Http ? "HTTP" : "SOCKS5";
        EXPECT_EQ(*r.error, ProtocolError::timeout("代理连接超时（" + k +
                                                   " 127.0.0.1:" + std::to_string(proxy.port()) +
                                                   " → mail.test:993）"));
    }
}

TEST_F(Tunnel, DirectConnection) {
    FakeServer target(
        rt.io(), [](tcp::socket& s, std::string&) -> awaitable<void> { co_await send(s, "!"); });
    auto ok = run("127.0.0.1", target.port(), std::nullopt);
    ASSERT_FALSE(ok.error) << ok.error->text();
    EXPECT_EQ(ok.first_bytes, "!");

    // A refusal is reported as itself, not as a time-out. The port stays
    // bound without listening while the test runs: a port let go could be
    // taken meanwhile by another test's socket (or by this test's own
    // connection as its source port, which then meets itself).
    tcp::socket holder(rt.io());
    holder.open(tcp::v4());
    holder.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t closed = holder.local_endpoint().port();
    // The time-out is generous so that the refusal comes first; a deadline error here would have
    // another kind and text.
    auto refused = run("127.0.0.1", closed, std::nullopt, 10s);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, ProtocolErrorKind::Io);
    EXPECT_EQ(refused.error->detail, std::make_error_code(std::errc::connection_refused).message());

    auto proxy_refused = run("h", 1, http(closed), 10s);
    ASSERT_TRUE(proxy_refused.error);
    // rfind with position 0 tests for a prefix. The system's own message follows and differs
    // between platforms, so it is not compared.
    EXPECT_EQ(proxy_refused.error->detail.rfind("代理(HTTP) 连接代理服务器失败 127.0.0.1: ", 0),
              0u);
}

TEST_F(Tunnel, HostTextWithLineBreaksNeverReachesTheWire) {
    bool connected = false;
    FakeServer proxy(rt.io(), [&](tcp::socket&, std::string&) -> awaitable<void> {
        connected = true;
        co_return;
    });
    // The length 3 is needed for the name with a NUL inside, since a string built from the bare
    // literal would end at "a".
    for (std::string host :
         {std::string("evil\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("x\n")}) {
        auto r = run(host, 993, http(proxy.port()));
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, ProtocolError::protocol("主机名含非法字符"));
    }
    // SOCKS5 sends names with a length and not in lines, yet the same host check applies to it.
    auto socks_target =
        run("a\r\nb", 993, ProxyEndpoint{ProxyKind::Socks5, "127.0.0.1", proxy.port(), {}, {}});
    ASSERT_TRUE(socks_target.error);
    EXPECT_EQ(*socks_target.error, ProtocolError::protocol("主机名含非法字符"));
    // The script would set the flag as soon as a connection was accepted, so this shows that the
    // names were refused before the proxy was contacted.
    EXPECT_FALSE(connected);
}

// "dom:user" with "pw" would reach the proxy as user "dom" with password
// "user:pw": refused before anything is sent.
TEST_F(Tunnel, HttpProxyUserNameWithColonIsRefused) {
    bool connected = false;
    FakeServer proxy(rt.io(), [&](tcp::socket&, std::string&) -> awaitable<void> {
        connected = true;
        co_return;
    });
    auto r =
        run("h", 1, ProxyEndpoint{ProxyKind::Http, "127.0.0.1", proxy.port(), "dom:user", "pw"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, ProtocolError::protocol("代理(HTTP) 用户名不能含冒号（:）"));
    EXPECT_FALSE(connected);
}

TEST_F(Tunnel, Socks5Exchanges) {
    const std::string ok_reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
    // An empty auth_reply or connect_reply tells the script to leave that step out, for exchanges
    // that need no login or that the client should abandon earlier.
    struct Case {
        const char* name;
        std::optional<std::string> user, pass;
        std::string method_reply;
        std::string auth_reply;
        std::string connect_reply;
        std::optional<std::string> error;
        std::string expect_greeting;
    };
    // A greeting is the version, the number of methods and the methods themselves: 0 for no login,
    // 2 for user name and password. Method 2 is offered only when both a name and a password are
    // set, so "user only" expects the short form.
    const std::string no_auth("\x05\x01\x00", 3);
    const std::string with_auth("\x05\x02\x00\x02", 4);
    // Refusals carry just the first four bytes of a reply, so the client must decide from these
    // and not wait for an address. The reply with an empty name is 7 bytes: four fixed ones, a
    // length of 0 and the port.
    const Case cases[] = {
        {"plain", {}, {}, std::string("\x05\x00", 2), "", ok_reply, std::nullopt, no_auth},
        {"user only", "u", {}, std::string("\x05\x00", 2), "", ok_reply, std::nullopt, no_auth},
        {"auth", "u", "p", std::string("\x05\x02", 2), std::string("\x01\x00", 2), ok_reply,
         std::nullopt, with_auth},
        {"domain reply with empty name",
         {},
         {},
         std::string("\x05\x00", 2),
         "",
         std::string("\x05\x00\x00\x03\x00\x00\x50", 7),
         std::nullopt,
         no_auth},
        {"method 2 without credentials",
         {},
         {},
         std::string("\x05\x02", 2),
         "",
         "",
         "代理(SOCKS5) 协商到不支持的方法 0x02",
         no_auth},
        {"no acceptable method",
         {},
         {},
         std::string("\x05\xff", 2),
         "",
         "",
         "代理(SOCKS5) 代理要求认证但未提供用户名密码（或方法不被接受）",
         no_auth},
        {"bad version",
         {},
         {},
         std::string("\x04\x00", 2),
         "",
         "",
         "代理(SOCKS5) 非法版本字节 0x04",
         no_auth},
        {"refused credentials", "u", "p", std::string("\x05\x02", 2), std::string("\x01\x01", 2),
         "", "代理(SOCKS5) 认证被拒（status=0x01：用户名或密码错误）", with_auth},
        {"target refused",
         {},
         {},
         std::string("\x05\x00", 2),
         "",
         std::string("\x05\x05\x00\x01", 4),
         "代理(SOCKS5) CONNECT 被拒（连接被目标拒绝）",
         no_auth},
        {"unknown code",
         {},
         {},
         std::string("\x05\x00", 2),
         "",
         std::string("\x05\x09\x00\x01", 4),
         "代理(SOCKS5) CONNECT 被拒（未知错误码）",
         no_auth},
        {"bad atyp",
         {},
         {},
         std::string("\x05\x00", 2),
         "",
         std::string("\x05\x00\x00\x02", 4),
         "代理(SOCKS5) 响应 ATYP 非法 0x02",
         no_auth},
        {"bad reply version",
         {},
         {},
         std::string("\x05\x00", 2),
         "",
         std::string("\x06\x00\x00\x01", 4),
         "代理(SOCKS5) CONNECT 响应版本非法 0x06",
         no_auth},
    };
    for (const auto& c : cases) {
        FakeServer proxy(rt.io(), [&](tcp::socket& s, std::string& got) -> awaitable<void> {
            got = co_await read_n(s, c.expect_greeting.size());
            co_await send(s, c.method_reply);
            if (!c.auth_reply.empty()) {
                // The login for "u" and "p" takes 5 bytes: version 1, length 1, 'u', length 1,
                // 'p'.
                got += co_await read_n(s, 5);
                co_await send(s, c.auth_reply);
            }
            if (c.connect_reply.empty())
                co_return;
            // The size of the CONNECT request for mail.test: three fixed bytes, the address type,
            // the name's length, its nine letters and two bytes of port, 16 in all.
            got += co_await read_n(s, 3 + 1 + 1 + 9 + 2);
            // The "T" plays the target's first byte. It arrives as expected only if the client
            // reads exactly the length of the reply, which varies with the address type.
            co_await send(s, c.connect_reply + "T");
        });
        ProxyEndpoint p = socks(proxy.port());
        p.username = c.user;
        p.password = c.pass;
        auto r = run("mail.test", 993, p);
        if (c.error) {
            ASSERT_TRUE(r.error) << c.name;
            EXPECT_EQ(*r.error, ProtocolError::protocol(*c.error)) << c.name;
        } else {
            EXPECT_FALSE(r.error) << c.name << ": " << r.error->text();
            EXPECT_EQ(r.first_bytes, "T") << c.name;
        }
        // Waits for the script to finish, so the bytes compared below are complete.
        std::string got = proxy.received();
        EXPECT_EQ(got.substr(0, c.expect_greeting.size()), c.expect_greeting) << c.name;
        if (c.auth_reply.size()) {
            EXPECT_EQ(got.substr(c.expect_greeting.size(), 5), std::string("\x01\x01u\x01p", 5))
                << c.name;
        }
    }
}

TEST_F(Tunnel, Socks5ShortReplyAndOverlongNames) {
    FakeServer proxy(rt.io(), [](tcp::socket& s, std::string& got) -> awaitable<void> {
        got = co_await read_n(s, 3);
        // Half of the two-byte method reply. Shutting down the sending side then gives the client
        // an end of stream where the second byte should be, while the server can still read.
        co_await send(s, std::string("\x05", 1));
        s.shutdown(tcp::socket::shutdown_send);
    });
    auto r = run("h", 1, socks(proxy.port()));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->detail.rfind("代理(SOCKS5) 方法协商响应不完整: ", 0), 0u) << r.error->detail;

    // No fake server is started for the overlong names: the length checks have to report before a
    // connection is needed, otherwise the error would be about reaching the proxy.
    ProxyEndpoint p = socks(1);
    auto longname = run(std::string(256, 'a'), 1, p);
    ASSERT_TRUE(longname.error);
    EXPECT_EQ(*longname.error, ProtocolError::protocol("代理(SOCKS5) 目标主机名超过 255 字节"));
    // Both limits come from the single length byte in front of each field. The host is short again
    // in this case, so only the user name can be what is refused.
    p.username = std::string(256, 'u');
    p.password = "p";
    auto longuser = run("h", 1, p);
    ASSERT_TRUE(longuser.error);
    EXPECT_EQ(*longuser.error, ProtocolError::protocol("代理(SOCKS5) 用户名或密码超过 255 字节"));
}

// The lookup's answer is what the tunnel connects to; its failure is
// reported as itself, and through a proxy only the proxy's name is looked up.
TEST_F(Tunnel, LookupAnswers) {
    FakeServer target(
        rt.io(), [](tcp::socket& s, std::string&) -> awaitable<void> { co_await send(s, "!"); });
    // Carries the fake target's port while the tests ask for 993, so the direct case succeeds only
    // if the tunnel uses the endpoint from the lookup as it stands, port included.
    const tcp::endpoint reachable(asio::ip::address_v4::loopback(), target.port());
    const std::error_code not_found = asio::error::host_not_found;
    struct Case {
        const char* name;
        ResolveResult answer;
        std::optional<ProxyEndpoint> proxy;
        std::string asked;
        std::optional<ProtocolError> error;
    };
    // Only the first case reaches the target, which accepts a single connection. An empty address
    // list must be reported like an unknown name, and a failed lookup of the proxy's name gets the
    // text for an unreachable proxy.
    const Case cases[] = {
        {"direct", ResolvedEndpoints{reachable}, std::nullopt, "mail.test:993", std::nullopt},
        {"unknown name", std::unexpected(not_found), std::nullopt, "mail.test:993",
         ProtocolError::io(not_found)},
        {"no address", ResolvedEndpoints{}, std::nullopt, "mail.test:993",
         ProtocolError::io(not_found)},
        {"unknown proxy", std::unexpected(not_found),
         ProxyEndpoint{ProxyKind::Http, "proxy.test", 3128, {}, {}}, "proxy.test:3128",
         ProtocolError::protocol("代理(HTTP) 连接代理服务器失败 proxy.test: " +
                                 not_found.message())},
    };
    for (const auto& c : cases) {
        auto lookup = std::make_shared<Lookup>(c.answer, false);
        auto r = run_with(resolver_of(lookup), "mail.test", 993, c.proxy);
        // Compares the whole list, so a second lookup, such as one for mail.test when a proxy is
        // set, would fail the test.
        EXPECT_EQ(lookup->asked_names(), std::vector<std::string>{c.asked}) << c.name;
        if (c.error) {
            ASSERT_TRUE(r.error) << c.name;
            EXPECT_EQ(*r.error, *c.error) << c.name;
        } else {
            EXPECT_FALSE(r.error) << c.name << ": " << r.error->text();
            EXPECT_EQ(r.first_bytes, "!") << c.name;
        }
    }
}

// A lookup that never answers must not hold the connect past its time-out.
// Once let go, its late answer (a live address) is dropped by a tunnel that
// no longer exists; the sanitizers watch that this touches nothing freed.
TEST_F(Tunnel, StalledLookupEndsAtTheDeadline) {
    FakeServer late_target(rt.io(),
                           [](tcp::socket&, std::string&) -> awaitable<void> { co_return; });
    const tcp::endpoint reachable(asio::ip::address_v4::loopback(), late_target.port());
    struct Case {
        std::optional<ProxyEndpoint> proxy;
        std::string timeout_text;
    };
    const Case cases[] = {
        {std::nullopt, "TCP 连接超时（mail.test:993）"},
        {ProxyEndpoint{ProxyKind::Http, "proxy.test", 3128, {}, {}},
         "代理连接超时（HTTP proxy.test:3128 → mail.test:993）"},
        {ProxyEndpoint{ProxyKind::Socks5, "proxy.test", 1080, {}, {}},
         "代理连接超时（SOCKS5 proxy.test:1080 → mail.test:993）"},
    };
    for (const auto& c : cases) {
        auto lookup = std::make_shared<Lookup>(ResolvedEndpoints{reachable}, true);
        // Taken while the Lookup still exists; the future stays usable after the promise is
        // destroyed with it.
        auto gone = lookup->gone.get_future();
        auto r = run_with(resolver_of(lookup), "mail.test", 993, c.proxy, 100ms);
        ASSERT_TRUE(r.error) << c.timeout_text;
        EXPECT_EQ(*r.error, ProtocolError::timeout(c.timeout_text));
        EXPECT_EQ(lookup->asked_names().size(), 1u) << c.timeout_text;
        // Lets the stalled lookup go on only now, after the tunnel has already reported its
        // time-out, so that its answer is sure to come late.
        lookup->gate.send(1);
        // Without dropping the test's own reference the Lookup would never be destroyed and the
        // wait below would not end.
        lookup.reset();
        // Waits until the lookup task has let go as well, so the late answer is dealt with inside
        // this round and not during the next case or while the fixture is torn down.
        gone.wait();
    }
}

} // namespace
