#include "mail/mailbox_list.hpp"

#include "mail/text_util.hpp"

#include <algorithm>

namespace orvan::mail {

namespace {

// One entry of the list being read: the words before an angle address, the
// address itself, and the first comment.
struct Entry {
    std::string phrase;
    std::optional<std::string> angle;
    std::string bare;
    std::optional<std::string> comment;

    bool empty() const { return phrase.empty() && !angle && bare.empty(); }
};

std::optional<std::string> non_empty(std::string_view s) {
    std::string_view t = trim(s);
    if (t.empty())
        return std::nullopt;
    return std::string(t);
}

// atext of RFC 5322, and any byte of a UTF-8 character (RFC 6532).
bool is_atext(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.')
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '.' ? s[i + 1] == '.' : !is_atext(s[i]))
            return false;
    return true;
}

bool is_quoted_string(std::string_view s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"';
}

// Blanks are no part of an address, except inside its quoted local part.
std::string without_blanks(std::string_view s) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted && c == '\\' && i + 1 < s.size()) {
            out.push_back(c);
            out.push_back(s[++i]);
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (quoted || (c != ' ' && c != '\t'))
            out.push_back(c);
    }
    return out;
}

void finish(Entry& entry, std::vector<Mailbox>& out) {
    Mailbox box;
    if (entry.angle) {
        box.email = std::string(trim(*entry.angle));
        box.name = non_empty(entry.phrase);
    } else {
        // Without an angle address the words are the address ("a@b"), and a
        // comment after it is the only name there is.
        std::string address = without_blanks(entry.phrase + entry.bare);
        box.email = std::move(address);
        if (entry.comment)
            box.name = non_empty(*entry.comment);
    }
    if (!box.email.empty())
        out.push_back(std::move(box));
    entry = Entry{};
}

} // namespace

std::vector<Mailbox> parse_mailbox_list(std::string_view value) {
    std::vector<Mailbox> out;
    Entry entry;
    std::size_t i = 0;
    const std::size_t n = value.size();
    while (i < n) {
        char c = value[i];
        if (c == '"') {
            // A quoted string: its text without the quotes, escapes undone;
            // as the local part of an address ("a@b"@host) it stays quoted,
            // or the address would name another mailbox.
            std::size_t open = i++;
            std::string text;
            while (i < n && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < n)
                    ++i;
                text.push_back(value[i++]);
            }
            i = std::min(i + 1, n);
            std::size_t next = i;
            while (next < n && (value[next] == ' ' || value[next] == '\t'))
                ++next;
            if (next < n && value[next] == '@')
                entry.phrase += value.substr(open, i - open);
            else
                entry.phrase += text;
        } else if (c == '(') {
            // A comment, possibly nested; kept only as a possible name.
            int depth = 0;
            std::string text;
            for (; i < n; ++i) {
                char d = value[i];
                if (d == '\\' && i + 1 < n) {
                    text.push_back(value[++i]);
                    continue;
                }
                if (d == '(' && depth++ == 0)
                    continue;
                if (d == ')' && --depth == 0) {
                    ++i;
                    break;
                }
                text.push_back(d);
            }
            if (!entry.comment)
                entry.comment = std::move(text);
        } else if (c == '<') {
            std::size_t close = value.find('>', i + 1);
            std::size_t end = close == std::string_view::npos ? n : close;
            entry.angle = std::string(value.substr(i + 1, end - i - 1));
            i = close == std::string_view::npos ? n : close + 1;
        } else if (c == ',' || c == ';') {
            finish(entry, out);
            ++i;
        } else if (c == ':' && !entry.angle) {
            // "Group name:" opens a group; its name is no mailbox.
            entry = Entry{};
            ++i;
        } else {
            if (entry.angle)
                entry.bare.push_back(c); // text after the address: ignored below
            else
                entry.phrase.push_back(c);
            ++i;
        }
    }
    if (!entry.empty())
        finish(entry, out);
    return out;
}

namespace {

// Where a server's envelope says a header named no mailbox or no domain.
bool is_placeholder_mailbox(std::string_view local) {
    return local == "MISSING_MAILBOX" || local == "UNEXPECTED_DATA_AFTER_ADDRESS";
}
bool is_placeholder_domain(std::string_view domain) {
    return domain == "MISSING_DOMAIN" || domain == ".MISSING-HOST-NAME." ||
           domain == ".SYNTAX-ERROR.";
}

std::string quoted(std::string_view local) {
    std::string out = "\"";
    for (char c : local) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

} // namespace

std::optional<Mailbox> envelope_mailbox(std::string_view email,
                                        std::optional<std::string_view> name) {
    Mailbox box;
    if (name && !trim(*name).empty())
        box.name = std::string(*name);
    std::size_t at = email.rfind('@');
    std::string_view local = at == std::string_view::npos ? email : email.substr(0, at);
    std::string_view domain =
        at == std::string_view::npos ? std::string_view() : email.substr(at + 1);
    if (is_placeholder_mailbox(local) || is_placeholder_domain(domain)) {
        if (!box.name && !is_placeholder_mailbox(local) && !trim(local).empty())
            box.name = std::string(local);
    } else if (at == std::string_view::npos || is_dot_atom(local) || is_quoted_string(local)) {
        box.email = std::string(email);
    } else {
        box.email = quoted(local) + "@" + std::string(domain);
    }
    if (box.email.empty() && !box.name)
        return std::nullopt;
    return box;
}

} // namespace orvan::mail
