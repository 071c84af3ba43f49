// Synchronisation figures against the test Dovecot: a first sync of ten
// large folders, an incremental sync of 20,000 new messages and a sync with
// nothing new. Start the servers first (see run.sh).

#include "common/async_runtime.hpp"
#include "protocol/tls.hpp"
#include "store/accounts.hpp"
#include "store/open.hpp"
#include "sync/full_sync.hpp"
#include "tests/support/test_env.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace orvan;
namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A realistic mix: mostly plain text, some Chinese, some HTML, some with a
// small attachment.
std::string make_message(int n) {
    std::string id = std::to_string(n);
    std::string head = "From: Sender " + id + " <s" + id + "@example.com>\r\nTo: bob@example.com\r\n"
                       "Message-ID: <m" + id + "@example.com>\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\n";
    if (n % 5 == 0)
        return head + "Subject: =?UTF-8?B?5Lya6K6u57qq6KaB?= " + id +
               "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               "我们在北京大学学习自然语言处理。明天下午三点开会，请准时参加。\r\n";
    if (n % 7 == 0)
        return head + "Subject: Newsletter " + id +
               "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><h1>News</h1>"
               "<p>Hello <b>reader</b>, here is issue " + id + ".</p></body></html>\r\n";
    if (n % 11 == 0) {
        std::string blob;
        for (int i = 0; i < 60; ++i)
            blob += "JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDMgMCBSL0ZpbHRlci9GbGF0ZURlY29kZT4+\r\n";
        return head + "Subject: Report " + id +
               "\r\nContent-Type: multipart/mixed; boundary=\"bb\"\r\n\r\n--bb\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\nReport attached.\r\n--bb\r\n"
               "Content-Type: application/pdf; name=\"r.pdf\"\r\n"
               "Content-Disposition: attachment; filename=\"r.pdf\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + blob + "--bb--\r\n";
    }
    return head + "Subject: Status " + id + "\r\n\r\nAll systems nominal. Message number " + id +
           ".\r\nRegards,\r\nOps\r\n";
}

// Delivers straight into the mailbox's maildir: far quicker than one
// doveadm call per message.
void deliver(const std::string& user, const std::string& mailbox, int first, int count) {
    if (mailbox != "INBOX")
        orvan::testing::doveadm({"mailbox", "create", "-u", user, mailbox});
    orvan::testing::doveadm({"mailbox", "status", "-u", user, "messages", mailbox});
    fs::path home = fs::path(orvan::testing::test_env("DOVECOT_HOMES")) / user;
    fs::path dir = home / "Maildir" / mailbox / "new";
    fs::create_directories(dir);
    struct stat owner {};
    stat(home.c_str(), &owner);
    chown(dir.c_str(), owner.st_uid, owner.st_gid);
    chown(dir.parent_path().c_str(), owner.st_uid, owner.st_gid);
    for (int i = 0; i < count; ++i) {
        fs::path file = dir / ("1765700000." + std::to_string(first + i) + ".bench");
        std::ofstream(file, std::ios::binary) << make_message(first + i);
        chown(file.c_str(), owner.st_uid, owner.st_gid);
    }
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

} // namespace

int main() {
    protocol::testing::add_trust_anchor_pem(read_file(orvan::testing::test_env("ORVAN_TEST_CA")));
    auto lease = orvan::testing::lease_imap_user();

    char tmpl[] = "/tmp/orvan-sync-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    auto opened = store::open_database(std::string(tmpl) + "/orvan.db",
                                       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        return 1;
    }
    store::NewAccount account;
    account.uuid = "bench";
    account.email = lease.user() + "@example.com";
    account.cred_ref = "bench";
    auto account_id = store::insert_account(**opened, account);
    auto db = sync::make_database_handle(std::move(*opened));

    AsyncRuntime runtime(2, 2);
    auto run = [&]() {
        sync::ImapAccountConfig settings;
        settings.host = orvan::testing::test_env("IMAP_HOST");
        settings.port = orvan::testing::test_env_port("IMAPS_PORT");
        settings.security = protocol::Security::Tls;
        settings.user = lease.user();
        settings.secret = SecretBytes::from_text(lease.password());
        auto channel = std::make_shared<sync::SyncEventChannel>();
        auto start = std::chrono::steady_clock::now();
        auto report = runtime.block_on(sync::full_sync(std::move(settings), db, channel, {},
                                                       sync::new_cancel_flag(), *account_id));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!report) {
            std::fprintf(stderr, "sync failed: %s\n", report.error().text().c_str());
            std::exit(1);
        }
        return std::pair(report->pulled_new, seconds);
    };

    // INBOX holds one message from the start, so that the 20,000 delivered
    // later are new mail above a known last UID, not a first sync.
    deliver(lease.user(), "INBOX", 0, 1);
    for (int f = 0; f < 10; ++f)
        deliver(lease.user(), "Bench" + std::to_string(f), 1 + f * 2000, 2000);
    auto [first_count, first_s] = run();
    std::printf("first sync: %llu messages in %.2f s, %.0f messages/s\n",
                static_cast<unsigned long long>(first_count), first_s, first_count / first_s);

    deliver(lease.user(), "INBOX", 100000, 20000);
    auto [new_count, new_s] = run();
    std::printf("incremental sync: %llu messages in %.2f s, %.0f messages/s\n",
                static_cast<unsigned long long>(new_count), new_s, new_count / new_s);

    auto [idle_count, idle_s] = run();
    std::printf("sync with nothing new: %.3f s (%llu messages)\n", idle_s,
                static_cast<unsigned long long>(idle_count));
    std::printf("peak RSS: %.1f MB\n", peak_rss_mb());
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
