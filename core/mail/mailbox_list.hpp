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

// A mailbox as a server's envelope gives it ("local@domain" joined from its
// parts, and a display name), made fit to show and to answer: a local part
// that is no dot-atom ("a@b", "john doe") quoted again, as an address must
// be written to reach anyone. The placeholders a server puts where a header
// names no address (MISSING_MAILBOX, MISSING_DOMAIN, ...) are no address:
// the entry keeps its name, or the local part as the name when the domain
// alone is missing, with an empty address. Nothing when nothing is left.
std::optional<Mailbox> envelope_mailbox(std::string_view email,
                                        std::optional<std::string_view> name);

} // namespace orvan::mail
