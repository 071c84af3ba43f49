#include "protocol/imap_parser.hpp"

#include "common/text.hpp"
#include "protocol/imap_token_text.hpp"

#include <algorithm>
#include <cstring>

// FETCH responses, read a token at a time: what an item keeps of its line is
// what reading it costs.
namespace orvan::protocol {

namespace {

using Token = ImapCursor::Token;
using Kind = ImapCursor::Kind;

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// A value read from the line goes into its field; a failure to read it is
// handed on and the field keeps what it had.
template <typename Field, typename Value>
std::expected<void, ProtocolError> keep(Field& field, std::expected<Value, ProtocolError> value) {
    if (!value)
        return std::unexpected(std::move(value).error());
    field = std::move(*value);
    return {};
}

// Where a section's bytes are in the line.
struct LineSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Reads one FETCH line's values into an item without a value for every
// token: what the item does not keep is stepped over.
class FetchReader {
public:
    // `block` is the line's own block when the line is the caller's to give
    // away (nothing otherwise): a section that makes up most of it is left
    // there, to take the block once the line is read.
    FetchReader(ImapCursor& cursor, MemoryBudget& budget, const Bytes* block)
        : cursor_(cursor), budget_(budget), block_(block) {}

    // The next token; the line was checked whole before, so this only
    // fails where that check would have.
    std::expected<Token, ProtocolError> next() { return cursor_.next(); }

    // A number, or nothing; steps over a list.
    template <class T>
    std::expected<std::optional<T>, ProtocolError>
    number(const Token& t, std::optional<T> (*parse)(std::string_view)) {
        if (t.kind == Kind::Open) {
            auto skipped = cursor_.skip(t);
            if (!skipped)
                return std::unexpected(std::move(skipped).error());
            return std::optional<T>();
        }
        std::string scratch;
        auto text = plain_text(t, scratch);
        return text ? parse(*text) : std::optional<T>();
    }

    // The values `read` makes of the items of a list (`open` began it),
    // skipping those it makes nothing of; nothing for what is no list.
    template <class T, class Read>
    std::expected<std::vector<T>, ProtocolError> items_of(const Token& open, Read&& read) {
        std::vector<T> out;
        if (open.kind != Kind::Open)
            return out;
        for (;;) {
            auto t = next();
            if (!t)
                return std::unexpected(std::move(t).error());
            if (t->kind == Kind::Close)
                return out;
            std::expected<std::optional<T>, ProtocolError> item = read(*t);
            if (!item)
                return std::unexpected(std::move(item).error());
            if (!*item)
                continue;
            auto kept = push_back_charged(out, std::move(**item), budget_);
            if (!kept)
                return std::unexpected(std::move(kept).error());
        }
    }

    // The texts of a list's items that have one; `open` began the list.
    std::expected<std::vector<std::string>, ProtocolError> texts(const Token& open) {
        return items_of<std::string>(
            open,
            [this](const Token& t) -> std::expected<std::optional<std::string>, ProtocolError> {
                if (t.kind != Kind::Open)
                    return token_text(t, budget_);
                auto skipped = cursor_.skip(t);
                if (!skipped)
                    return std::unexpected(std::move(skipped).error());
                return std::nullopt;
            });
    }

    // A section's bytes: a literal's, or an atom's or quoted string's; nothing
    // for NIL or a list. A literal that makes up at least three quarters of
    // the line's own block is not copied: `in_line` says where it is, and
    // the section is empty until it takes the block. Copied, the largest
    // bodies were held twice, in the line and out of it, and copied into
    // fresh pages; a smaller section in the block would hold the rest of the
    // line with it. Up to `lead` bytes of the block's room past the line
    // count as the section's own: the room a body's rest is read with, for
    // the start it completes to be put in front of it without a new block.
    std::expected<std::optional<Bytes>, ProtocolError>
    section(const Token& t, std::optional<LineSpan>& in_line, std::uint64_t lead = 0) {
        in_line.reset();
        switch (t.kind) {
        case Kind::Literal:
            if (block_ &&
                t.raw.size() + std::min<std::uint64_t>(lead, block_->capacity() - block_->size()) >=
                    block_->capacity() - block_->capacity() / 4) {
                in_line =
                    LineSpan{static_cast<std::size_t>(t.raw.data() - block_->data()), t.raw.size()};
                return std::optional<Bytes>(Bytes());
            }
            [[fallthrough]];
        case Kind::Atom:
        case Kind::Quoted: {
            auto bytes = charged_bytes(t, budget_);
            if (!bytes)
                return std::unexpected(std::move(bytes).error());
            return std::optional<Bytes>(std::move(*bytes));
        }
        case Kind::Open: {
            auto skipped = cursor_.skip(t);
            if (!skipped)
                return std::unexpected(std::move(skipped).error());
            return std::optional<Bytes>();
        }
        default:
            return std::optional<Bytes>();
        }
    }

