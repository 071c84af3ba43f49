#pragma once

// Mail for the synchronisation benchmarks, put straight into a test Dovecot
// user's mail folders.

#include <string>

namespace orvan::bench {

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A realistic mix: mostly plain text, some Chinese, some HTML, some with a
// small attachment.
std::string make_message(int n);

// Delivers messages first .. first + count - 1 straight into the mailbox's
// maildir: far quicker than one doveadm call per message.
void deliver(const std::string& user, const std::string& mailbox, int first, int count);

// Makes the server take in the files just delivered, outside any timing:
// whichever run came first would otherwise pay for it.
void index_mailboxes(const std::string& user);

} // namespace orvan::bench
