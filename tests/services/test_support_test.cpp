// The helpers other tests rely on to reach the test servers: endpoint keys,
// isolated IMAP users, seeding, and reading back what the SMTP server captured.

#include "tests/support/test_env.hpp"

#include "common/base64.hpp"
#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using orvan::testing::captured_smtp_messages;
using orvan::testing::doveadm;
using orvan::testing::lease_imap_user;
using orvan::testing::seed_message;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// The failure text must contain the missing key, since that text is what tells a developer which
// setting to supply.
TEST(TestEnv, ReadsKeysAndNamesTheMissingOne) {
    EXPECT_EQ(test_env("IMAP_HOST"), "127.0.0.1");
    EXPECT_GT(test_env_port("IMAPS_PORT"), 0);
    try {
        test_env("NO_SUCH_KEY");
        FAIL() << "a missing key must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("NO_SUCH_KEY"), std::string::npos) << e.what();
    }
    EXPECT_THROW(test_env_port("IMAP_HOST"), std::runtime_error);
}

// doveadm fetch output for one mailbox: "uid: 1\nflags: \Seen ...\n" per message.
std::string fetch_flags(const std::string& user, const std::string& mailbox) {
    auto r = doveadm({"fetch", "-u", user, "flags", "mailbox", mailbox, "all"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return r.output;
}

int message_count(const std::string& user, const std::string& mailbox) {
    // The flow format prints name=value pairs, which the search for "messages=" below depends on.
    auto r = doveadm({"-f", "flow", "mailbox", "status", "-u", user, "messages", mailbox});
    if (r.exit_status != 0) {
        return -1; // no such mailbox
    }
    auto pos = r.output.find("messages=");
    // Skips the 9 characters of "messages="; stoi then stops at the first non-digit, so
    // "messages=2" gives 2.
    return pos == std::string::npos ? -1 : std::stoi(r.output.substr(pos + 9));
}

TEST(ImapUserLease, UsersAreExclusiveAndFreedOnRelease) {
    auto a = lease_imap_user();
    auto b = lease_imap_user();
    EXPECT_NE(a.user(), b.user());
    EXPECT_EQ(a.password(), test_env("IMAP_POOL_PASSWORD"));

    auto moved = std::move(a); // the lease travels with the object
    // Copied out because the lease object is moved away below, while the name is needed to ask for
    // the same user again.
    std::string name = moved.user();
    // While held, the user can be taken by no one, by name neither.
    EXPECT_THROW(lease_imap_user(name, std::chrono::seconds(0)), std::runtime_error);
    { auto sink = std::move(moved); }

    // Released, it can be taken again (after whoever took it meanwhile).
    auto again = lease_imap_user(name);
    EXPECT_EQ(again.user(), name);
    EXPECT_THROW(lease_imap_user("no-such-user"), std::runtime_error);
}

TEST(ImapUserLease, SeedsMessagesWithFlagsAndStartsEmpty) {
    // Declared outside the block so the name outlives the lease, which ends at the closing brace.
    std::string name;
    {
        auto lease = lease_imap_user();
        name = lease.user();
        // The body starts with a dot so that seeding which treated it as SMTP data and stripped
        // the dot would be noticed.
        const std::string raw = "Subject: seeded\r\n\r\n.first line\r\n";
        seed_message(lease.user(), "INBOX", raw);
        seed_message(lease.user(), "项目/2024", raw, "\\Seen \\Flagged");
        seed_message(lease.user(), "项目/2024", raw);
        EXPECT_EQ(message_count(lease.user(), "INBOX"), 1);
        EXPECT_EQ(message_count(lease.user(), "项目/2024"), 2);
        // Flags go to the seeded message only.
        auto flags = fetch_flags(lease.user(), "项目/2024");
        // Finds where the second message's record begins. With fewer than two records this is
        // npos, and the assertion stops the test before substr could throw on it.
        auto second = flags.find("flags:", flags.find("flags:") + 1);
        ASSERT_NE(second, std::string::npos) << flags;
        EXPECT_NE(flags.substr(0, second).find("\\Seen"), std::string::npos) << flags;
        EXPECT_NE(flags.substr(0, second).find("\\Flagged"), std::string::npos) << flags;
        EXPECT_EQ(flags.substr(second).find("\\Seen"), std::string::npos) << flags;
        // The exact bytes are stored.
        auto body = doveadm({"fetch", "-u", lease.user(), "text", "mailbox", "INBOX", "all"});
        EXPECT_NE(body.output.find(".first line"), std::string::npos) << body.output;
    }
    // The same user leased again starts from an empty account.
    auto again = lease_imap_user(name);
    EXPECT_EQ(message_count(name, "INBOX"), 0);
    // -1 rather than 0: the mailbox itself must be gone, not just emptied.
    EXPECT_EQ(message_count(name, "项目/2024"), -1);
}

// A minimal blocking SMTP exchange on the plain listener.
class SmtpLine {
public:
    explicit SmtpLine(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Receives give up after 10 seconds, so a silent server makes exchange() return -1 instead
        // of hanging the test.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot connect to the SMTP test server");
        }
    }
    ~SmtpLine() { ::close(fd_); }

    // Sends TEXT (if any) and returns the reply code of the complete reply.
    int exchange(const std::string& text) {
        // Empty text skips the send, which is how the greeting is read. MSG_NOSIGNAL turns a
        // closed connection into an error return rather than a SIGPIPE that would end the test
        // process.
        if (!text.empty() && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
            return -1;
        }
        // Complete lines already buffered are used up before more is received, because one recv
        // may deliver half a line or several.
        for (;;) {
            auto eol = buffer_.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 2);
                // A space after the code marks the last line of a reply. "250-SIZE" is skipped as
                // a continuation, while "250 OK" ends the loop and returns 250.
                if (line.size() >= 4 && line[3] == ' ') {
                    return std::stoi(line.substr(0, 3));
                }
                continue;
            }
            char buf[1024];
            auto got = ::recv(fd_, buf, sizeof buf, 0);
            // Zero means the server closed the connection; a negative value is an error or the
            // timeout.
            if (got <= 0) {
                return -1;
            }
            buffer_.append(buf, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_ = -1;
    // Bytes received but not yet consumed; kept between calls so that anything after one reply's
    // final line is there for the next.
    std::string buffer_;
};

TEST(CapturedSmtpMessages, ReadsEnvelopeAndUnstuffedBytes) {
    SmtpLine smtp(test_env_port("SMTP_PLAIN_PORT"));
    // The process id sets this run's recipient apart, so the search below does not pick up a
    // message captured for another test process.
    const std::string rcpt = "capture-" + std::to_string(::getpid()) + "@example.test";
    const std::string user = test_env("SMTP_USER");
    // AUTH PLAIN takes an authorization identity, user and password separated by NULs; the first
    // is left empty. The leading NUL is built by count because a "\0" literal would convert to an
    // empty string.
    const std::string credentials = std::string(1, '\0') + user + '\0' + test_env("SMTP_PASSWORD");
    const std::string b64 = orvan::base64_encode(orvan::as_bytes(credentials));
    ASSERT_EQ(smtp.exchange(""), 220);
    ASSERT_EQ(smtp.exchange("EHLO test\r\n"), 250);
    ASSERT_EQ(smtp.exchange("AUTH PLAIN " + b64 + "\r\n"), 235);
    ASSERT_EQ(smtp.exchange("MAIL FROM:<from@example.test>\r\n"), 250);
    ASSERT_EQ(smtp.exchange("RCPT TO:<" + rcpt + ">\r\n"), 250);
    ASSERT_EQ(smtp.exchange("DATA\r\n"), 354);
    // The line "..dot" is dot-stuffed and the lone dot ends the message, so the capture should
    // hold ".dot" and no terminator.
    ASSERT_EQ(smtp.exchange("Subject: c\r\n\r\n..dot\r\n.\r\n"), 250);
    smtp.exchange("QUIT\r\n");

    auto all = captured_smtp_messages();
    // The server may hold other tests' messages, so the match is on the whole recipient list, not
    // on position.
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& m) {
        return m.rcpt_tos == std::vector<std::string>{rcpt};
    });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->data, "Subject: c\r\n\r\n.dot\r\n");
    EXPECT_EQ(it->mail_from, "from@example.test");
    EXPECT_EQ(it->listener, "plain");
    EXPECT_EQ(it->auth_user, user);
}

} // namespace
