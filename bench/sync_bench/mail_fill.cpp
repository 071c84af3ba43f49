/*
 * Makes synthetic mail for the synchronisation benchmarks and writes it straight into the Maildir
 * folders of a Dovecot test server, with no mail protocol in between. The delivery loop asks for
 * one message per number, and the text follows from that number and the mix alone, so every run
 * gets the same mail. Large attachments are cut from one pool built on first use, and long texts
 * are strung together from a short word list. The server does not see the files being written, so
 * callers have it index the mailboxes after a delivery and before they time anything.
 */
#include "bench/sync_bench/mail_fill.hpp"

#include "tests/support/test_env.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace orvan::bench {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// A number in [0, 1) that looks random but is the same for N on every run.
double spread(int n) {
    // The product wraps modulo 2^64, which is defined for unsigned numbers. The final shift keeps
    // 53 bits, as many as a double holds exactly, so the quotient stays below 1. An n of 0 gives
    // 0.
    std::uint64_t x = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<double>(x >> 11) / static_cast<double>(1ull << 53);
}

// 5 MB of incompressible bytes (like the images, archives and PDFs people
// send) in base64 lines of 76 characters; attachments are cut from it.
const std::string& attachment_pool() {
    // Built once, at the first call; later calls return the same string.
    static const std::string pool = [] {
        constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        constexpr std::size_t kRaw = 5u * 1000 * 1000;
        std::string out;
        // Room for the base64 growth of 4/3, a CRLF for each 57 raw bytes and some slack:
        // 6,842,184 bytes reserved for 87,720 lines of 78, which is 6,842,160.
        out.reserve(kRaw * 4 / 3 + kRaw / 57 * 2 + 80);
        // The state must not start at zero: shifts and XORs would keep it there and every
        // character would be an 'A'.
        std::uint64_t state = 88172645463325252ull;
        for (std::size_t line = 0; line < kRaw / 57 + 1; ++line) {
            for (int i = 0; i < 76; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                out.push_back(kAlphabet[state & 63]);
            }
            out.append("\r\n");
        }
        return out;
    }();
    return pool;
}

// A base64 attachment of about RAW bytes, from a place in the pool that
// depends on N, so that messages do not share their content.
std::string attachment_text(int n, std::size_t raw) {
    const std::string& pool = attachment_pool();
    constexpr std::size_t kLine = 78; // 76 characters and CRLF hold 57 bytes
    // Whole lines only, so the size is rounded up: 10,000 raw bytes take 176 lines, which hold
    // 10,032.
    const std::size_t lines = raw / 57 + 1;
    const std::size_t pool_lines = pool.size() / kLine;
    // `lines` must not exceed `pool_lines`, or the unsigned difference wraps. The largest
    // attachment make_message asks for, just under 5,000,000 bytes, needs 87,720 lines, exactly
    // the pool's length, and then starts at 0. Using n + 1 keeps the place apart from the draw
    // that set the size.
    const std::size_t start = static_cast<std::size_t>(spread(n + 1) * (pool_lines - lines));
    return pool.substr(start * kLine, lines * kLine);
}

// Text of about SIZE bytes in lines of words, different for each N.
std::string long_text(int n, std::size_t size) {
    static constexpr const char* kWords[] = {
        "quarterly", "report",  "figures", "budget", "meeting", "schedule", "review",
        "the",       "and",     "for",     "with",   "project", "release",  "customer",
        "server",    "storage", "network", "please", "confirm", "attached", "changes"};
    constexpr std::size_t kCount = sizeof kWords / sizeof kWords[0];
    std::string out;
    out.reserve(size + 100);
    // The number picks the first word and each index leads to the next: 17 gives "please", then 17
    // * 31 + 7 = 534, and 534 % 21 = 9 gives "for".
    std::size_t word = static_cast<std::size_t>(n);
    std::size_t line = 0;
    while (out.size() < size) {
        out.append(kWords[word % kCount]);
        word = word * 31 + 7;
        // Every twelfth word ends its line.
        if (++line % 12 == 0)
            out.append("\r\n");
        else
            out.push_back(' ');
    }
    out.append("\r\n");
    return out;
}

} // namespace

// Returns the JSON arguments of the add_account command. The secret stands beside the settings,
// not in them, and the IMAP host also serves as the SMTP host.
std::string add_account_args(const orvan::testing::ImapUserLease& lease) {
    const nlohmann::json cfg = {{"provider", "imap"},
                                {"authType", "password"},
                                {"email", lease.user()},
                                {"displayName", nullptr},
                                {"color", nullptr},
                                {"imapHost", orvan::testing::test_env("IMAP_HOST")},
                                {"imapPort", orvan::testing::test_env_port("IMAPS_PORT")},
                                {"imapSecurity", "tls"},
                                {"smtpHost", orvan::testing::test_env("IMAP_HOST")},
                                {"smtpPort", 465},
                                {"smtpSecurity", "tls"},
                                {"syncWindowDays", 30}};
    return nlohmann::json{{"cfg", cfg}, {"secret", lease.password()}}.dump();
}