    // An ENVELOPE (`open` began it) into `out`: nothing unless it is a list
    // of at least ten items. Its texts are made once, in their places: a
    // FETCH line's some sixteen texts went through several strings each.
    std::expected<void, ProtocolError> envelope(const Token& open, std::optional<Envelope>& out) {
        out.reset();
        if (open.kind != Kind::Open)
            return {};
        Envelope& e = out.emplace();
        std::vector<EnvelopeAddress>* lists[] = {&e.from, &e.sender, &e.reply_to,
                                                 &e.to,   &e.cc,     &e.bcc};
        std::size_t count = 0;
        for (;;) {
            auto t = next();
            if (!t)
                return std::unexpected(std::move(t).error());
            if (t->kind == Kind::Close)
                break;
            ++count;
            std::expected<void, ProtocolError> read{};
            if (count == 1 || count == 2 || count == 9 || count == 10) {
                std::optional<std::string>& field = count == 1   ? e.date
                                                    : count == 2 ? e.subject
                                                    : count == 9 ? e.in_reply_to
                                                                 : e.message_id;
                read = non_empty_text(*t, field);
            } else if (count <= 8) {
                read = addresses(*t, *lists[count - 3]);
            } else {
                read = cursor_.skip(*t);
            }
            if (!read)
                return read;
        }
        if (count < 10)
            out.reset();
        return {};
    }

private:
    // A text that is not empty into `field`, or nothing; steps over a list.
    std::expected<void, ProtocolError> non_empty_text(const Token& t,
                                                      std::optional<std::string>& field) {
        field.reset();
        if (t.kind == Kind::Open)
            return cursor_.skip(t);
        if (auto own = own_text(t)) {
            if (own->empty())
                return {};
            auto charged = budget_.charge(exact_text_size(own->size()));
            if (!charged)
                return charged;
            field.emplace(*own);
            return {};
        }
        auto text = token_text(t, budget_);
        if (!text)
            return std::unexpected(std::move(text).error());
        if (*text && !(*text)->empty())
            field = std::move(**text);
        return {};
    }

    // The text of a token that is not empty, or nothing; steps over a list.
    // A text that must be made goes into `made`, which the view then shows.
    std::expected<std::optional<std::string_view>, ProtocolError>
    non_empty_view(const Token& t, std::string& made) {
        std::optional<std::string_view> text;
        if (t.kind == Kind::Open) {
            auto skipped = cursor_.skip(t);
            if (!skipped)
                return std::unexpected(std::move(skipped).error());
        } else if (!(text = own_text(t))) {
            auto decoded = token_text(t, budget_);
            if (!decoded)
                return std::unexpected(std::move(decoded).error());
            if (*decoded) {
                made = std::move(**decoded);
                text = made;
            }
        }
        if (text && text->empty())
            text.reset();
        return text;
    }

    // The addresses of an ENVELOPE address list (`open` began it) into
    // `out`: each item a list of at least four whose mailbox and host have
    // texts; others are skipped (RFC 3501 group markers among them).
    std::expected<void, ProtocolError> addresses(const Token& open,
                                                 std::vector<EnvelopeAddress>& out) {
        out.clear();
        if (open.kind != Kind::Open)
            return {};
        for (;;) {
            auto t = next();
            if (!t)
                return std::unexpected(std::move(t).error());
            if (t->kind == Kind::Close)
                return {};
            auto read = t->kind == Kind::Open ? read_address(out) : cursor_.skip(*t);
            if (!read)
                return read;
        }
    }

