#pragma once

// Access from C++ tests to the loopback test servers (see tests/services):
// their endpoints, isolated IMAP users, mailbox seeding and captured SMTP mail.
// Everything here throws std::runtime_error with a message naming what is
// missing; GoogleTest reports that as a failed test, which is what a broken
// test environment should be.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::testing {

// The value of KEY in the endpoints file written by the fixtures. Throws when
// the file or the key is missing (usually: the test does not declare the
// fixture that provides it).
std::string test_env(std::string_view key);

// A key holding a TCP port.
std::uint16_t test_env_port(std::string_view key);

// One user of the Dovecot pool, held exclusively by this object (an flock on a
// lease file, so it is also released when the process dies). The mailbox is
// emptied when the lease is taken, so every test starts from a fresh account.
class ImapUserLease {
public:
    ImapUserLease(ImapUserLease&& other) noexcept;
    ImapUserLease& operator=(ImapUserLease&& other) noexcept;
    ImapUserLease(const ImapUserLease&) = delete;
    ImapUserLease& operator=(const ImapUserLease&) = delete;
    ~ImapUserLease();

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

private:
    friend ImapUserLease lease_imap_user();
    friend ImapUserLease lease_imap_user(const std::string& user, std::chrono::seconds wait);
    ImapUserLease(std::string user, std::string password, int fd)
        : user_(std::move(user)), password_(std::move(password)), fd_(fd) {}

    std::string user_;
    std::string password_;
    int fd_ = -1;
};

// Takes a free pool user; throws when all are taken.
ImapUserLease lease_imap_user();

// Takes the pool user USER, waiting up to WAIT while another test holds it;
// throws when USER is not a pool user or is still held after WAIT. For tests
// of the lease itself, which must get back the very user they released.
ImapUserLease lease_imap_user(const std::string& user,
                              std::chrono::seconds wait = std::chrono::seconds(120));

struct CommandResult {
    int exit_status = -1; // -1 when the program did not exit normally
    std::string output;   // stdout and stderr together
};

// Runs ARGV (ARGV[0] a path) with INPUT on its stdin and returns its exit
// status with stdout and stderr together. Throws when it cannot start or is
// still running after TIMEOUT (it is then killed).
CommandResult run_program(const std::vector<std::string>& argv, std::string_view input = {},
                          std::chrono::seconds timeout = std::chrono::seconds(20));

// Runs doveadm against the test Dovecot instance with INPUT on its stdin.
// Bounded: a run longer than 20 seconds is killed and reported.
CommandResult doveadm(const std::vector<std::string>& args, std::string_view input = {});

// Stores RAW as a new message in MAILBOX of USER, creating the mailbox when
// needed. MAILBOX is UTF-8 text with "/" between levels ("INBOX", "Sent",
// "项目/2024"), not modified UTF-7. FLAGS is an IMAP flag list without
// parentheses, e.g. "\\Seen \\Flagged". Throws on failure.
void seed_message(const std::string& user, const std::string& mailbox, std::string_view raw,
                  const std::string& flags = {});

// Stores RAW in MAILBOX of USER through an IMAP APPEND (Dovecot's imap
// process run by doveadm, logged in beforehand), with INTERNAL_DATE as the
// message's INTERNALDATE ("17-Jul-1996 02:44:25 -0700") and FLAGS as in
// seed_message. MAILBOX is an existing mailbox with an ASCII name. Throws on
// failure.
void append_message(const std::string& user, const std::string& mailbox, std::string_view raw,
                    const std::string& internal_date, const std::string& flags = {});

// One message accepted by the SMTP test server.
struct CapturedMessage {
    std::filesystem::path path; // the .eml file
    std::string data;           // the message bytes as received (dot-unstuffed)
    std::string listener;       // "starttls", "tls" or "plain"
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string auth_user;
};

// Every message captured so far, in arrival order. Tests running in parallel
// share the server: pick yours by recipient or by a header you set.
std::vector<CapturedMessage> captured_smtp_messages();

} // namespace orvan::testing
