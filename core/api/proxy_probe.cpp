/*
 * Tests whether a mail server can be reached through the proxy setting in force and answers with
 * one JSON text. The command resolves the proxy, picks a target from the stored accounts or the
 * fallback, then runs the probe under a deadline. The probe itself goes in a fixed order of
 * connection, TLS handshake and greeting, and the first step that fails supplies the detail of the
 * result. Such failures still give a normal answer with "ok" false; an unusable proxy setting or a
 * failed database step is returned as an ApiError instead.
 */
#include "api/proxy_probe.hpp"

#include "api/core.hpp"
#include "api/probe_task.hpp"
#include "api/proxy.hpp"
#include "common/text.hpp"
#include "protocol/proxy_tunnel.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/tls.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

namespace orvan::api {

namespace {

constexpr const char* kPlainTargetText = "明文（探测目标未启用 TLS）";
constexpr const char* kBadServerNameText = "SNI 主机名非法";
constexpr const char* kEmptyGreetingText = "TLS 握手成功（问候未完整到达）";
constexpr const char* kProbeTimeoutText = "探测超时（25s）";

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::string stream_error_text(const protocol::StreamError& error) {
    if (error.failure == protocol::StreamFailure::Timeout)
        return "超时";
    return error.error.message();
}

ProxyProbeResult probe_result(bool ok, std::string detail) {
    return ProxyProbeResult{ok, std::move(detail)};
}

ProbeTarget target_of(std::string host, std::uint16_t port, bool tls) {
    return ProbeTarget{std::move(host), port, tls};
}

// Reads at most one line of the greeting, bounded in bytes and in time; the
// bytes up to the end of the stream when it ends first.
asio::awaitable<std::expected<std::string, std::string>>
read_greeting(protocol::MailStream& stream, std::chrono::milliseconds limit, Deadline until) {
    std::string greeting;
    // The size is checked in both loops because one read can bring more than the room left: with
    // 200 bytes held and 100 arriving without a line feed, 56 are copied and the other 44 stay in
    // the stream.
    while (greeting.size() < kGreetingMaxBytes) {
        // Each read is given the whole `limit` again, while `until` stays the same instant, so it
        // is `until` that bounds a server sending its greeting in many small pieces.
        auto got = co_await protocol::fill_within(stream, limit, until);
        if (!got) {
            // An end of stream is not a failure here: what has arrived so far is returned,
            // possibly nothing, and classify_greeting decides what it means. Other failures drop
            // the partial text.
            if (got.error().failure == protocol::StreamFailure::Closed)
                break;
            co_return std::unexpected(stream_error_text(got.error()));
        }
        const ByteView bytes = *got;
        std::size_t taken = 0;
        bool line_end = false;
        while (taken < bytes.size() && greeting.size() < kGreetingMaxBytes) {
            const char c = static_cast<char>(bytes[taken++]);
            greeting.push_back(c);
            if (c == '\n') {
                line_end = true;
                break;
            }
        }
        // Only the bytes copied are consumed, so whatever follows the line feed is left unread.
        stream.consume(taken);
        if (line_end)
            break;
    }
    co_return greeting;
}

} // namespace

ProbeTarget proxy_test_fallback_target() {
    // A value that does not parse, or whose host holds a line break or NUL, is passed over
    // silently in favour of the default server. TLS is set whatever the port, so "host:143" is
    // still probed with an immediate handshake.
    if (const char* value = std::getenv(kProxyTestTargetEnv)) {
        auto parsed = protocol::parse_host_port(value, kDefaultProxyTestPort);
        if (parsed && !has_cr_lf_or_nul(parsed->first))
            return target_of(std::move(parsed->first), parsed->second, true);
    }
    return target_of(kDefaultProxyTestHost, kDefaultProxyTestPort, true);
}

// Having no suitable account is an empty optional, not an error: the caller then uses the fallback
// target, whereas a failed load ends the command.
store::StoreResult<std::optional<ProbeTarget>> proxy_probe_target(store::Database& db) {
    auto rows = store::load_all_accounts(db);
    if (!rows)
        return std::unexpected(rows.error());
    for (const auto& row : *rows) {
        if (!row.is_enabled || !row.imap_host || !row.imap_port || !row.imap_security)
            continue;
        return std::optional<ProbeTarget>(target_of(*row.imap_host,
                                                    static_cast<std::uint16_t>(*row.imap_port),
                                                    *row.imap_security != store::Security::Plain));
    }
    return std::optional<ProbeTarget>();
}

std::string cut_greeting(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return std::string(text);
    // The text is longer than `max_bytes`, so text[end] is in range. Bytes of the form 10xxxxxx
    // continue a character: with a limit of 60 and a three-byte character at 59 to 61, byte 60 is
    // a continuation, `end` steps back to 59 and the whole character is dropped. The "…" comes on
    // top of the limit.
    std::size_t end = max_bytes;
    // Back to the start of the character byte `end` falls in.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "…";
}

ProxyProbeResult classify_greeting(std::string_view bytes) {
    // Decoding comes first, so that the trimming, the cut and the answer work on valid UTF-8 even
    // when the server sent other bytes.
    const std::string decoded = utf8_lossy(bytes);
    const std::string_view greeting = trim_white_space(decoded);
    // The handshake has already succeeded by the time a greeting is judged, so an empty or blank
    // one still counts as success. A greeting with any other beginning than the two below is a
    // failure, and is shown whole.
    if (greeting.empty())
        return probe_result(true, kEmptyGreetingText);
    if (starts_with(greeting, "* OK") || starts_with(greeting, "* PREAUTH"))
        return probe_result(true, "TLS 握手成功 + IMAP 问候「" +
                                      cut_greeting(greeting, kGreetingShownBytes) + "」");
    return probe_result(false, "TLS 后异常响应「" + std::string(greeting) + "」");
}

asio::awaitable<ProxyProbeResult> probe_proxy(ProbeTarget target,
                                              std::optional<protocol::ProxyEndpoint> proxy,
                                              ProxyProbeLimits limits) {
    const Deadline until = deadline_after(limits.total);
    auto socket = co_await protocol::connect_via_proxy(target.host, target.port, std::move(proxy),
                                                       limits.connect);
    if (!socket)
        co_return probe_result(false, protocol::format_protocol_error(socket.error()));
    // For a plain target the opened connection is the whole test: it is closed without reading a
    // greeting.
    if (!target.tls) {
        std::error_code ignored;
        socket->close(ignored);
        co_return probe_result(true, kPlainTargetText);
    }
    // Checked before the handshake so that a host unfit as a server name gets its own text instead
    // of a general handshake failure.
    if (!protocol::tls_server_name(target.host))
        co_return probe_result(false, kBadServerNameText);

    // The handshake gets its own limit or what is left of the total, whichever is shorter: with
    // the default limits and 20 s spent connecting, min(10 s, 5 s) gives 5 s. The remainder can be
    // zero or negative once the total is used up, hence the floor of 1 ms below.
    const auto exchange =
        std::min(limits.exchange, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now()));
    auto stream = co_await protocol::tls_handshake_within(
        std::move(*socket), target.host, std::max(exchange, std::chrono::milliseconds(1)),
        "TLS 握手超时");
    if (!stream)
        co_return probe_result(false, "TLS 握手失败: " + stream.error().detail);

