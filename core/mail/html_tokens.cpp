/*
 * Cuts raw HTML text at the tokenizer's boundaries by scanning forward and handing back byte
 * positions. The reader takes the tag name on construction, then yields attributes one at a time
 * from a saved position until the tag closes or the text runs out, at which point the end
 * positions are fixed. The raw text search uses that same reader to find where a closing tag
 * really ends, while comments have their own scan.
 */
#include "mail/html_tokens.hpp"

#include "mail/text_util.hpp"

namespace orvan::mail {

HtmlTagReader::HtmlTagReader(std::string_view html, std::size_t at) : html_(html) {
    std::size_t j = at + 1;
    if (j < html.size() && html[j] == '/') {
        end_tag_ = true;
        ++j;
    }
    std::size_t from = j;
    while (j < html.size() && !is_html_space(html[j]) && html[j] != '/' && html[j] != '>')
        ++j;
    name_ = html.substr(from, j - from);
    pos_ = j;
}

std::string HtmlTagReader::lower_name() const {
    return ascii_lower(name_);
}

std::optional<HtmlAttribute> HtmlTagReader::end_at(std::size_t close, std::size_t stop,
                                                   bool cut_off) {
    // From here on further calls answer nothing and leave these positions as they are, so finish()
    // may follow a completed loop.
    done_ = true;
    close_ = close;
    stop_ = stop;
    cut_off_ = cut_off;
    pos_ = stop;
    return std::nullopt;
}

std::optional<HtmlAttribute> HtmlTagReader::next_attribute() {
    if (done_)
        return std::nullopt;
    const std::size_t n = html_.size();
    std::size_t j = pos_;
    for (;;) {
        while (j < n && is_html_space(html_[j]))
            ++j;
        if (j >= n)
            return end_at(n, n, true);
        if (html_[j] == '>')
            return end_at(j, j + 1, false);
        if (html_[j] != '/')
            break;
        // "/>" is taken as one closing unit, so close_ lies on the slash and stop_ two bytes
        // further.
        if (j + 1 < n && html_[j + 1] == '>')
            return end_at(j, j + 2, false);
        ++j; // a "/" inside a tag separates as white space does
    }
    HtmlAttribute attribute;
    // Stepping over the first byte unconditionally makes every attribute advance the position,
    // which is what lets finish() terminate.
    attribute.name_from = j++; // a name may begin with "="
    while (j < n && !is_html_space(html_[j]) && html_[j] != '/' && html_[j] != '>' &&
           html_[j] != '=')
        ++j;
    attribute.name_to = attribute.value_from = attribute.value_to = j;
    std::size_t k = j;
    while (k < n && is_html_space(html_[k]))
        ++k;
    // Only an "=" after optional blanks starts a value. In "<a b = c>" the name is byte 3, the
    // blanks round the "=" are skipped, and the value is byte 7.
    if (k >= n || html_[k] != '=') {
        pos_ = j;
        return attribute;
    }
    ++k;
    while (k < n && is_html_space(html_[k]))
        ++k;
    if (k < n && (html_[k] == '"' || html_[k] == '\'')) {
        std::size_t close = html_.find(html_[k], k + 1);
        // Without a closing quote the value runs to the end of the text and quoted stays false, so
        // end() adds no byte for a quote; the next call then reports the tag as cut off.
        attribute.quoted = close != std::string_view::npos;
        attribute.value_from = k + 1;
        attribute.value_to = attribute.quoted ? close : n;
        pos_ = attribute.quoted ? close + 1 : n;
        return attribute;
    }
    attribute.value_from = k;
    // A "/" does not stop an unquoted value: "<a href=x/>" has the value "x/" and ends at the ">"
    // alone.
    while (k < n && !is_html_space(html_[k]) && html_[k] != '>')
        ++k;
    attribute.value_to = pos_ = k;
    return attribute;
}

void HtmlTagReader::finish() {
    while (next_attribute()) {
    }
}

std::size_t html_comment_stop(std::string_view html, std::size_t at) {
    std::string_view rest = html.substr(at);
    if (rest.starts_with("<!-->"))
        return at + 5;
    if (rest.starts_with("<!--->"))
        return at + 6;
    // Stepping by one byte lets dashes overlap: in "<!--a--->" the pair at 5 is followed by "-",
    // the pair at 6 by ">", giving a stop of 9.
    for (std::size_t p = rest.find("--", 4); p != std::string_view::npos;
         p = rest.find("--", p + 1)) {
        if (rest.substr(p + 2).starts_with(">"))
            return at + p + 3;
        if (rest.substr(p + 2).starts_with("!>"))
            return at + p + 4;
    }
    return std::string_view::npos;
}

std::size_t raw_text_stop(std::string_view html, std::size_t from, std::string_view lower_name) {
    for (std::size_t p = html.find("</", from); p != std::string_view::npos;
         p = html.find("</", p + 2)) {
        std::size_t after = p + 2 + lower_name.size();
        // If the name and one byte after it no longer fit here, they fit at no later "</" either.
        if (after >= html.size())
            return std::string_view::npos;
        char next = html[after];
        if (!starts_with_ascii_ci(html.substr(p + 2), lower_name) ||
            !(is_html_space(next) || next == '/' || next == '>'))
            continue;
        // Reading the end tag as a tag keeps a ">" inside a quoted attribute from ending it early.
        HtmlTagReader tag(html, p);
        tag.finish();
        return tag.cut_off() ? std::string_view::npos : tag.stop();
    }
    return std::string_view::npos;
}

} // namespace orvan::mail
