#include "bench/sync_bench/mail_fill.hpp"

#include "tests/support/test_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvan::bench {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_message(int n) {
    std::string id = std::to_string(n);
    std::string head = "From: Sender " + id + " <s" + id +
                       "@example.com>\r\nTo: bob@example.com\r\n"
                       "Message-ID: <m" +
                       id + "@example.com>\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\n";
    if (n % 5 == 0)
        return head + "Subject: =?UTF-8?B?5Lya6K6u57qq6KaB?= " + id +
               "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               "我们在北京大学学习自然语言处理。明天下午三点开会，请准时参加。\r\n";
    if (n % 7 == 0)
        return head + "Subject: Newsletter " + id +
               "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><h1>News</h1>"
               "<p>Hello <b>reader</b>, here is issue " +
               id + ".</p></body></html>\r\n";
    if (n % 11 == 0) {
        std::string blob;
        for (int i = 0; i < 60; ++i)
            blob += "JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDMgMCBSL0ZpbHRlci9GbGF0ZURlY2"
                    "9kZT4+\r\n";
        return head + "Subject: Report " + id +
               "\r\nContent-Type: multipart/mixed; boundary=\"bb\"\r\n\r\n--bb\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\nReport attached.\r\n--bb\r\n"
               "Content-Type: application/pdf; name=\"r.pdf\"\r\n"
               "Content-Disposition: attachment; filename=\"r.pdf\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               blob + "--bb--\r\n";
    }
    return head + "Subject: Status " + id + "\r\n\r\nAll systems nominal. Message number " + id +
           ".\r\nRegards,\r\nOps\r\n";
}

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

void index_mailboxes(const std::string& user) {
    orvan::testing::doveadm({"mailbox", "status", "-u", user, "messages", "*"});
}

} // namespace orvan::bench
