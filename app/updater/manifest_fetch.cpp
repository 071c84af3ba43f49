#include "updater/manifest_fetch.hpp"

#include "api/api_error.hpp"
#include "api/core_task.hpp"
#include "common/text.hpp"
#include "protocol/proxy_tunnel.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/tls.hpp"
#include "updater/http_lines.hpp"
#include "updater/https_target.hpp"

#include <algorithm>
#include <cstdlib>

namespace orvan::updater {

namespace {

using protocol::ProtocolError;

// Room for the status line and headers on top of the body limit.
constexpr std::size_t kHeadAllowance = 65'536;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::chrono::milliseconds remaining(Deadline until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::string too_large_text(std::size_t limit) {
    return "清单响应超过 " + std::to_string(limit) + " 字节上限";
}

struct Head {
    std::uint16_t status = 0;
    BodyFraming framing;
};

std::expected<Head, ProtocolError> parse_head(std::string_view head) {
    auto first_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, first_end);
    auto code = parse_status_code(status_line);
    if (!code)
        return std::unexpected(
            ProtocolError::protocol("HTTP 状态行非法: " + utf8_lossy(status_line)));
    Head out{*code, {}};
    std::string_view rest =
        first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        (void)out.framing.take_header_line(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 2);
    }
    return out;
}

// True once the response is known to be whole without waiting for the
// server to close: the announced length has arrived.
bool complete(std::string_view received, std::size_t max_body) {
    auto head_end = received.find(kHeadEnd);
    if (head_end == std::string_view::npos)
        return false;
    auto head = parse_head(received.substr(0, head_end));
    if (!head || head->framing.chunked || !head->framing.content_length)
        return false;
    auto length = *head->framing.content_length;
    return length <= max_body && received.size() - head_end - kHeadEnd.size() >= length;
}

asio::awaitable<std::expected<std::string, ProtocolError>>
exchange(const HttpsTarget& where, const UpdateLimits& limits, Deadline until,
         const std::string& timeout_text) {
    auto timed_out = [&] { return std::unexpected(ProtocolError::timeout(timeout_text)); };
    auto socket = co_await protocol::connect_via_proxy(where.host, where.port, std::nullopt,
                                                       remaining(until));
    if (!socket) {
        if (socket.error().is_timeout())
            co_return timed_out();
        co_return std::unexpected(std::move(socket.error()));
    }
    auto tls = co_await protocol::tls_handshake_within(std::move(*socket), where.host,
                                                       remaining(until), timeout_text);
    if (!tls)
        co_return std::unexpected(std::move(tls.error()));
    protocol::MailStream& stream = *tls;

    std::string request = request_head(where.path, where.host, "application/json");
    auto sent = co_await protocol::write_within(stream, as_bytes(request), remaining(until), until);
    if (!sent) {
        if (sent.error().failure == protocol::StreamFailure::Timeout)
            co_return timed_out();
        co_return std::unexpected(ProtocolError::io(sent.error().error));
    }

    const std::size_t max_total = limits.manifest_max_bytes + kHeadAllowance;
    std::string received;
    while (!complete(received, limits.manifest_max_bytes)) {
        auto got = co_await fill_or_end(stream, remaining(until), until);
        if (!got) {
            if (got.error().failure == protocol::StreamFailure::Closed)
                break;
            if (got.error().failure == protocol::StreamFailure::Timeout)
                co_return timed_out();
            co_return std::unexpected(ProtocolError::io(got.error().error));
        }
        if (received.size() + got->size() > max_total) {
            stream.close();
            co_return std::unexpected(
                ProtocolError::protocol(too_large_text(limits.manifest_max_bytes)));
        }
        received.append(as_text(*got));
        stream.consume(got->size());
    }
    stream.close();
    co_return received;
}

} // namespace

std::string manifest_url(const UpdaterSettings& settings) {
    if (const char* value = std::getenv("ORVAN_UPDATE_URL"); value && is_valid_utf8(value))
        return value;
    return settings.manifest_url;
}

