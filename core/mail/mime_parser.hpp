#pragma once

// The full MIME message parser (GMime), for the few places that want a
// parser's view of a whole message. Bodies come out of it as decoded bytes
// and go through our own charset decoder, never GMime's iconv.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail {

// Sets GMime up once per process; every entry point here calls it, and code
// that uses GMime directly calls it before its first parse.
void ensure_gmime();

// The raw message as the GMime message parser may be given it. GMime reads
// the address fields (From, To, Cc, Bcc, Reply-To, Sender) of every message
// it parses, embedded ones included, recursing once for each group a ":"
// opens, so a field of some ten thousand nested groups overflows the stack.
// In a field with more colons than any real one has, they become blanks;
// everything else is unchanged.
std::string defuse_address_fields(std::string_view raw);

// The first text body of a raw message: its first text/plain body, or the
// text of its first HTML body; absent when the parser rejects the message or
// finds no text body.
std::optional<std::string> plain_text_body(std::string_view raw);

// The first HTML body of a raw message, absent when there is none.
std::optional<std::string> first_html_body(std::string_view raw);

// A walk over the addresses of an address header (To, Cc, ...), groups
// flattened in header order; entries without an e-mail address are skipped.
class AddressCursor {
public:
    static AddressCursor parse(std::string_view header_value);

private:
    friend std::optional<std::string> next_address(AddressCursor& cursor);
    std::vector<std::string> addresses_;
    std::size_t next_ = 0;
};

// The next e-mail address of the walk, or absent at the end.
std::optional<std::string> next_address(AddressCursor& cursor);

} // namespace orvan::mail