    auto greeting = co_await read_greeting(*stream, limits.exchange, until);
    stream->close();
    if (!greeting)
        co_return probe_result(false, "代理链路读取失败: " + greeting.error());
    co_return classify_greeting(*greeting);
}

std::string proxy_test_result_text(const ProxyProbeResult& result, std::string_view proxy_text,
                                   const ProbeTarget& target) {
    const std::string where = target.host + ":" + std::to_string(target.port);
    // nlohmann::json keeps its keys sorted, which is the order the page reads.
    nlohmann::json out;
    out["detail"] = "经" + std::string(proxy_text) + "连接 " + where +
                    (result.ok ? " 成功 — " : " 失败 — ") + result.detail;
    out["ok"] = result.ok;
    out["proxy"] = proxy_text;
    out["target"] = where;
    out["tls"] = target.tls;
    // The detail can carry text from the system or the server; with `replace`, invalid UTF-8 in it
    // is substituted, where the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<ApiResult<std::string>> proxy_config_test(std::shared_ptr<AppCore> core,
                                                          ProxyProbeLimits limits) {
    auto proxy = effective_proxy(*core);
    if (!proxy)
        co_return std::unexpected(ApiError::config(std::move(proxy.error())));
    const std::string proxy_text = *proxy ? protocol::describe_proxy(**proxy) : "直连";

    auto found =
        co_await run_db_step(*core, [](store::Database& db) { return proxy_probe_target(db); });
    if (!found)
        co_return std::unexpected(found.error());
    const ProbeTarget target = *found ? std::move(**found) : proxy_test_fallback_target();

    const auto deadline = deadline_after(limits.total);
    // The probe gets copies of the target and the proxy, as the target is needed again for the
    // answer. An awaitable starts only when it is run, so the probe's own deadline is counted from
    // then, not from the line above.
    auto outcome = co_await await_probe(*core, probe_proxy(target, *proxy, limits), deadline);
    ProxyProbeResult result;
    // A value is the probe's own verdict, a failure means it ended without one, and neither means
    // that the time ran out. All three become a result, so the page gets the same JSON shape each
    // time.
    if (outcome.value)
        result = std::move(*outcome.value);
    else if (outcome.failure)
        result = probe_result(false, "join: " + *outcome.failure);
    else
        result = probe_result(false, kProbeTimeoutText);
    co_return proxy_test_result_text(result, proxy_text, target);
}

} // namespace orvan::api
