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

std::string format_imap_tag(std::uint32_t counter) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "A%04u", static_cast<unsigned>(counter));
    return buf;
}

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
    for (const std::string& attribute : attributes) {
        std::string upper = ascii_upper(attribute);
        for (const Row& row : kRows) {
            if (upper == row.attribute)
                return row.use;
        }
    }
    return std::nullopt;
}

SelectInfo parse_select_response(const std::vector<Bytes>& lines) {
    SelectInfo info;
    for (const Bytes& raw : lines) {
        std::string text = utf8_lossy(as_text(raw));
        std::string_view line = text;
        if (line.starts_with("* ")) {
            std::string_view rest = line.substr(2);
            std::size_t start = 0;
            while (start < rest.size() && is_ascii_space(rest[start]))
                ++start;
            std::size_t end = start;
            while (end < rest.size() && !is_ascii_space(rest[end]))
                ++end;
            auto n = parse_imap_u32(rest.substr(start, end - start));
            if (n && rest.find("EXISTS") != std::string_view::npos)
                info.exists = *n;
            constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
            if (line.find("[UIDVALIDITY ") != std::string_view::npos)
                info.uidvalidity = static_cast<std::uint32_t>(
                    number_after(line, "[UIDVALIDITY ", u32max).value_or(0));
            if (line.find("[UIDNEXT ") != std::string_view::npos)
                info.uidnext =
                    static_cast<std::uint32_t>(number_after(line, "[UIDNEXT ", u32max).value_or(0));
            if (line.find("[HIGHESTMODSEQ ") != std::string_view::npos)
                info.highest_modseq = number_after(line, "[HIGHESTMODSEQ ",
                                                   std::numeric_limits<std::uint64_t>::max());
        }
        if (line.find("[READ-ONLY") != std::string_view::npos)
            info.read_only = true;
    }
    return info;
}

std::vector<ImapMailbox> parse_list_response(const std::vector<Bytes>& lines) {
    std::vector<ImapMailbox> out;
    for (const Bytes& line : lines) {
        ResponseLine sorted = parse_tagged_status(line);
        if (sorted.kind != ResponseLine::Kind::Untagged)
            continue;
        auto values = parse_imap_values(sorted.untagged);
        if (!values || values->size() < 4 || !(*values)[0].is_atom() ||
            ascii_upper((*values)[0].text) != "LIST")
            continue;
        auto name = (*values)[3].text_value();
        if (!name)
            continue;
        ImapMailbox mailbox;
        mailbox.name = std::move(*name);
        if ((*values)[1].is_list())
            mailbox.attributes = texts_of((*values)[1].items);
        mailbox.special_use = special_use_from_attributes(mailbox.attributes);
        out.push_back(std::move(mailbox));
    }
    return out;
}

std::vector<std::string> capability_words(const std::vector<Bytes>& lines) {
    std::vector<std::string> words;
    for (const Bytes& line : lines) {
        ResponseLine sorted = parse_tagged_status(line);
        if (sorted.kind != ResponseLine::Kind::Untagged)
            continue;
        auto values = parse_imap_values(sorted.untagged);
        if (!values || values->empty())
            continue;
        auto first = values->front().text_value();
        if (!first || ascii_upper(*first) != "CAPABILITY")
            continue;
        for (std::size_t i = 1; i < values->size(); ++i) {
            if (auto word = (*values)[i].text_value())
                words.push_back(std::move(*word));
        }
    }
    return words;
}

std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
    std::string raw;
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
    std::string lower = ascii_lower(completion_text);
    for (std::string_view phrase : kPhrases) {
        if (lower.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace orvan::protocol
