/*
 * Runs download_package against a test HTTPS server and checks the saved file, the progress calls
 * and the exact error texts. A test puts bodies on the server and asks for faults through the
 * options of server.url; the fixture's download() then runs the coroutine to its end and records
 * its progress in calls. The limits are a fixture member, so a test changes them before it
 * downloads. Failures go through expect_failure, which also checks that the retries were used up
 * and no partial file stayed.
 */
#include "updater/download.hpp"

#include "common/async_runtime.hpp"
#include "update_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvan::updater {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Not a multiple of 64 KiB: 45 steps of 65,536 make 2,949,120, which leaves 50,880 bytes, so the
// last progress step may be shorter than the others. It also lies above the 1 MiB floor and the 2
// MiB cap that SizeLimits sets.
constexpr std::size_t kPackageSize = 3'000'000;

// One progress report. The total is empty while the length of the body is unknown.
struct Call {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    bool operator==(const Call&) const = default;
};

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        server.put("pkg", package);
        // The pipeline makes the package's folder before it downloads.
        fs::create_directories(target.parent_path());
        // Time enough for a loaded machine; the tests of time-outs shorten
        // the one they are about.
        limits.connect_timeout = 10s;
        limits.handshake_timeout = 10s;
        limits.head_timeout = 10s;
        limits.read_idle_timeout = 10s;
        // Three pauses mean one first attempt and three retries, so a download that keeps failing
        // makes four attempts.
        limits.retry_pauses = {10ms, 10ms, 10ms};
    }

    std::expected<fs::path, DownloadFailure> download(const std::string& url) {
        // Cleared for each download but not for each attempt, so the calls of a retried download
        // follow one another in one list.
        calls.clear();
        DownloadProgress progress = [this](std::uint64_t received,
                                           std::optional<std::uint64_t> total) {
            calls.push_back({received, total});
        };
        // Blocks until the coroutine ends, which keeps the local progress callback and the url
        // alive for as long as it runs.
        return runtime.block_on(download_package(url, target, progress, limits));
    }

    // Every attempt failed with this text, and nothing is left behind.
    void expect_failure(const std::string& url, const std::string& error) {
        SCOPED_TRACE(url);
        auto got = download(url);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().error, error);
        // Holds for refusals before a connection and for HTTP errors too: they use up the same
        // three retries as a dropped connection.
        EXPECT_EQ(got.error().retries, 3u);
        EXPECT_FALSE(fs::exists(partial_path(target)));
    }

    AsyncRuntime runtime{2, 1};
    UpdateServer server;
    TempDir dir;
    // Built from dir, so dir has to be declared before it.
    fs::path target = dir / "update" / "orvan.new.exe";
    std::string package = filler(kPackageSize);
    UpdateLimits limits;
    std::vector<Call> calls;
};

TEST_F(Download, BodyByLengthWithProgressEvery64KiB) {
    // A file already at the target must be replaced, not kept or appended to.
    put_file(target, "an older package");
    auto got = download(server.url("pkg"));
    ASSERT_TRUE(got) << got.error().error;
    EXPECT_EQ(*got, target);
    EXPECT_EQ(slurp_file(target), package);
    EXPECT_FALSE(fs::exists(partial_path(target)));
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back(), (Call{kPackageSize, kPackageSize}));
    std::uint64_t last = 0;
    // The last call is left out, since it reports the remainder. Starting from 0 puts the first
    // call under the 64 KiB rule as well.
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, kPackageSize);
        EXPECT_GE(calls[i].received - last, 65'536u);
        last = calls[i].received;
    }
}

TEST_F(Download, ChunkedBodyReportsNoTotalUntilTheEnd) {
    // The trailer never ends: its time-out does not spoil a whole body.
    limits.read_idle_timeout = 2s;
    // The body is 30 chunks of 100,000 bytes; the stall comes after them, when the body is already
    // complete.
    auto got = download(server.url("pkg", "chunked=100000,stall=trailer"));
    ASSERT_TRUE(got) << got.error().error;
    EXPECT_EQ(slurp_file(target), package);
    EXPECT_EQ(calls.back(), (Call{kPackageSize, kPackageSize}));
    for (std::size_t i = 0; i + 1 < calls.size(); ++i)
        EXPECT_FALSE(calls[i].total);
}

TEST_F(Download, RequestCarriesNoCredentialsAndTheBareHost) {
    // User, password and port are in the address but must not show in the request; the query must
    // be kept.
    std::string url = "https://user:secret@" + server.host() + ":" + std::to_string(server.port()) +
                      server.path("pkg") + "?q=1";
    ASSERT_TRUE(download(url));
    auto requests = server.requests();
    // A single request also proves that the first attempt succeeded.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["request"], "GET " + server.path("pkg") + "?q=1 HTTP/1.1");
    EXPECT_EQ(requests[0]["headers"],
              nlohmann::json({"Host: " + server.host(), "User-Agent: Orvan-Updater",
                              "Accept: application/octet-stream", "Connection: close"}));
}

TEST_F(Download, ADroppedConnectionIsFetchedAgainWhole) {
    // The first two attempts break off after 500,000 bytes and the third is whole, hence three
    // requests.
    auto got = download(server.url("pkg", "drop=500000,dropfirst=2"));
    ASSERT_TRUE(got) << got.error().error;
    EXPECT_EQ(slurp_file(target), package);
    EXPECT_EQ(server.requests().size(), 3u);
    // Each attempt counts from zero again.
    int restarts = 0;
    // A count lower than the one before it marks a new attempt. 500,000 bytes are enough for a 64
    // KiB report, so both broken attempts leave calls to fall back from.
    for (std::size_t i = 1; i < calls.size(); ++i)
        restarts += calls[i].received < calls[i - 1].received;
    EXPECT_EQ(restarts, 2);
}

