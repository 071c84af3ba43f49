#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/memory_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Pure pieces of the IMAP commands: building command arguments and reading
// the responses of LIST, SELECT and CAPABILITY. No I/O here.
namespace orvan::protocol {

// "A" and the counter with at least four digits: A0001, A10000.
std::string format_imap_tag(std::uint32_t counter);

// A UID set of ascending UIDs, runs of consecutive ones as ranges:
// 1:3,7,9:10.
std::string uid_set_text(std::span<const std::uint32_t> ascending);

// An IMAP quoted string: backslash and double quote escaped, everything else
// copied. CR, LF and NUL cannot travel in one and are refused.
std::expected<std::string, ProtocolError> quote_imap_string(std::string_view text);

// A mailbox name as a command argument. Names the server listed are ASCII
// (modified UTF-7 where they hold other characters) and go out unchanged; a
// name holding raw non-ASCII text, as a user types it, is encoded first, since
// servers refuse or mangle 8-bit bytes in mailbox names.
std::expected<std::string, ProtocolError> imap_mailbox_argument(std::string_view name);

enum class SpecialUse { Inbox, Sent, Drafts, Trash, Junk, Archive };

// The first attribute that names a special use decides; letter case is
// ignored.
std::optional<SpecialUse> special_use_from_attributes(const std::vector<std::string>& attributes);

struct ImapMailbox {
    std::string name;
    std::vector<std::string> attributes;
    std::optional<SpecialUse> special_use;
};

struct SelectInfo {
    std::uint32_t exists = 0;
    // 0 when the server gave none, or gave 0, which is no valid UIDVALIDITY:
    // nothing may be stored under it.
    std::uint32_t uidvalidity = 0;
    std::uint32_t uidnext = 0;
    std::optional<std::uint64_t> highest_modseq;
    bool read_only = false;
};

// The mailboxes of a LIST response, in the server's order; malformed lines
// are skipped.
std::vector<ImapMailbox> parse_list_response(const std::vector<Bytes>& lines);
// The mailbox of one untagged line (after its "* "), when it is a LIST
// response that can be read. What it holds is charged to `budget` (a charge
// past it fails); what reading it took besides is released.
std::expected<std::optional<ImapMailbox>, ProtocolError> read_list_line(ByteView untagged,
                                                                        MemoryBudget& budget);
std::size_t held_size(const ImapMailbox& mailbox);

// The counters and codes of a SELECT response (its lines, completion
// included).
SelectInfo parse_select_response(const std::vector<Bytes>& lines);
// What one line of it adds.
void read_select_line(SelectInfo& info, ByteView line);

// The words of every untagged CAPABILITY line, in order.
std::vector<std::string> capability_words(const std::vector<Bytes>& lines);
// Appends the words of one untagged line (after its "* "), when it is a
// CAPABILITY response, charging them to `budget`.
std::expected<void, ProtocolError>
read_capability_line(ByteView untagged, std::vector<std::string>& words, MemoryBudget& budget);

// An untagged line without its "* " and its line end; nothing for another
// line.
std::optional<ByteView> untagged_part(ByteView line);

// The base64 SASL XOAUTH2 initial response.
std::string xoauth2_initial_response(std::string_view user, std::string_view token);

// A DELETE refusal that says the mailbox is already gone.
bool says_mailbox_missing(std::string_view completion_text);

} // namespace orvan::protocol
