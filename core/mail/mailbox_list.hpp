#pragma once

// The mailboxes of an address header value (From, To, ...) as text, for the
// readers that must take a field from the raw header rather than from the
// server's envelope.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail {

struct Mailbox {
    std::optional<std::string> name; // display name, quotes removed; absent when none
    std::string email;

    bool operator==(const Mailbox&) const = default;
};

// RFC 5322 address list: "Name <a@b>", "\"Quoted, Name\" <a@b>", bare
// "a@b", "a@b (Name)"; groups are flattened and comments dropped, except
// that a comment names a bare address. Entries without an address are
// skipped. Encoded words in names are left as they are.
std::vector<Mailbox> parse_mailbox_list(std::string_view value);

} // namespace orvan::mail
