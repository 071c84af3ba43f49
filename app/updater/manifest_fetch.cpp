/*
 * Fetches the manifest with a single HTTPS request and turns each failure into a text for display.
 * fetch_manifest needs an open core, runs fetch_manifest_body on it as a task, and hands the
 * resulting body to read_manifest. fetch_manifest_body checks the address before any connection is
 * made, then sets the one deadline that exchange shares among connecting, handshake, sending and
 * reading. Errors travel as ProtocolError up to fetch_manifest, which formats them.
 */
#include "updater/manifest_fetch.hpp"

#include "api/api_error.hpp"
#include "api/core_task.hpp"
#include "common/text.hpp"
#include "protocol/http_response.hpp"
#include "protocol/proxy_tunnel.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/tls.hpp"
#include "updater/https_target.hpp"

#include <algorithm>
#include <cstdlib>

namespace orvan::updater {

namespace {

using protocol::ProtocolError;

using protocol::HttpFailure;
using protocol::HttpReadError;
using protocol::ProtocolError;

// The status line and the headers, beside the body's own limit.
constexpr std::size_t kHeadAllowance = 65'536;

// Each step is given what is left of the shared deadline, not a fresh limit: if connecting took 4
// s of 10 s, the handshake gets 6 s.
std::chrono::milliseconds remaining(Deadline until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::string too_large_text(std::size_t limit) {
    return "清单响应超过 " + std::to_string(limit) + " 字节上限";
}

ProtocolError read_failure(const HttpReadError& error, const UpdateLimits& limits,
                           const std::string& timeout_text) {
    switch (error.failure) {
    case HttpFailure::Timeout:
        return ProtocolError::timeout(timeout_text);
    case HttpFailure::Closed:
        // A connection closed before the head was complete is reported as a missing body; one
        // closed later falls through to the reader's own error.
        if (error.part == protocol::HttpPart::StatusLine ||
            error.part == protocol::HttpPart::Headers)
            return ProtocolError::protocol("HTTP 响应缺 body");
        break;
    case HttpFailure::BodyTooLarge:
        return ProtocolError::protocol(too_large_text(limits.manifest_max_bytes));
    default:
        break;
    }
    return error.to_protocol_error();
}

// The body of a 200 answer.
asio::awaitable<std::expected<std::string, ProtocolError>>
exchange(const HttpsTarget& where, const UpdateLimits& limits, Deadline until,
         const std::string& timeout_text) {
    auto timed_out = [&] { return std::unexpected(ProtocolError::timeout(timeout_text)); };
    auto socket = co_await protocol::connect_via_proxy(where.host, where.port, std::nullopt,
                                                       remaining(until));
    if (!socket) {
        // Time-outs are replaced by the common text, so the message is the same whichever step ran
        // out of time.
        if (socket.error().is_timeout())
            co_return timed_out();
        co_return std::unexpected(std::move(socket.error()));
    }
    auto tls = co_await protocol::tls_handshake_within(std::move(*socket), where.host,
                                                       remaining(until), timeout_text);
    if (!tls)
        co_return std::unexpected(std::move(tls.error()));
    // Refers into tls, which must stay alive until the last read; the reader below works on this
    // same stream.
    protocol::MailStream& stream = *tls;

    // A named local, so the bytes stay valid while the write is suspended.
    std::string request = request_head(where.path, where.host, "application/json");
    auto sent = co_await protocol::write_within(stream, as_bytes(request), remaining(until), until);
    if (!sent) {
        if (sent.error().failure == protocol::StreamFailure::Timeout)
            co_return timed_out();
        co_return std::unexpected(ProtocolError::io(sent.error().error));
    }

    protocol::HttpReadLimits read_limits;
    read_limits.max_head_bytes = kHeadAllowance;
    // Equal to the limit of the whole head, so one long header line may use all of the allowance.
    read_limits.max_line_bytes = kHeadAllowance;
    read_limits.max_body_bytes = limits.manifest_max_bytes;
    protocol::HttpResponseReader reader(stream, read_limits);
    // The first value is worked out once and not refreshed between reads, so it is the deadline
    // beside it that bounds them all together.
    const protocol::HttpReadTime time{remaining(until), until};
    auto head = co_await reader.read_head(time);
    if (!head)
        co_return std::unexpected(read_failure(head.error(), limits, timeout_text));
    // Anything but 200 is refused, redirects included: a 302 is an error here and is not followed.
    if ((*head)->status != 200)
        co_return std::unexpected(ProtocolError::protocol(
            "HTTP " + std::to_string((*head)->status) + ": 更新清单拉取被拒"));
    // A chunked body marks its own end, so an announced length is ignored and the completeness
    // check at the end does not apply.
    const auto length = (*head)->chunked() ? std::nullopt : (*head)->content_length();
    // Refuses an oversized body before reading any of it; a body without an announced length is
    // held by the reader's own limit.
    if (length && *length > limits.manifest_max_bytes)
        co_return std::unexpected(
            ProtocolError::protocol(too_large_text(limits.manifest_max_bytes)));

    std::string body;
    for (;;) {
        auto piece = co_await reader.read_body(time);
        if (!piece)
            co_return std::unexpected(read_failure(piece.error(), limits, timeout_text));
        // An empty piece marks the end of the body.
        if (piece->empty())
            break;
        body.append(as_text(*piece));
    }
    stream.close();
    // A connection that closes early can look like a normal end, so the size is compared with the
    // announced one: 700 bytes of 1000 fail with "700/1000".
    if (length && body.size() < *length)
        co_return std::unexpected(ProtocolError::protocol(
            "清单响应不完整: 收到 " + std::to_string(body.size()) + "/" + std::to_string(*length)));
    co_return body;
}

} // namespace

std::string manifest_url(const UpdaterSettings& settings) {
    // The null test has to come first, as getenv gives null for an unset variable. An empty value
    // is returned too, and manifest_target then refuses it.
    if (const char* value = std::getenv("ORVAN_UPDATE_URL"); value && is_valid_utf8(value))
        return value;
    return settings.manifest_url;
}

asio::awaitable<std::expected<std::string, ProtocolError>>
fetch_manifest_body(std::string url, UpdateLimits limits) {
    auto where = manifest_target(url);
    if (!where)
        co_return std::unexpected(ProtocolError::protocol("升级探测仅支持 https"));
    if (!valid_request_path(where->path))
        co_return std::unexpected(ProtocolError::protocol("清单地址含非法字符"));
    // Only the failure matters here: a host that cannot serve as a TLS server name is refused
    // before anything connects.
    if (auto name = protocol::tls_server_name(where->host); !name)
        co_return std::unexpected(std::move(name.error()));

    // The clock starts inside the coroutine, so time spent before the task begins to run does not
    // count against the limit.
    const Deadline until = deadline_after(limits.manifest_timeout);
    const std::string timeout_text =
        "清单请求超时（" + seconds_text(limits.manifest_timeout) + "）";
    auto body = co_await exchange(*where, limits, until, timeout_text);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    // Applied to the whole body rather than to each piece, because a character split between two
    // pieces would be replaced by mistake.
    co_return utf8_lossy(*body);
}

asio::awaitable<std::expected<UpdateManifest, std::string>>
fetch_manifest(const api::CoreSlot& core_slot, UpdaterSettings settings) {
    std::string url = manifest_url(settings);
    // Read once, before the first wait; the rest of the call uses this result and does not look at
    // the slot again.
    auto core = core_slot.get();
    if (!core)
        co_return std::unexpected(std::string(api::kCoreNotReadyText));
    auto task = fetch_manifest_body(std::move(url), settings.limits);
    auto joined = co_await api::run_core_task(*core, std::move(task));
    // Two results are nested: the outer one fails when the task itself did not complete, the inner
    // one, tested next, when the request failed.
    if (!joined)
        co_return std::unexpected(
            api::format_api_error(api::ApiError::store("join: " + joined.error())));
    if (!*joined)
        co_return std::unexpected(api::format_api_error(
            api::ApiError::protocol(protocol::format_protocol_error(joined->error()))));
    // Parsing happens after the join, in this coroutine and not in the task, and its errors are
    // passed on without a prefix.
    co_return read_manifest(**joined);
}

} // namespace orvan::updater
