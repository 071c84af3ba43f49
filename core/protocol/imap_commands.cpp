/*
 * Builds pieces of IMAP commands (tags, UID sets, quoted arguments, the XOAUTH2 response) and
 * reads server lines into structures. LIST and CAPABILITY lines go through untagged_part, then
 * through a reader that parses under a MemoryBudget and keeps copies of what it needs;
 * parse_list_response and capability_words run those readers over a whole response and pass over
 * lines that fail. SELECT lines are scanned as raw bytes for markers and folded into one
 * SelectInfo.
 */
#include "protocol/imap_commands.hpp"

#include "common/base64.hpp"
#include "common/mailbox_name.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/wire_text.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <utility>

namespace orvan::protocol {

namespace {

std::unexpected<ProtocolError> fail(std::string text) {
    return std::unexpected(ProtocolError{ProtocolErrorKind::Protocol, std::move(text)});
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The digits right after `marker`, as a number no larger than `max`.
std::optional<std::uint64_t> number_after(std::string_view line, std::string_view marker,
                                          std::uint64_t max) {
    // Only the first occurrence of the marker counts: "[UIDNEXT 4392] next" with "[UIDNEXT " gives
    // 4392. No digits, or a value above max, gives nothing, so the 32-bit casts in
    // read_select_line cannot cut a number short.
    std::size_t at = line.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t start = at + marker.size();
    std::size_t end = start;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
    auto value = parse_imap_u64(line.substr(start, end - start));
    if (end == start || !value || *value > max)
        return std::nullopt;
    return value;
}

} // namespace

// Four digits are a minimum, not a limit: 7 gives "A0007", 12345 gives "A12345". The largest
// counter makes 11 characters and a terminator, which fit the 16 bytes.
std::string format_imap_tag(std::uint32_t counter) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "A%04u", static_cast<unsigned>(counter));
    return buf;
}

// Joins runs of consecutive numbers: 3, 4, 5, 9 becomes "3:5,9". The input must ascend for the
// runs to be found. An empty span gives empty text, which is no valid IMAP set.
std::string uid_set_text(std::span<const std::uint32_t> ascending) {
    std::string set;
    for (std::size_t k = 0; k < ascending.size();) {
        std::size_t end = k + 1;
        while (end < ascending.size() && ascending[end] == ascending[end - 1] + 1)
            ++end;
        if (!set.empty())
            set += ',';
        set += std::to_string(ascending[k]);
        if (end - k > 1)
            set += ':' + std::to_string(ascending[end - 1]);
        k = end;
    }
    return set;
}

