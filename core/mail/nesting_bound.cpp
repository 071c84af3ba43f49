#include "mail/nesting_bound.hpp"

#include "mail/html_serialize.hpp"
#include "mail/html_tokens.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

namespace orvan::mail {

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Closed by the parser when a sibling or the parent's end comes, so they
// never pile up on their own.
constexpr std::array<std::string_view, 20> kOptionalEnd = {
    "p",     "li",    "dt", "dd", "option", "optgroup", "tr",       "td",      "th",   "thead",
    "tbody", "tfoot", "rb", "rt", "rtc",    "rp",       "colgroup", "caption", "html", "body"};

struct Tag {
    std::string name; // lower-case
    bool end = false;
    std::size_t stop = 0; // one past its ">"
    // When the tag has too many attributes: from the end of the last one
    // allowed to the tag's closing "/>" or ">".
    std::size_t excess_from = 0;
    std::size_t excess_to = 0;
    // The text ends inside the tag: the parser drops it, but only after
    // reading its attributes.
    bool cut_off = false;
};

// Reads the tag that starts at html[at] (a "<" followed by a letter, or "</"
// followed by one) the way the HTML tokenizer does.
Tag read_tag(std::string_view html, std::size_t at, std::size_t max_attributes) {
    HtmlTagReader reader(html, at);
    Tag tag;
    tag.name = reader.lower_name();
    tag.end = reader.is_end_tag();
    tag.excess_from = at + 1 + (tag.end ? 1 : 0) + reader.name().size();
    std::size_t attributes = 0;
    while (auto attribute = reader.next_attribute())
        if (++attributes == max_attributes)
            tag.excess_from = attribute->end();
    if (attributes > max_attributes)
        tag.excess_to = reader.close();
    tag.stop = reader.stop();
    tag.cut_off = reader.cut_off();
    return tag;
}

} // namespace

std::optional<std::string> bound_html_nesting(std::string_view html, std::size_t max_depth,
                                              std::size_t max_attributes) {
    std::optional<std::string> out;
    std::size_t copied = 0; // html[0, copied) is in out
    auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
        if (!out) {
            out.emplace();
            out->reserve(html.size());
        }
        out->append(html.substr(copied, from - copied));
        out->append(with);
        copied = to;
    };
    auto drop = [&](std::size_t from, std::size_t to) {
        // A lone "<" before the tag would join the text after it into a new
        // tag; an empty comment keeps them apart and leaves no trace.
        replace(from, to, from > 0 && html[from - 1] == '<' ? "<!---->" : "");
    };

    // Per element name, whether each of its open start tags was kept.
    std::unordered_map<std::string, std::vector<bool>> open;
    std::size_t depth = 0;

    // Wherever this reading and the parser's could differ (the content of
    // script or style, foreign content, CDATA), it reads more tags than the
    // parser, never fewer: depth is only ever overestimated.
    std::size_t i = 0;
    while (i < html.size()) {
        std::size_t p = html.find('<', i);
        if (p == std::string_view::npos || p + 1 >= html.size())
            break;
        std::string_view rest = html.substr(p);
        if (rest.starts_with("<!--")) {
            std::size_t stop = html_comment_stop(html, p);
            if (stop == std::string_view::npos)
                break;
            i = stop;
            continue;
        }
        char next = html[p + 1];
        if (next == '/' && p + 2 >= html.size())
            break;
        if (next == '!' || next == '?' || (next == '/' && !is_ascii_alpha(html[p + 2]))) {
            std::size_t close = html.find('>', p + 1);
            if (close == std::string_view::npos)
                break;
            i = close + 1; // a bogus comment, a declaration or "</>"
            continue;
        }
        if (!is_ascii_alpha(next) && next != '/') {
            i = p + 1;
            continue;
        }
        Tag tag = read_tag(html, p, max_attributes);
        if (tag.cut_off) {
            if (tag.excess_to > tag.excess_from)
                replace(tag.excess_from, tag.excess_to, "");
            break;
        }
        i = tag.stop;

        bool kept = true;
        if (tag.end) {
            auto found = open.find(tag.name);
            if (found != open.end() && !found->second.empty()) {
                kept = found->second.back();
                found->second.pop_back();
                if (kept)
                    --depth;
            }
        } else if (!is_void_element(tag.name) && !one_of(kOptionalEnd, tag.name)) {
            // "/>" closes only void elements and those of svg and math; it is
            // counted as an open element everywhere, which can only overestimate.
            kept = depth < max_depth;
            open[tag.name].push_back(kept);
            if (kept)
                ++depth;
        }
        if (!kept)
            drop(p, tag.stop);
        else if (tag.excess_to > tag.excess_from)
            // The blank keeps a "/" before the ">" from joining an unquoted value.
            replace(tag.excess_from, tag.excess_to, " ");
    }
    if (out)
        out->append(html.substr(copied));
    return out;
}

} // namespace orvan::mail