TEST_F(Download, SizeLimits) {
    // Both borders are allowed values: 2,097,152 bytes equal the cap and 1,048,576 equal the
    // floor. One byte beyond either, 2,097,153 announced or 1,048,575 received, is refused below.
    limits.size_cap = 2'097'152;
    server.put("exact", filler(2'097'152));
    server.put("small", filler(1'048'575));
    server.put("min", filler(1'048'576));

    ASSERT_TRUE(download(server.url("exact")));
    ASSERT_TRUE(download(server.url("min")));
    // Without a length, reading stops at the cap and what came is the body.
    auto capped = download(server.url("pkg", "nolen"));
    ASSERT_TRUE(capped);
    EXPECT_EQ(fs::file_size(target), 2'097'152u);
    fs::remove(target);

    expect_failure(server.url("exact", "len=2097153"), "响应体积 2097153 超过硬顶 2097152");
    expect_failure(server.url("small"), "响应体积异常（1048575B < 1MB 下限）");
    // The second chunk would pass the cap: refused before it is read.
    expect_failure(server.url("pkg", "chunked=1500000"), "下载超过硬顶（chunked）");
}

TEST_F(Download, BrokenResponses) {
    expect_failure(server.url("pkg", "drop=1000000"), "下载不完整: 收到 1000000/3000000");
    expect_failure(server.url("pkg", "chunked=100000,drop=1000000"), "连接在 chunk 体中段关闭");
    // The chunks decide how much is read, and the stated length is compared afterwards: 3,000,000
    // received against 5.
    expect_failure(server.url("pkg", "chunked=100000,len=5"), "下载不完整: 收到 3000000/5");
    // The end of the stream ends the head; the body is then empty.
    expect_failure(server.url("pkg", "cut=head"), "响应体积异常（0B < 1MB 下限）");
    expect_failure(server.url("missing"), "HTTP 404: 更新包拉取被拒");
    expect_failure(server.url("pkg", "status=302,loc=http%3A%2F%2F127.0.0.1%2Fpkg"),
                   "HTTP 302: 更新包拉取被拒");
    // Six addresses with four attempts each make 24 requests, so the 404 and the 302 were retried
    // like the broken bodies.
    EXPECT_EQ(server.requests().size(), 24u);
}

// Every phase of an attempt that a server can stall in ends on its own time
// limit.
TEST_F(Download, StallsInEachPhaseEndOnTime) {
    const std::string stall_port_url =
        "https://" + server.host() + ":" + std::to_string(server.stall_port()) + "/pkg";
    struct Case {
        std::string url;
        // Names the one limit a case shortens. The others stay at 10 s, so a stall caught by the
        // wrong limit would show in the error text.
        std::chrono::milliseconds UpdateLimits::*limit;
        std::string error;
    };
    const Case cases[] = {
        {stall_port_url, &UpdateLimits::handshake_timeout, "TLS 握手超时（0.4s）"},
        {server.url("pkg", "stall=status"), &UpdateLimits::head_timeout, "状态行读取超时（0.4s）"},
        {server.url("pkg", "stall=headers"), &UpdateLimits::head_timeout, "响应头读取超时（0.4s）"},
        {server.url("pkg", "stall=body"), &UpdateLimits::read_idle_timeout, "读空闲超时（0.4s）"},
        {server.url("pkg", "chunked=100000,stall=chunksize"), &UpdateLimits::read_idle_timeout,
         "chunk 大小行读取超时（0.4s）"},
        {server.url("pkg", "chunked=100000,stall=chunkcrlf"), &UpdateLimits::read_idle_timeout,
         "chunk CRLF 读取超时（0.4s）"},
    };
    // Kept to undo the shortened limit of the case before.
    const UpdateLimits generous = limits;
    for (const auto& c : cases) {
        limits = generous;
        // Appears as 0.4s in the texts. It applies to each of the four attempts, so a case takes
        // at least 1.6 s.
        limits.*c.limit = 400ms;
        expect_failure(c.url, c.error);
    }
}

TEST_F(Download, RefusedBeforeAnyConnection) {
    expect_failure("http://" + server.host() + "/pkg", "更新包下载仅支持 https");
    // The scheme is compared in lower case only, so HTTPS gets the same refusal as http.
    expect_failure("HTTPS://" + server.host() + "/pkg", "更新包下载仅支持 https");
    expect_failure("https:///pkg", "URL 主机名为空");
    expect_failure("https://bad_host!/pkg", "SNI 主机名非法");
    expect_failure("https://" + server.host() + "/a b", "更新包地址含非法字符");
}

TEST_F(Download, ConnectionAndTrustFailures) {
    // A port nothing listens on: one the kernel just handed out and released.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which asks the kernel for a free one; getsockname then tells
    // which it was.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(s);
    expect_failure("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pkg",
                   "TCP 连接失败: Connection refused");

    protocol::testing::clear_extra_trust_anchors();
    auto untrusted = download(server.url("pkg"));
    // Put back before the result is asserted: a failed ASSERT leaves the test at once, and later
    // tests would then find no trusted authority for the server.
    ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(
        slurp_file(orvan::testing::test_env("ORVAN_TEST_CA"))));
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().error.starts_with("TLS 握手失败: ")) << untrusted.error().error;
}

} // namespace
} // namespace orvan::updater
