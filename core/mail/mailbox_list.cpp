#include "mail/mailbox_list.hpp"

#include "mail/text_util.hpp"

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

void finish(Entry& entry, std::vector<Mailbox>& out) {
    Mailbox box;
    if (entry.angle) {
        box.email = std::string(trim(*entry.angle));
        box.name = non_empty(entry.phrase);
    } else {
        // Without an angle address the words are the address ("a@b"), and a
        // comment after it is the only name there is.
        std::string address;
        for (char c : entry.phrase + entry.bare)
            if (c != ' ' && c != '\t')
                address.push_back(c);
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
            // A quoted string: its text without the quotes, escapes undone.
            ++i;
            while (i < n && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < n)
                    ++i;
                entry.phrase.push_back(value[i++]);
            }
            ++i;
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

} // namespace orvan::mail
