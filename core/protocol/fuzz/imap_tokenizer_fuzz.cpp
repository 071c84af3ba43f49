// Fuzz entry point for the IMAP response parser: every reader must either
// return a value or a clean protocol error, whatever the bytes, and the
// readers must agree with the tokenizer they are built on.
#include "protocol/imap_parser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "imap parser: %s\n", what);
    std::abort();
}

bool contains_ascii_folded(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
               return up(a) == up(b);
           }) != text.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvan::protocol;
    orvan::ByteView line(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto values = parse_imap_values(line);
    if (!values && values.error().kind != ProtocolErrorKind::Protocol)
        broken("the tokenizer failed with an error that is no protocol error");

    ResponseLine sorted = parse_tagged_status(line);
    const TaggedStatus& status = sorted.status;
    if (int(status.ok) + int(status.no) + int(status.bad) > 1)
        broken("a completion is more than one of OK, NO and BAD");
    if (sorted.kind != ResponseLine::Kind::Tagged && !(status == TaggedStatus{}))
        broken("a line that is no completion has a status");

    auto item = parse_fetch_item(line);
    if (!item && item.error().kind != ProtocolErrorKind::Protocol)
        broken("a FETCH line failed with an error that is no protocol error");
    // A FETCH item is read from the line's values: where they cannot be read,
    // there is no item either.
    if (!text.starts_with("* ") && !values && item)
        broken("a FETCH item was read from a line that does not tokenize");
    if (item && *item && !contains_ascii_folded(text, "FETCH"))
        broken("a FETCH item was read from a line without FETCH");

    auto uids = parse_search_response(line);
    if (!uids.empty() && (!values || !contains_ascii_folded(text, "SEARCH")))
        broken("UIDs were read from a line that is no SEARCH response");

    auto copyuid = parse_copyuid({orvan::Bytes(line.begin(), line.end())});
    if (copyuid && !contains_ascii_folded(text, "COPYUID"))
        broken("a COPYUID was read from a line without one");
    return 0;
}
