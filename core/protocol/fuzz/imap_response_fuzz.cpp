// Fuzz entry point for the IMAP response reader: bytes as a server sends
// them are framed into logical lines (literals inside) and every line, and
// the response as a whole, goes through the readers the session uses. The
// first byte picks the size of the pieces the bytes arrive in, which must not
// change the framing.
#include "protocol/imap_commands.hpp"
#include "protocol/imap_line_reader.hpp"
#include "protocol/imap_parser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using namespace orvan;
using namespace orvan::protocol;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "imap response: %s\n", what);
    std::abort();
}

struct Framing {
    std::vector<Bytes> lines;
    Bytes rest;
    bool failed = false;
    std::size_t used = 0; // bytes taken before the end or the failure
};

// Feeds `input` to an assembler in pieces of at most `piece` bytes, the way
// reads from a socket arrive.
Framing frame(ByteView input, std::size_t piece) {
    Framing out;
    ImapLineAssembler assembler;
    std::size_t at = 0;
    while (at < input.size()) {
        ByteView chunk = input.subspan(at, std::min(piece, input.size() - at));
        at += chunk.size();
        while (!chunk.empty()) {
            auto used = assembler.feed(chunk);
            if (!used) {
                out.failed = true;
                if (used.error().kind != ProtocolErrorKind::Protocol)
                    broken("framing failed with an error that is no protocol error");
                return out;
            }
            if (*used > chunk.size())
                broken("the assembler took more bytes than it was given");
            if (*used == 0 && !assembler.complete())
                broken("the assembler made no progress");
            out.used += *used;
            chunk = chunk.subspan(*used);
            if (assembler.complete()) {
                Bytes line = assembler.take_line();
                if (line.empty() || line.back() != '\n')
                    broken("a complete line does not end with a line feed");
                out.lines.push_back(std::move(line));
            }
        }
    }
    out.rest = assembler.take_line();
    return out;
}

void read_line(const Bytes& line, std::vector<Bytes>& untagged) {
    ResponseLine sorted = parse_tagged_status(line);
    if (sorted.kind == ResponseLine::Kind::Untagged) {
        if (sorted.untagged.size() >= line.size())
            broken("an untagged line is no shorter than the line it came from");
        (void)parse_search_response(sorted.untagged);
        untagged.push_back(line);
    }
    auto values = parse_imap_values(line);
    if (!values && values.error().kind != ProtocolErrorKind::Protocol)
        broken("a line failed to tokenize with an error that is no protocol error");
    if (values)
        (void)texts_of(*values);
    auto item = parse_fetch_item(line);
    if (!item && item.error().kind != ProtocolErrorKind::Protocol)
        broken("a FETCH line failed with an error that is no protocol error");
    if (item && *item && (*item)->body && (*item)->body->size() > line.size())
        broken("a FETCH body is longer than its line");
    // Read from a line it may take the block of, the item is the same.
    Bytes owned = line;
    MemoryBudget budget;
    (void)budget.charge(heap_size_of(owned));
    auto taken = parse_fetch_item_taking(owned, budget);
    if (taken.has_value() != item.has_value() || (taken && taken->has_value() != item->has_value()))
        broken("a FETCH line reads otherwise from a line the reader may take");
    if (taken && *taken &&
        ((*taken)->uid != (*item)->uid || (*taken)->header != (*item)->header ||
         (*taken)->body != (*item)->body || (*taken)->flags != (*item)->flags))
        broken("a FETCH item differs when read from a line the reader may take");
    if (taken && *taken && budget.held() != held_size(**taken) + heap_size_of(owned))
        broken("a FETCH item read from a line it may take is charged otherwise than it holds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t piece = std::size_t(data[0] % 32) + 1;
    ByteView input(data + 1, size - 1);

    Framing whole = frame(input, input.size() + 1);
    Framing pieces = frame(input, piece);
    if (whole.failed != pieces.failed || whole.lines != pieces.lines ||
        (!whole.failed && whole.rest != pieces.rest))
        broken("the framing depends on how the bytes arrive");
    if (!whole.failed) {
        Bytes joined;
        for (const Bytes& line : whole.lines)
            joined.insert(joined.end(), line.begin(), line.end());
        joined.insert(joined.end(), whole.rest.begin(), whole.rest.end());
        if (!std::equal(joined.begin(), joined.end(), input.begin(), input.end()))
            broken("the framed lines are not the bytes that came in");
    }

    std::vector<Bytes> untagged;
    for (const Bytes& line : whole.lines)
        read_line(line, untagged);

    // The whole response through the readers of LIST, SELECT, CAPABILITY and
    // COPY, as the session hands them the lines of one command.
    for (const ImapMailbox& box : parse_list_response(whole.lines))
        if (box.special_use != special_use_from_attributes(box.attributes))
            broken("a mailbox's special use is not that of its attributes");
    SelectInfo select = parse_select_response(whole.lines);
    (void)select;
    auto words = capability_words(whole.lines);
    (void)parse_imap_capabilities(words);
    if (auto copy = parse_copyuid(whole.lines)) {
        if (copy->first == 0 || copy->second == 0 || copy->second == 0xFFFFFFFFu)
            broken("an untrustworthy COPYUID was accepted");
    }
    return 0;
}