    // One address list, its "(" read, onto `out` when it names a mailbox and
    // a host: name, route, mailbox, host, and whatever follows them.
    std::expected<void, ProtocolError> read_address(std::vector<EnvelopeAddress>& out) {
        std::optional<std::string> name;
        std::optional<std::string_view> mailbox, host;
        std::string made_mailbox, made_host;
        std::size_t count = 0;
        for (;;) {
            auto t = next();
            if (!t)
                return std::unexpected(std::move(t).error());
            if (t->kind == Kind::Close)
                break;
            ++count;
            if (count == 1) {
                auto read = non_empty_text(*t, name);
                if (!read)
                    return read;
            } else if (count == 3 || count == 4) {
                auto text = non_empty_view(*t, count == 3 ? made_mailbox : made_host);
                if (!text)
                    return std::unexpected(std::move(text).error());
                (count == 3 ? mailbox : host) = *text;
            } else {
                auto skipped = cursor_.skip(*t);
                if (!skipped)
                    return skipped;
            }
        }
        if (count < 4 || !mailbox || !host)
            return {};
        // Made to the byte, "local@domain".
        const std::size_t size = mailbox->size() + 1 + host->size();
        auto charged = budget_.charge(exact_text_size(size));
        if (!charged)
            return charged;
        std::string email(size, '@');
        std::memcpy(email.data(), mailbox->data(), mailbox->size());
        std::memcpy(email.data() + mailbox->size() + 1, host->data(), host->size());
        return push_back_charged(out, EnvelopeAddress{std::move(email), std::move(name)}, budget_);
    }

