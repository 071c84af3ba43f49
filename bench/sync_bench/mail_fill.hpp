#pragma once

// Mail for the synchronisation benchmarks, put straight into test Dovecot
// users' mail folders.

#include "tests/support/test_env.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::bench {

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// The arguments of add_account for the leased test Dovecot user, as JSON.
std::string add_account_args(const orvan::testing::ImapUserLease& lease);

// What make_message puts in the mail.
enum class Mix {
    // Messages of a few hundred bytes to 4 KB: mostly short plain text,
    // one in five Chinese, some HTML, one in sixteen with a small attachment.
    Small,
    // The same, and as in a real mailbox: one message in ten carries an
    // attachment (one in a hundred of 0.1 to 5 MB, the others of 10 to
    // 100 KB), one in fifty a text body over 64 KiB. Larger attachments in
    // more messages would take tens of gigabytes of a shared disk at the
    // benchmark's sizes.
    Realistic,
};

// The realistic mix in words, for the benchmarks' printed header.
inline constexpr const char* kRealisticMixText =
    "one message in ten carries an attachment (one in a hundred of 0.1 to 5 MB, the others of "
    "10 to 100 KB), one in fifty a text body over 64 KiB";

// The small mix in words.
inline constexpr const char* kSmallMixText =
    "messages of 0.3 to 4 KB: short plain text, one in five Chinese, one in nine HTML, one in "
    "sixteen with a 2.5 KB attachment";

std::string make_message(int n, Mix mix = Mix::Small);

// Delivers messages first .. first + count - 1 straight into the mailbox's
// maildir of each user (the same files for all, linked): far quicker than
// one doveadm call per message. Returns the bytes of one user's copy.
std::uint64_t deliver(const std::vector<std::string>& users, const std::string& mailbox, int first,
                      int count, Mix mix = Mix::Small);

// Makes the server take in the files just delivered, outside any timing:
// whichever run came first would otherwise pay for it.
void index_mailboxes(const std::string& user);

// Bytes on disk under the paths, each file counted once however many
// links it has: what the benchmark's mail takes of the disk.
std::uint64_t disk_use(const std::vector<std::string>& paths);

// Removes the user's mail folders: the realistic mail takes gigabytes of a
// shared disk, which must not wait for the next lease of the user.
void remove_mail(const std::string& user);

} // namespace orvan::bench
