#include "updater/download.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "protocol/proxy_tunnel.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/tls.hpp"
#include "updater/http_lines.hpp"
#include "updater/https_target.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>

namespace orvan::updater {

namespace {

namespace fs = std::filesystem;
using protocol::MailStream;
using protocol::StreamFailure;

constexpr std::uint64_t kProgressStep = 65'536;

using AttemptResult = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

std::string with_error(std::string_view prefix, const std::error_code& ec) {
    return std::string(prefix) + ec.message();
}

// One attempt's state: the partial file and the bytes counted into it.
struct Attempt {
    const UpdateLimits& limits;
    const DownloadProgress& progress;
    UniqueFd file;
    std::uint64_t count = 0;
    std::uint64_t last_report = 0;

    Deadline idle_deadline() const { return deadline_after(limits.read_idle_timeout); }
    std::string idle_timeout_text() const {
        return "读空闲超时（" + seconds_text(limits.read_idle_timeout) + "）";
    }

    AttemptResult store(ByteView bytes, std::optional<std::uint64_t> total) {
        if (auto written = write_all(file.get(), bytes); !written)
            return fail(with_error(".part 写入失败: ", written.error()));
        count += bytes.size();
        if (count - last_report >= kProgressStep) {
            last_report = count;
            if (progress)
                progress(count, total);
        }
        return {};
    }
};

// "{what}读取超时（{limit}）" or "{what}读取失败: {error}".
std::unexpected<std::string> read_failure(std::string_view what, const LineError& error,
                                          std::chrono::milliseconds limit) {
    if (error.failure == LineFailure::Timeout)
        return fail(std::string(what) + "读取超时（" + seconds_text(limit) + "）");
    return fail(std::string(what) + "读取失败: " + error.text());
}

// The status line and the header lines, within one deadline.
asio::awaitable<std::expected<BodyFraming, std::string>> read_head(MailStream& stream,
                                                                   const UpdateLimits& limits) {
    const Deadline until = deadline_after(limits.head_timeout);
    auto status = co_await read_line(stream, limits.max_line_bytes, until, true);
    if (!status)
        co_return read_failure("状态行", status.error(), limits.head_timeout);
    auto code = parse_status_code(*status);
    if (!code)
        co_return fail("状态行非法: " + *status);
    if (*code != 200)
        co_return fail("HTTP " + std::to_string(*code) + ": 更新包拉取被拒");

    BodyFraming framing;
    for (std::size_t lines = 0;; ++lines) {
        if (lines == limits.max_header_lines)
            co_return fail("响应头读取失败: 超过 " + std::to_string(lines) + " 行");
        auto line = co_await read_line(stream, limits.max_line_bytes, until, true);
        if (!line)
            co_return read_failure("响应头", line.error(), limits.head_timeout);
        if (!framing.take_header_line(*line))
            break;
    }
    co_return framing;
}

asio::awaitable<AttemptResult> read_chunked(MailStream& stream, Attempt& a) {
    const UpdateLimits& limits = a.limits;
    for (;;) {
        auto line = co_await read_line(stream, limits.max_line_bytes, a.idle_deadline(), true);
        if (!line)
            co_return read_failure("chunk 大小行", line.error(), limits.read_idle_timeout);
        auto size = parse_chunk_size(*line);
        if (!size)
            co_return fail("chunk 大小非法: " + *line);
        if (*size == 0) {
            // The trailer: its lines are not used, and a failure to read
            // them (a time-out included) does not spoil a complete body.
            for (std::size_t lines = 0; lines < limits.max_header_lines; ++lines) {
                auto trailer = co_await read_line(stream, limits.max_line_bytes, a.idle_deadline());
                if (!trailer || trim_white_space(*trailer).empty())
                    break;
            }
            co_return AttemptResult{};
        }
        // A chunk that would take the body past the cap is refused before any
        // of it is read.
        if (*size > limits.size_cap - std::min(a.count, limits.size_cap))
            co_return fail("下载超过硬顶（chunked）");
        std::uint64_t left = *size;
        while (left > 0) {
            auto got = co_await fill_or_end(stream, limits.read_idle_timeout);
            if (!got) {
                if (got.error().failure == StreamFailure::Timeout)
                    co_return fail(a.idle_timeout_text());
                if (got.error().failure == StreamFailure::Closed)
                    co_return fail("连接在 chunk 体中段关闭");
                co_return fail(with_error("chunk 体读取失败: ", got.error().error));
            }
            auto piece =
                got->first(static_cast<std::size_t>(std::min<std::uint64_t>(left, got->size())));
            if (auto stored = a.store(piece, std::nullopt); !stored)
                co_return stored;
            stream.consume(piece.size());
            left -= piece.size();
        }
        auto crlf = co_await skip_bytes(stream, 2, a.idle_deadline());
        if (!crlf)
            co_return read_failure("chunk CRLF ", crlf.error(), limits.read_idle_timeout);
    }
}

asio::awaitable<AttemptResult> read_by_length(MailStream& stream, Attempt& a,
                                              std::optional<std::uint64_t> announced) {
    const std::uint64_t limit = announced.value_or(a.limits.size_cap);
    while (a.count < limit) {
        auto got = co_await fill_or_end(stream, a.limits.read_idle_timeout);
        if (!got) {
            if (got.error().failure == StreamFailure::Timeout)
                co_return fail(a.idle_timeout_text());
            if (got.error().failure == StreamFailure::Closed)
                break;
            co_return fail(with_error("响应体读取失败: ", got.error().error));
        }
        auto piece = got->first(
            static_cast<std::size_t>(std::min<std::uint64_t>(limit - a.count, got->size())));
        if (auto stored = a.store(piece, announced); !stored)
            co_return stored;
        stream.consume(piece.size());
    }
    co_return AttemptResult{};
}

asio::awaitable<AttemptResult> attempt_once(const std::string& url, const fs::path& target,
                                            const fs::path& partial,
                                            const DownloadProgress& progress,
                                            const UpdateLimits& limits) {
    auto where = package_target(url);
    if (!where)
        co_return fail("更新包下载仅支持 https");
    if (where->host.empty())
        co_return fail("URL 主机名为空");
    if (!valid_request_path(where->path))
        co_return fail("更新包地址含非法字符");
    // A name no certificate can carry is refused before anything is sent.
    if (!protocol::tls_server_name(where->host))
        co_return fail("SNI 主机名非法");

    auto socket = co_await protocol::connect_via_proxy(where->host, where->port, std::nullopt,
                                                       limits.connect_timeout);
    if (!socket) {
        if (socket.error().is_timeout())
            co_return fail("连接超时（" + seconds_text(limits.connect_timeout) + "）");
        co_return fail("TCP 连接失败: " + socket.error().detail);
    }
    auto tls = co_await protocol::tls_handshake_within(
        std::move(*socket), where->host, limits.handshake_timeout,
        "TLS 握手超时（" + seconds_text(limits.handshake_timeout) + "）");
    if (!tls) {
        if (tls.error().is_timeout())
            co_return fail(tls.error().detail);
        co_return fail("TLS 握手失败: " + tls.error().detail);
    }
    MailStream& stream = *tls;

    std::string request = request_head(where->path, where->host, "application/octet-stream");
    auto sent = co_await protocol::write_within(stream, as_bytes(request), limits.head_timeout);
    if (!sent) {
        if (sent.error().failure == StreamFailure::Timeout)
            co_return fail("请求写入超时（" + seconds_text(limits.head_timeout) + "）");
        co_return fail(with_error("请求写入失败: ", sent.error().error));
    }

    auto framing = co_await read_head(stream, limits);
    if (!framing)
        co_return fail(std::move(framing.error()));
    if (framing->content_length && *framing->content_length > limits.size_cap)
        co_return fail("响应体积 " + std::to_string(*framing->content_length) + " 超过硬顶 " +
                       std::to_string(limits.size_cap));

    auto file = open_file(partial, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file)
        co_return fail(with_error(".part 创建失败: ", file.error()));
    Attempt a{limits, progress, std::move(*file)};
    AttemptResult body;
    if (framing->chunked)
        body = co_await read_chunked(stream, a);
    else
        body = co_await read_by_length(stream, a, framing->content_length);
    stream.close();
    if (!body)
        co_return body;
    if (auto closed = a.file.close(); !closed)
        co_return fail(with_error(".part 写入失败: ", closed.error()));
    if (framing->content_length && a.count != *framing->content_length)
        co_return fail("下载不完整: 收到 " + std::to_string(a.count) + "/" +
                       std::to_string(*framing->content_length));
    if (a.count < limits.min_size)
        co_return fail("响应体积异常（" + std::to_string(a.count) + "B < 1MB 下限）");
    if (progress)
        progress(a.count, a.count);

    std::error_code ignored;
    fs::remove(target, ignored);
    std::error_code renamed;
    fs::rename(partial, target, renamed);
    if (renamed)
        co_return fail(with_error(".part 原子改名失败: ", renamed));
    co_return AttemptResult{};
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

} // namespace

fs::path partial_path(const fs::path& target) {
    fs::path name = target.filename();
    if (name.empty())
        name = "orvan.new.exe";
    return target.parent_path() / (name.string() + ".part");
}

asio::awaitable<std::expected<fs::path, DownloadFailure>>
download_package(std::string url, fs::path target, DownloadProgress progress, UpdateLimits limits) {
    const fs::path partial = partial_path(target);
    const std::uint64_t retries = limits.retry_pauses.size();
    std::string last_error;
    for (std::uint64_t attempt = 0; attempt <= retries; ++attempt) {
        if (attempt > 0)
            co_await pause(limits.retry_pauses[attempt - 1]);
        auto outcome = co_await attempt_once(url, target, partial, progress, limits);
        if (outcome)
            co_return target;
        std::error_code ignored;
        fs::remove(partial, ignored);
        last_error = std::move(outcome.error());
    }
    co_return std::unexpected(DownloadFailure{std::move(last_error), retries});
}

} // namespace orvan::updater