// The first matching test decides the kind, so their order matters: 35 is divisible by 5 and 7 and
// takes the branch for 5. Number 63 is an attachment message in the realistic mix and a newsletter
// otherwise. The shared head ends after the Date line, so each branch must add its subject and the
// blank line before the body.
std::string make_message(int n, Mix mix) {
    std::string id = std::to_string(n);
    std::string head = "From: Sender " + id + " <s" + id +
                       "@example.com>\r\nTo: bob@example.com\r\n"
                       "Message-ID: <m" +
                       id + "@example.com>\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\n";
    if (mix == Mix::Realistic && n % 10 == 3) {
        // Sizes spread evenly on a log scale: between 0.1 and 5 MB in one
        // message of a hundred, between 10 and 100 KB in the others.
        const auto raw = n % 100 == 3 ? static_cast<std::size_t>(100000 * std::pow(50.0, spread(n)))
                                      : static_cast<std::size_t>(10000 * std::pow(10.0, spread(n)));
        return head + "Subject: Photos and documents " + id +
               "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"bb\"\r\n\r\n"
               "--bb\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHere are the files from "
               "the site visit, number " +
               id + ".\r\n--bb\r\nContent-Type: application/octet-stream; name=\"site-" + id +
               ".zip\"\r\nContent-Disposition: attachment; filename=\"site-" + id +
               ".zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + attachment_text(n, raw) +
               "--bb--\r\n";
    }
    if (mix == Mix::Realistic && n % 50 == 17) {
        // From 70,000 to just under 250,000 bytes, for the numbers ending in 17 or 67.
        const auto size = static_cast<std::size_t>(70000 + spread(n) * 180000);
        return head + "Subject: Minutes " + id +
               "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + long_text(n, size);
    }
    // The subject is an encoded word while the body is plain UTF-8, so both forms of non-ASCII
    // text occur.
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
        // The same 40 lines in every such message, unlike the attachments cut from the pool.
        std::string blob;
        for (int i = 0; i < 40; ++i)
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

std::uint64_t deliver(const std::vector<std::string>& users, const std::string& mailbox, int first,
                      int count, Mix mix) {
    struct Target {
        fs::path dir;
        struct stat owner {};
    };
    std::vector<Target> targets;
    for (const std::string& user : users) {
        if (mailbox != "INBOX")
            orvan::testing::doveadm({"mailbox", "create", "-u", user, mailbox});
        orvan::testing::doveadm({"mailbox", "status", "-u", user, "messages", mailbox});
        fs::path home = fs::path(orvan::testing::test_env("DOVECOT_HOMES")) / user;
        // A Maildir's "new" folder is where freshly delivered messages go; the inbox has its own
        // folder under Maildir here.
        Target target{home / "Maildir" / mailbox / "new"};
        fs::create_directories(target.dir);
        // The home's owner is the model for everything created below. The mailbox folder is handed
        // over as well as "new", since the server moves messages between its subfolders.
        stat(home.c_str(), &target.owner);
        chown(target.dir.c_str(), target.owner.st_uid, target.owner.st_gid);
        chown(target.dir.parent_path().c_str(), target.owner.st_uid, target.owner.st_gid);
        targets.push_back(std::move(target));
    }
    // Counts each message once, however many users receive it.
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const std::string message = make_message(first + i, mix);
        bytes += message.size();
        // The name depends on the number alone, so deliveries to one mailbox need ranges that do
        // not overlap.
        const std::string name = "1765700000." + std::to_string(first + i) + ".bench";
        fs::path first_file;
        for (const Target& target : targets) {
            fs::path file = target.dir / name;
            // The other users get a link to the same file: the server never
            // changes a delivered file, and one copy of the mail is what a
            // shared disk can spare.
            std::error_code ec;
            // Hard links share one inode and so one owner, which is why the owner must match that
            // of the first target, where first_file lies. If linking fails, for instance across
            // file systems, a full copy is written.
            const bool linked = !first_file.empty() &&
                                target.owner.st_uid == targets.front().owner.st_uid &&
                                (fs::create_hard_link(first_file, file, ec), !ec);
            if (!linked) {
                // The temporary stream closes at the end of this statement, so the file is
                // complete before it changes owner.
                std::ofstream(file, std::ios::binary) << message;
                chown(file.c_str(), target.owner.st_uid, target.owner.st_gid);
            }
            if (first_file.empty())
                first_file = file;
        }
    }
    return bytes;
}

void index_mailboxes(const std::string& user) {
    // The pattern covers all of the user's mailboxes; asking for their message counts makes the
    // server look at the new files.
    orvan::testing::doveadm({"mailbox", "status", "-u", user, "messages", "*"});
}

std::uint64_t disk_use(const std::vector<std::string>& paths) {
    // Device and inode together identify a file, so mail hard-linked into several homes counts
    // once.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uint64_t bytes = 0;
    for (const std::string& path : paths) {
        std::error_code ec;
        // With ec given, errors do not throw: a missing path adds nothing, and an error ends the
        // walk of that path only.
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end;
             it.increment(ec)) {
            struct stat st {};
            // lstat does not follow symbolic links. st_blocks counts units of 512 bytes, so a
            // one-byte file that occupies 4 KiB adds 4,096.
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                seen.insert({st.st_dev, st.st_ino}).second)
                bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
    }
    return bytes;
}

void remove_mail(const std::string& user) {
    std::error_code ec;
    // Removes the mail but leaves the home itself, whose owner deliver reads. Errors are ignored.
    fs::remove_all(fs::path(orvan::testing::test_env("DOVECOT_HOMES")) / user / "Maildir", ec);
}

} // namespace orvan::bench