    ImapCursor& cursor_;
    MemoryBudget& budget_;
    const Bytes* block_;
};

// The item fields a FETCH name fills.
enum class FetchName {
    Uid,
    Flags,
    Envelope,
    InternalDate,
    Size,
    Header,
    Text,
    TextFrom,
    Section,
    Other
};

FetchName classify(std::string_view name) {
    // A FETCH line of a sync names some seven items: each is compared in
    // full only with the known names of its length, not called against
    // every one of them in turn.
    struct Known {
        std::string_view name;
        FetchName kind;
    };
    static constexpr Known kKnown[] = {
        {"UID", FetchName::Uid},
        {"FLAGS", FetchName::Flags},
        {"ENVELOPE", FetchName::Envelope},
        {"INTERNALDATE", FetchName::InternalDate},
        {"RFC822.SIZE", FetchName::Size},
        {"BODY[HEADER]", FetchName::Header},
        {"BODY.PEEK[HEADER]", FetchName::Header},
        {"RFC822.HEADER", FetchName::Header},
        {"BODY[TEXT]", FetchName::Text},
        {"BODY.PEEK[TEXT]", FetchName::Text},
        {"RFC822.TEXT", FetchName::Text},
    };
    for (const Known& known : kKnown)
        if (known.name.size() == name.size() && ascii_iequals(name, known.name))
            return known.kind;
    if (istarts_with(name, "BODY[") || istarts_with(name, "BODY.PEEK["))
        return FetchName::Section;
    return FetchName::Other;
}

std::size_t held_size(const std::optional<std::string>& s) {
    return s ? heap_size_of(*s) : 0;
}

std::size_t held_size(const std::vector<EnvelopeAddress>& list) {
    std::size_t n = heap_size_of(list);
    for (const EnvelopeAddress& a : list)
        n += heap_size_of(a.email) + held_size(a.name);
    return n;
}

} // namespace

std::size_t held_size(const FetchItem& item) {
    std::size_t n = heap_size_of(item.flags);
    for (const std::string& flag : item.flags)
        n += heap_size_of(flag);
    n += held_size(item.internal_date);
    if (item.envelope) {
        const Envelope& e = *item.envelope;
        n += held_size(e.date) + held_size(e.subject) + held_size(e.in_reply_to) +
             held_size(e.message_id);
        for (const auto* list : {&e.from, &e.sender, &e.reply_to, &e.to, &e.cc, &e.bcc})
            n += held_size(*list);
    }
    n += item.header ? heap_size_of(*item.header) : 0;
    n += item.body ? heap_size_of(*item.body) : 0;
    n += item.text_from ? heap_size_of(item.text_from->bytes) : 0;
    return n;
}

namespace {

// Where the header's or the body's bytes are, while they are left in the
// line.
struct InLine {
    std::optional<LineSpan> header;
    std::optional<LineSpan> body;
    std::optional<LineSpan> rest;
};

// Reads a FETCH response from `cursor` into `item`: false when the line is
// none. Stops where it has what it reads, or at a failure, leaving the rest
// of the line unread.
std::expected<bool, ProtocolError> read_fetch(ImapCursor& cursor, FetchReader& reader,
                                              MemoryBudget& budget, FetchItem& item,
                                              InLine& in_line) {
    auto first = cursor.next();
    if (!first)
        return std::unexpected(std::move(first).error());
    if (first->kind == Kind::End)
        return false;
    auto seq = reader.number(*first, parse_imap_u32);
    if (!seq)
        return std::unexpected(std::move(seq).error());
    auto second = cursor.next();
    if (!second)
        return std::unexpected(std::move(second).error());
    if (second->kind == Kind::End)
        return false;
    if (!*seq)
        return std::unexpected(ProtocolError::protocol("FETCH 序号不可解析"));
    if (second->kind != Kind::Atom || !ascii_iequals(as_text(second->raw), "FETCH"))
        return false;
    auto third = cursor.next();
    if (!third)
        return std::unexpected(std::move(third).error());
    if (third->kind != Kind::Open)
        return std::unexpected(ProtocolError::protocol("FETCH 载荷非列表"));

    item.seq = **seq;
    for (;;) {
        auto name = cursor.next();
        if (!name)
            return std::unexpected(std::move(name).error());
        if (name->kind == Kind::Close)
            break;
        std::string scratch;
        std::optional<std::string_view> name_text;
        if (name->kind == Kind::Open) {
            auto skipped = cursor.skip(*name);
            if (!skipped)
                return std::unexpected(std::move(skipped).error());
        } else {
            name_text = plain_text(*name, scratch);
        }
        auto value = cursor.next();
        if (!value)
            return std::unexpected(std::move(value).error());
        if (value->kind == Kind::Close)
            break; // a name without its value
        FetchName field = FetchName::Other;
        std::uint64_t origin = 0;
        if (name_text) {
            std::string_view n = *name_text;
            // A partial section ("BODY[TEXT]<0>") names where its bytes
            // start; only one that starts at the beginning is the start of
            // the section. A TEXT section that starts further in is the rest
            // of a body, kept apart.
            if (auto open = n.rfind('<');
                open != std::string_view::npos && n.back() == '>' && n.find(']') < open) {
                const FetchName base = classify(n.substr(0, open));
                auto from = parse_imap_u64(n.substr(open + 1, n.size() - open - 2));
                if (from && *from == 0) {
                    field = base;
                } else if (from && base == FetchName::Text) {
                    field = FetchName::TextFrom;
                    origin = *from;
                }
            } else {
                field = classify(n);
            }
        }
        std::expected<void, ProtocolError> read{};
        switch (field) {
        case FetchName::Uid:
            read = keep(item.uid, reader.number(*value, parse_imap_u32));
            break;
        case FetchName::Flags:
            read = keep(item.flags, reader.texts(*value));
            break;
        case FetchName::Envelope:
            read = reader.envelope(*value, item.envelope);
            break;
        case FetchName::InternalDate:
            if (value->kind == Kind::Open) {
                item.internal_date.reset();
                read = cursor.skip(*value);
            } else {
                read = keep(item.internal_date, token_text(*value, budget));
            }
            break;
        case FetchName::Size:
            read = keep(item.rfc822_size, reader.number(*value, parse_imap_u64));
            break;
        case FetchName::Header:
            read = keep(item.header, reader.section(*value, in_line.header));
            break;
        case FetchName::Text:
        case FetchName::Section:
            // A numbered section fills the body only when no TEXT came
            // first, and is not even read then.
            if (field == FetchName::Section && item.body)
                read = cursor.skip(*value);
            else
                read = keep(item.body, reader.section(*value, in_line.body));
            break;
        case FetchName::TextFrom: {
            auto bytes = reader.section(*value, in_line.rest, origin);
            if (!bytes) {
                read = std::unexpected(std::move(bytes).error());
            } else if (*bytes) {
                item.text_from = FetchItem::TextFrom{origin, std::move(**bytes)};
            } else {
                item.text_from.reset();
            }
            break;
        }
        case FetchName::Other:
            read = cursor.skip(*value);
            break;
        }
        if (!read)
            return std::unexpected(std::move(read).error());
    }
    return true;
}

// `owned`, when there is one, is the block `line` lies in, the caller's to
// give away.
std::expected<std::optional<FetchItem>, ProtocolError>
read_fetch_item(ByteView line, MemoryBudget& budget, Bytes* owned) {
    if (line.size() >= 2 && line[0] == '*' && line[1] == ' ')
        line = line.subspan(2);
    ImapCursor cursor(line);
    FetchReader reader(cursor, budget, owned);
    const std::size_t mark = budget.held();
    // A line given up on holds nothing afterwards.
    struct Unwind {
        MemoryBudget& budget;
        std::size_t mark;
        bool kept = false;
        ~Unwind() {
            if (!kept)
                budget.release_to(mark);
        }
    } unwind{budget, mark};

    FetchItem item;
    InLine in_line;
    auto read = read_fetch(cursor, reader, budget, item, in_line);
    // A malformed value anywhere fails the line, with the first failure in
    // it, before anything of it is judged. Reading steps over every token
    // up to where it stopped, so only what it left is walked, instead of
    // the whole line once more before it was read; a failure of the
    // tokenizer is the first one already.
    if (!cursor.failed()) {
        auto rest = cursor.finish();
        if (!rest)
            return std::unexpected(std::move(rest).error());
    }
    if (!read)
        return std::unexpected(std::move(read).error());
    if (!*read)
        return std::optional<FetchItem>();
    // What was read and dropped (values replaced by later ones) is freed:
    // the item is charged for what it holds.
    budget.release_to(mark);
    // Three quarters of the block are one section at most.
    if (in_line.header || in_line.body || in_line.rest) {
        const LineSpan at = in_line.header ? *in_line.header
                            : in_line.body ? *in_line.body
                                           : *in_line.rest;
        // The block's charge goes with it, as part of the item's.
        budget.release(heap_size_of(*owned));
        Bytes block = std::move(*owned);
        *owned = Bytes();
        std::memmove(block.data(), block.data() + at.offset, at.size);
        block.resize(at.size);
        if (in_line.header)
            item.header = std::move(block);
        else if (in_line.body)
            item.body = std::move(block);
        else
            item.text_from->bytes = std::move(block);
    }
    auto charged = budget.charge(held_size(item));
    if (!charged)
        return std::unexpected(std::move(charged).error());
    unwind.kept = true;
    return std::optional<FetchItem>(std::move(item));
}

} // namespace

std::expected<std::optional<FetchItem>, ProtocolError> parse_fetch_item(ByteView line,
                                                                        MemoryBudget& budget) {
    return read_fetch_item(line, budget, nullptr);
}

std::expected<std::optional<FetchItem>, ProtocolError>
parse_fetch_item_taking(Bytes& line, MemoryBudget& budget) {
    return read_fetch_item(line, budget, &line);
}

std::expected<std::optional<FetchItem>, ProtocolError> parse_fetch_item(ByteView line) {
    MemoryBudget budget(kLineValuesCeiling, 0, kLineValuesPerByte * line.size() + kLineValuesBase);
    return parse_fetch_item(line, budget);
}

bool text_is_whole(const FetchItem& item, std::uint64_t cap) {
    if (!item.body)
        return false;
    if (item.body->size() < cap)
        return true;
    return item.rfc822_size && item.header &&
           item.header->size() + item.body->size() >= *item.rfc822_size;
}

} // namespace orvan::protocol
