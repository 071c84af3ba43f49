/*
 * Downloads a package over HTTPS into a partial file and renames it onto the target once its size
 * has been checked. download_package runs attempt_once until one succeeds or the list of pauses is
 * used up, deleting the partial file after each failure. An attempt checks the address, connects,
 * does the TLS handshake, sends the request and reads the head, then hands the body to
 * read_chunked or read_by_length. Both write through Attempt::store, whose byte count the final
 * size checks use. Errors travel back as texts in std::expected, and the last one reaches the
 * caller.
 */
#include "updater/download.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "protocol/http_response.hpp"
#include "protocol/proxy_tunnel.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/tls.hpp"
#include "updater/https_target.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <limits>

namespace orvan::updater {

namespace {

namespace fs = std::filesystem;
using protocol::HttpFailure;
using protocol::HttpPart;
using protocol::HttpReadError;
using protocol::HttpResponseReader;
using protocol::MailStream;
using protocol::StreamFailure;

constexpr std::uint64_t kProgressStep = 65'536;
// The most taken from the stream at once.
constexpr std::size_t kReadPiece = 65'536;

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

    std::string idle_timeout_text() const {
        return "读空闲超时（" + seconds_text(limits.read_idle_timeout) + "）";
    }

    // count grows after the write has succeeded, so it equals the bytes stored in the partial
    // file. With pieces of 40,000 bytes, progress is called at 80,000 and then at 160,000, as
    // 65,536 or more must have come since the last call.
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

// What went wrong in a read, after "…读取失败: ".
std::string reason(const HttpReadError& error) {
    // Timeouts don't get here: the callers turn them into their own text first.
    switch (error.failure) {
    case HttpFailure::Io:
        return error.error.message();
    case HttpFailure::Closed:
        return "early eof";
    case HttpFailure::LineTooLong:
        return "行超过 " + std::to_string(error.limit) + " 字节上限";
    case HttpFailure::TooManyLines:
        return "超过 " + std::to_string(error.limit) + " 行";
    default:
        return error.text();
    }
}

// "{what}读取超时（{limit}）" or "{what}读取失败: {reason}".
std::unexpected<std::string> read_failure(std::string_view what, const HttpReadError& error,
                                          std::chrono::milliseconds limit) {
    if (error.failure == HttpFailure::Timeout)
        return fail(std::string(what) + "读取超时（" + seconds_text(limit) + "）");
    return fail(std::string(what) + "读取失败: " + reason(error));
}

// The status line and the header lines, within one deadline.
asio::awaitable<std::expected<const protocol::HttpResponseHead*, std::string>>
read_head(HttpResponseReader& reader, const UpdateLimits& limits) {
    // The deadline is fixed once here, so a server that sends line after line slowly can't stretch
    // the head beyond it. Body reads pass nullopt in its place and are bounded by idle time alone.
    auto head =
        co_await reader.read_head({limits.head_timeout, deadline_after(limits.head_timeout)});
    if (!head) {
        const HttpReadError& error = head.error();
        if (error.failure == HttpFailure::BadStatusLine)
            co_return fail("状态行非法: " + error.detail);
        co_return read_failure(error.part == HttpPart::StatusLine ? "状态行" : "响应头", error,
                               limits.head_timeout);
    }
    // Redirects end here too: a 302 becomes an error like any other status but 200.
    if ((*head)->status != 200)
        co_return fail("HTTP " + std::to_string((*head)->status) + ": 更新包拉取被拒");
    co_return *head;
}

std::unexpected<std::string> chunked_failure(const HttpReadError& error, const Attempt& a) {
    const auto idle = a.limits.read_idle_timeout;
    switch (error.part) {
    case HttpPart::ChunkSize:
        // A stream that ends where a chunk size is due is reported as a bad size, not as a lost
        // connection.
        if (error.failure == HttpFailure::BadChunkSize || error.failure == HttpFailure::Closed)
            return fail("chunk 大小非法: " + error.detail);
        if (error.failure == HttpFailure::BodyTooLarge)
            return fail("下载超过硬顶（chunked）");
        return read_failure("chunk 大小行", error, idle);
    case HttpPart::ChunkData:
        if (error.failure == HttpFailure::Timeout)
            return fail(a.idle_timeout_text());
        if (error.failure == HttpFailure::Closed)
            return fail("连接在 chunk 体中段关闭");
        return fail("chunk 体读取失败: " + reason(error));
    default:
        return read_failure("chunk CRLF ", error, idle);
    }
}

// A chunked body: each chunk refused before any of it is read when it would
// take the body past the cap; the trailer, once the last chunk came, only
// read to its end if it ends.
asio::awaitable<AttemptResult> read_chunked(HttpResponseReader& reader, Attempt& a) {
    for (;;) {
        auto piece =
            co_await reader.read_body({a.limits.read_idle_timeout, std::nullopt}, kReadPiece);
        if (!piece)
            co_return chunked_failure(piece.error(), a);
        // An empty piece is the end of the body.
        if (piece->empty())
            co_return AttemptResult{};
        if (auto stored = a.store(*piece, std::nullopt); !stored)
            co_return stored;
    }
}

// Up to the announced length, or the cap when none was announced; the end of
// the stream ends the body.
asio::awaitable<AttemptResult> read_by_length(HttpResponseReader& reader, Attempt& a,
                                              std::optional<std::uint64_t> announced) {
    const std::uint64_t limit = announced.value_or(a.limits.size_cap);
    while (a.count < limit) {
        // Asks for no more than is still missing. For an announced 150,000 bytes and full pieces,
        // the requests are 65,536, 65,536 and 18,928.
        const auto most = std::min<std::uint64_t>(limit - a.count, kReadPiece);
        auto piece = co_await reader.read_body({a.limits.read_idle_timeout, std::nullopt},
                                               static_cast<std::size_t>(most));
        if (!piece) {
            if (piece.error().failure == HttpFailure::Timeout)
                co_return fail(a.idle_timeout_text());
            co_return fail("响应体读取失败: " + reason(piece.error()));
        }
        // Ending early is no error here; attempt_once compares count with the announced length
        // afterwards.
        if (piece->empty())
            break;
        if (auto stored = a.store(*piece, announced); !stored)
            co_return stored;
    }
    co_return AttemptResult{};
}

asio::awaitable<AttemptResult> attempt_once(const std::string& url, const fs::path& target,
                                            const fs::path& partial,
                                            const DownloadProgress& progress,
                                            const UpdateLimits& limits) {
    // The address is checked in full before a connection is opened, so a bad one costs no network
    // traffic and creates no partial file.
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
    // Takes over the socket. The timeout text is made here and comes back as the error's detail,
    // so it is passed on below without a prefix.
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

    protocol::HttpReadLimits read_limits;
    // The head has no byte limit of its own; line length and line count bound it together.
    read_limits.max_head_bytes = std::numeric_limits<std::size_t>::max();
    read_limits.max_line_bytes = limits.max_line_bytes;
    read_limits.max_header_lines = limits.max_header_lines;
    read_limits.max_body_bytes = limits.size_cap;
    // The end of the stream ends the head; the body is then empty.
    read_limits.stream_end_ends_head = true;
    HttpResponseReader reader(stream, read_limits);
    auto head = co_await read_head(reader, limits);
    if (!head)
        co_return fail(std::move(head.error()));
    // Checked before the partial file is opened, so an announced body over the cap is refused with
    // nothing written.
    const auto announced = (*head)->last_content_length();
    if (announced && *announced > limits.size_cap)
        co_return fail("响应体积 " + std::to_string(*announced) + " 超过硬顶 " +
                       std::to_string(limits.size_cap));

    // O_TRUNC drops what an interrupted run may have left, since each attempt starts at byte 0.
    // Mode 0600 keeps a newly created file to its owner.
    auto file = open_file(partial, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file)
        co_return fail(with_error(".part 创建失败: ", file.error()));
    Attempt a{limits, progress, std::move(*file)};
    AttemptResult body;
    if ((*head)->chunked())
        body = co_await read_chunked(reader, a);
    else
        body = co_await read_by_length(reader, a, announced);
    stream.close();
    if (!body)
        co_return body;
    // Closed by hand because some write errors show up only at close, and they must be known
    // before the rename.
    if (auto closed = a.file.close(); !closed)
        co_return fail(with_error(".part 写入失败: ", closed.error()));
    if (announced && a.count != *announced)
        co_return fail("下载不完整: 收到 " + std::to_string(a.count) + "/" +
                       std::to_string(*announced));
    // Holds without an announced length too, so a page smaller than min_size sent with status 200
    // doesn't become the target.
    if (a.count < limits.min_size)
        co_return fail("响应体积异常（" + std::to_string(a.count) + "B < 1MB 下限）");
    // The last bytes may have gone unreported, being under 65,536 since the previous call. Here
    // the total is known even for a chunked body.
    if (progress)
        progress(a.count, a.count);

    // A missing target is no error, and if the removal fails the rename below decides the outcome.
    std::error_code ignored;
    fs::remove(target, ignored);
    std::error_code renamed;
    fs::rename(partial, target, renamed);
    if (renamed)
        co_return fail(with_error(".part 原子改名失败: ", renamed));
    co_return AttemptResult{};
}

// as_tuple returns the timer's error as a value instead of throwing it. The value is dropped, so a
// cancelled wait just ends early.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

} // namespace

fs::path partial_path(const fs::path& target) {
    fs::path name = target.filename();
    // A target such as "updates/" has no file name, so its partial file is
    // "updates/orvan.new.exe.part".
    if (name.empty())
        name = "orvan.new.exe";
    return target.parent_path() / (name.string() + ".part");
}

// Takes its arguments by value, so they live in the coroutine's frame while attempt_once holds
// references to them across its waits.
asio::awaitable<std::expected<fs::path, DownloadFailure>>
download_package(std::string url, fs::path target, DownloadProgress progress, UpdateLimits limits) {
    const fs::path partial = partial_path(target);
    const std::uint64_t retries = limits.retry_pauses.size();
    std::string last_error;
    // Three pauses mean four attempts: attempt 0 starts at once, attempt 1 waits retry_pauses[0]
    // and attempt 3 waits retry_pauses[2]. An empty list gives a single attempt.
    for (std::uint64_t attempt = 0; attempt <= retries; ++attempt) {
        if (attempt > 0)
            co_await pause(limits.retry_pauses[attempt - 1]);
        auto outcome = co_await attempt_once(url, target, partial, progress, limits);
        if (outcome)
            co_return target;
        std::error_code ignored;
        // Also runs when the attempt failed before creating the file, hence the ignored error.
        fs::remove(partial, ignored);
        last_error = std::move(outcome.error());
    }
    co_return std::unexpected(DownloadFailure{std::move(last_error), retries});
}

} // namespace orvan::updater