// A CR or LF would end the command line inside the argument, so such text is refused, not escaped.
// Backslashes and quotes are escaped: a"b becomes "a\"b".
std::expected<std::string, ProtocolError> quote_imap_string(std::string_view text) {
    if (has_cr_lf_or_nul(text))
        return fail("参数含 CR、LF 或 NUL，不能作为 IMAP 字符串发送");
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::expected<std::string, ProtocolError> imap_mailbox_argument(std::string_view name) {
    bool ascii = true;
    for (char c : name)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Checked on the name as given: the encoder would hide a CR or LF inside
    // its base64 run, and such a name is still not one the user meant.
    auto quoted = quote_imap_string(name);
    if (!quoted || ascii)
        return quoted;
    return quote_imap_string(encode_mailbox_name(name));
}

std::optional<SpecialUse> special_use_from_attributes(const std::vector<std::string>& attributes) {
    struct Row {
        std::string_view attribute;
        SpecialUse use;
    };
    static constexpr std::array kRows{
        Row{"\\INBOX", SpecialUse::Inbox},     Row{"INBOX", SpecialUse::Inbox},
        Row{"\\SENT", SpecialUse::Sent},       Row{"\\DRAFTS", SpecialUse::Drafts},
        Row{"\\TRASH", SpecialUse::Trash},     Row{"\\JUNK", SpecialUse::Junk},
        Row{"\\ARCHIVE", SpecialUse::Archive},
    };
    // The order of the attributes decides, not that of the table: "\HasNoChildren", "\Trash",
    // "\Sent" gives Trash. The table is in upper case to match the folded attribute.
    for (const std::string& attribute : attributes) {
        std::string upper = ascii_upper(attribute);
        for (const Row& row : kRows) {
            if (upper == row.attribute)
                return row.use;
        }
    }
    return std::nullopt;
}

void read_select_line(SelectInfo& info, ByteView raw) {
    // Read on the bytes: every marker is ASCII, which decoding would leave
    // as it is, and no digit is made or lost by it.
    std::string_view line = as_text(raw);
    if (line.starts_with("* ")) {
        std::string_view rest = line.substr(2);
        std::size_t start = 0;
        while (start < rest.size() && is_ascii_space(rest[start]))
            ++start;
        std::size_t end = start;
        while (end < rest.size() && !is_ascii_space(rest[end]))
            ++end;
        // The line "* 172 EXISTS" yields 172; in "* OK [UIDNEXT 9]" the first word is no number
        // and exists stays as it was.
        auto n = parse_imap_u32(rest.substr(start, end - start));
        if (n && rest.find("EXISTS") != std::string_view::npos)
            info.exists = *n;
        constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
        // The marker is looked for first so that a line without it leaves the field alone. A
        // marker whose number is missing or past 32 bits sets 0, whereas highest_modseq becomes
        // empty.
        if (line.find("[UIDVALIDITY ") != std::string_view::npos)
            info.uidvalidity =
                static_cast<std::uint32_t>(number_after(line, "[UIDVALIDITY ", u32max).value_or(0));
        if (line.find("[UIDNEXT ") != std::string_view::npos)
            info.uidnext =
                static_cast<std::uint32_t>(number_after(line, "[UIDNEXT ", u32max).value_or(0));
        if (line.find("[HIGHESTMODSEQ ") != std::string_view::npos)
            info.highest_modseq =
                number_after(line, "[HIGHESTMODSEQ ", std::numeric_limits<std::uint64_t>::max());
    }
    // Outside the untagged branch because this code also arrives in the tagged completion, as in
    // "A0002 OK [READ-ONLY] done".
    if (line.find("[READ-ONLY") != std::string_view::npos)
        info.read_only = true;
}

SelectInfo parse_select_response(const std::vector<Bytes>& lines) {
    SelectInfo info;
    for (const Bytes& raw : lines)
        read_select_line(info, raw);
    return info;
}

// The result is a view into line and lives no longer than its bytes. A lone "*" gives an empty
// view, which still counts as untagged, unlike nullopt.
std::optional<ByteView> untagged_part(ByteView line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n'))
        --end;
    // The first word, up to the first space, is "*".
    if (end == 1 && line[0] == '*')
        return ByteView();
    if (end < 2 || line[0] != '*' || line[1] != ' ')
        return std::nullopt;
    return line.subspan(2, end - 2);
}

// read_list_line charges this sum, so heap memory of a mailbox that is not added here would escape
// the budget.
std::size_t held_size(const ImapMailbox& mailbox) {
    std::size_t n = heap_size_of(mailbox.name) + heap_size_of(mailbox.attributes);
    for (const std::string& attribute : mailbox.attributes)
        n += heap_size_of(attribute);
    return n;
}

// Parsing charges the budget for temporary values; the inner block destroys them before
// release_to(mark) gives their share back, and then only the kept mailbox is charged. In LIST
// (\Sent) "/" "Sent" the four values are keyword, attributes, delimiter and name. A line of
// another kind gives an empty optional; an exhausted budget is an error.
std::expected<std::optional<ImapMailbox>, ProtocolError> read_list_line(ByteView untagged,
                                                                        MemoryBudget& budget) {
    const std::size_t mark = budget.held();
    std::optional<ImapMailbox> out;
    {
        auto values = parse_imap_values(untagged, budget);
        if (!values && budget.exhausted())
            return std::unexpected(std::move(values).error());
        if (values && values->size() >= 4 && (*values)[0].is_atom() &&
            ascii_iequals((*values)[0].text, "LIST")) {
            if (auto name = (*values)[3].text_value()) {
                ImapMailbox mailbox;
                mailbox.name = std::move(*name);
                if ((*values)[1].is_list())
                    mailbox.attributes = texts_of((*values)[1].items);
                mailbox.special_use = special_use_from_attributes(mailbox.attributes);
                out = std::move(mailbox);
            }
        }
    }
    // The line's values are gone; the mailbox holds copies of what it kept.
    budget.release_to(mark);
    if (out) {
        auto charged = budget.charge(held_size(*out));
        if (!charged)
            return std::unexpected(std::move(charged).error());
    }
    return out;
}

std::vector<ImapMailbox> parse_list_response(const std::vector<Bytes>& lines) {
    std::vector<ImapMailbox> out;
    // One budget serves the whole response: kept mailboxes stay charged, so it bounds their total
    // and not each line.
    MemoryBudget budget;
    for (const Bytes& line : lines) {
        auto untagged = untagged_part(line);
        if (!untagged)
            continue;
        auto mailbox = read_list_line(*untagged, budget);
        if (mailbox && *mailbox)
            out.push_back(std::move(**mailbox));
    }
    return out;
}

std::expected<void, ProtocolError>
read_capability_line(ByteView untagged, std::vector<std::string>& words, MemoryBudget& budget) {
    const std::size_t mark = budget.held();
    std::vector<std::string> found;
    {
        auto values = parse_imap_values(untagged, budget);
        if (!values && budget.exhausted())
            return std::unexpected(std::move(values).error());
        if (values && !values->empty()) {
            auto first = values->front().text_value();
            if (first && ascii_iequals(*first, "CAPABILITY"))
                found = texts_of(*values);
        }
    }
    // The line's values are gone; the words are copies of what was kept.
    budget.release_to(mark);
    // Index 0 is the word CAPABILITY itself; with found empty the loop does not run. A refused
    // charge returns at once, and words appended before it stay in the caller's vector.
    for (std::size_t i = 1; i < found.size(); ++i) {
        if (auto charged = budget.charge(heap_size_of(found[i])); !charged)
            return charged;
        if (auto kept = push_back_charged(words, std::move(found[i]), budget); !kept)
            return kept;
    }
    return {};
}

std::vector<std::string> capability_words(const std::vector<Bytes>& lines) {
    std::vector<std::string> words;
    MemoryBudget budget;
    for (const Bytes& line : lines)
        if (auto untagged = untagged_part(line))
            (void)read_capability_line(*untagged, words, budget);
    return words;
}

std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
    std::string raw;
    // The fixed parts are exactly 20 bytes long (5 + 1 + 12 + 2), so raw does not reallocate as it
    // grows. A reallocation would leave a copy of the token in freed memory, out of reach of
    // secure_zero below.
    raw.reserve(user.size() + token.size() + 20);
    raw += "user=";
    raw += user;
    raw += '\x01';
    raw += "auth=Bearer ";
    raw += token;
    raw += "\x01\x01";
    std::string encoded = base64_encode(as_bytes(raw));
    secure_zero(raw.data(), raw.size());
    return encoded;
}

bool says_mailbox_missing(std::string_view completion_text) {
    static constexpr std::array<std::string_view, 6> kPhrases{"nonexistent",     "not exist",
                                                              "doesn't exist",   "does not exist",
                                                              "no such mailbox", "no such folder"};
    // The phrases are lower case to match this folded copy, so a response code such as
    // [NONEXISTENT] matches as well as prose.
    std::string lower = ascii_lower(completion_text);
    for (std::string_view phrase : kPhrases) {
        if (lower.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace orvan::protocol
