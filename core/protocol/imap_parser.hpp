#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/imap_cursor.hpp"
#include "protocol/memory_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::protocol {

// Largest literal the client accepts from a server. The response reader
// refuses a larger announcement before allocating anything for it.
inline constexpr std::uint64_t kMaxImapLiteralBytes = 256ull * 1024 * 1024;

struct ImapValue {
    enum class Kind : std::uint8_t { Atom, Quoted, Literal, List, Nil };

    Kind kind = Kind::Nil;
    std::string text;             // Atom, Quoted
    Bytes bytes;                  // Literal; Atom, Quoted: the raw bytes when not `text`
    std::vector<ImapValue> items; // List

    static ImapValue atom(std::string t) { return {Kind::Atom, std::move(t), {}, {}}; }
    static ImapValue quoted(std::string t) { return {Kind::Quoted, std::move(t), {}, {}}; }
    static ImapValue literal(Bytes b) { return {Kind::Literal, {}, std::move(b), {}}; }
    static ImapValue list(std::vector<ImapValue> v) { return {Kind::List, {}, {}, std::move(v)}; }
    static ImapValue nil() { return {}; }

    bool is_atom() const { return kind == Kind::Atom; }
    bool is_list() const { return kind == Kind::List; }
    bool is_nil() const { return kind == Kind::Nil; }

    // Atom and Quoted have their text; a Literal only when its bytes are
    // valid UTF-8; List and Nil have none.
    std::optional<std::string> text_value() const;

    bool operator==(const ImapValue&) const = default;
};

// The texts of a list's items that have one, in order.
std::vector<std::string> texts_of(const std::vector<ImapValue>& items);

// Tokenizes one response line (with its literals inside it), charging
// every value it makes to `budget`.
std::expected<std::vector<ImapValue>, ProtocolError> parse_imap_values(ByteView line,
                                                                       MemoryBudget& budget);
// The same within a budget of its own, which the values of a line of any
// real answer stay far within: kLineValuesPerByte times the line and
// kLineValuesBase, at most kLineValuesCeiling.
inline constexpr std::size_t kLineValuesPerByte = 32;
inline constexpr std::size_t kLineValuesBase = 1024 * 1024;
inline constexpr std::size_t kLineValuesCeiling = 64 * 1024 * 1024;
std::expected<std::vector<ImapValue>, ProtocolError> parse_imap_values(ByteView line);

struct TaggedStatus {
    std::string tag;
    bool ok = false;
    bool no = false;
    bool bad = false;
    std::string text;

    bool operator==(const TaggedStatus&) const = default;
};

struct ResponseLine {
    enum class Kind : std::uint8_t { Untagged, Continuation, Tagged, Other };
    Kind kind = Kind::Other;
    Bytes untagged;      // Untagged: the line after "* ", without its line end
    std::string text;    // Continuation: the text after "+", trimmed
    TaggedStatus status; // Tagged
};

ResponseLine parse_tagged_status(ByteView line);

struct EnvelopeAddress {
    std::string email;
    std::optional<std::string> name;

    bool operator==(const EnvelopeAddress&) const = default;
};

struct Envelope {
    std::optional<std::string> date;
    std::optional<std::string> subject;
    std::vector<EnvelopeAddress> from;
    std::vector<EnvelopeAddress> sender;
    std::vector<EnvelopeAddress> reply_to;
    std::vector<EnvelopeAddress> to;
    std::vector<EnvelopeAddress> cc;
    std::vector<EnvelopeAddress> bcc;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> message_id;

    bool operator==(const Envelope&) const = default;
};

struct FetchItem {
    std::uint32_t seq = 0;
    std::optional<std::uint32_t> uid;
    std::vector<std::string> flags;
    std::optional<std::string> internal_date;
    std::optional<std::uint64_t> rfc822_size;
    std::optional<Envelope> envelope;
    std::optional<Bytes> header;
    std::optional<Bytes> body;
    // A TEXT section that starts further in ("BODY[TEXT]<1024>"): the rest of
    // a body whose start came before. Never in `body`, which is always a
    // section from its beginning.
    struct TextFrom {
        std::uint64_t origin = 0;
        Bytes bytes;
    };
    std::optional<TextFrom> text_from;
};

// Whether the body of an item asked for with at most `cap` bytes of it is the
// whole body: shorter than the cap, or making up the message's RFC822.SIZE
// with the header.
bool text_is_whole(const FetchItem& item, std::uint64_t cap);

// What a FETCH item holds beside itself, as parse_fetch_item charged it.
std::size_t held_size(const FetchItem& item);

// Nothing when the line is no FETCH response. The item's contents are
// charged to `budget` (held_size of it, once it is made); whatever else the
// reading takes is released again.
std::expected<std::optional<FetchItem>, ProtocolError> parse_fetch_item(ByteView line,
                                                                        MemoryBudget& budget);
std::expected<std::optional<FetchItem>, ProtocolError> parse_fetch_item(ByteView line);
// The same from a line the caller is done with, charged to `budget`
// (heap_size_of it, as the line reader hands lines out): a header or body
// literal that makes up most of the line's block takes the block instead of
// a copy of its bytes, with the block's charge, and leaves `line` empty.
std::expected<std::optional<FetchItem>, ProtocolError>
parse_fetch_item_taking(Bytes& line, MemoryBudget& budget);

// `untagged` is the line after its "* ". A line that cannot be tokenized
// gives nothing. The numbers are charged to `budget`, and a charge past it
// fails.
std::expected<std::vector<std::uint32_t>, ProtocolError>
parse_search_response(ByteView untagged, MemoryBudget& budget);
std::vector<std::uint32_t> parse_search_response(ByteView untagged);

// (UIDVALIDITY, first destination UID) of a COPYUID response code. Nothing
// when the code is missing or cannot be trusted: a UIDVALIDITY of 0, source
// and destination sets of different sizes, or a UID of 0 or 4294967295.
std::optional<std::pair<std::uint32_t, std::uint32_t>>
parse_copyuid(const std::vector<Bytes>& lines);

struct ImapCapabilities {
    bool condstore = false;
    bool qresync = false;
    bool idle = false;
    bool special_use = false;
    bool uidplus = false;
    bool literal_plus = false;
    bool starttls = false;

    bool operator==(const ImapCapabilities&) const = default;
};

ImapCapabilities parse_imap_capabilities(const std::vector<std::string>& words);

// Decimal numbers as the server writes them: digits only, one leading "+"
// allowed, no overflow.
std::optional<std::uint32_t> parse_imap_u32(std::string_view text);
std::optional<std::uint64_t> parse_imap_u64(std::string_view text);

} // namespace orvan::protocol