std::optional<std::string> decode_chunked(std::string_view body) {
    std::string data;
    for (;;) {
        auto line_end = body.find("\r\n");
        if (line_end == std::string_view::npos)
            return std::nullopt;
        auto size = parse_chunk_size(body.substr(0, line_end));
        if (!size)
            return std::nullopt;
        body.remove_prefix(line_end + 2);
        if (*size == 0)
            return data;
        if (*size > body.size() || body.size() - *size < 2 || body.substr(*size, 2) != "\r\n")
            return std::nullopt;
        data.append(body.substr(0, *size));
        body.remove_prefix(*size + 2);
    }
}

asio::awaitable<std::expected<std::string, ProtocolError>>
fetch_manifest_body(std::string url, UpdateLimits limits) {
    auto where = manifest_target(url);
    if (!where)
        co_return std::unexpected(ProtocolError::protocol("升级探测仅支持 https"));
    if (!valid_request_path(where->path))
        co_return std::unexpected(ProtocolError::protocol("清单地址含非法字符"));
    if (auto name = protocol::tls_server_name(where->host); !name)
        co_return std::unexpected(std::move(name.error()));

    const Deadline until = deadline_after(limits.manifest_timeout);
    const std::string timeout_text =
        "清单请求超时（" + seconds_text(limits.manifest_timeout) + "）";
    auto received = co_await exchange(*where, limits, until, timeout_text);
    if (!received)
        co_return std::unexpected(std::move(received.error()));

    std::string_view response = *received;
    auto head_end = response.find(kHeadEnd);
    if (head_end == std::string_view::npos)
        co_return std::unexpected(ProtocolError::protocol("HTTP 响应缺 body"));
    auto head = parse_head(response.substr(0, head_end));
    if (!head)
        co_return std::unexpected(std::move(head.error()));
    if (head->status != 200)
        co_return std::unexpected(
            ProtocolError::protocol("HTTP " + std::to_string(head->status) + ": 更新清单拉取被拒"));
    std::string_view raw = response.substr(head_end + kHeadEnd.size());
    std::string body;
    if (head->framing.chunked) {
        auto data = decode_chunked(raw);
        if (!data)
            co_return std::unexpected(ProtocolError::protocol("清单 chunked 编码非法"));
        body = std::move(*data);
    } else if (auto length = head->framing.content_length) {
        if (*length > limits.manifest_max_bytes)
            co_return std::unexpected(
                ProtocolError::protocol(too_large_text(limits.manifest_max_bytes)));
        if (raw.size() < *length)
            co_return std::unexpected(ProtocolError::protocol("清单响应不完整: 收到 " +
                                                              std::to_string(raw.size()) + "/" +
                                                              std::to_string(*length)));
        body = std::string(raw.substr(0, *length));
    } else {
        body = std::string(raw);
    }
    if (body.size() > limits.manifest_max_bytes)
        co_return std::unexpected(
            ProtocolError::protocol(too_large_text(limits.manifest_max_bytes)));
    co_return utf8_lossy(body);
}

asio::awaitable<std::expected<UpdateManifest, std::string>>
fetch_manifest(const api::CoreSlot& core_slot, UpdaterSettings settings) {
    std::string url = manifest_url(settings);
    auto core = core_slot.get();
    if (!core)
        co_return std::unexpected(std::string(api::kCoreNotReadyText));
    auto task = fetch_manifest_body(std::move(url), settings.limits);
    auto joined = co_await api::run_core_task(*core, std::move(task));
    if (!joined)
        co_return std::unexpected(
            api::format_api_error(api::ApiError::store("join: " + joined.error())));
    if (!*joined)
        co_return std::unexpected(api::format_api_error(
            api::ApiError::protocol(protocol::format_protocol_error(joined->error()))));
    co_return read_manifest(**joined);
}

} // namespace orvan::updater
