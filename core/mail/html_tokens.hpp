#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::mail {

// The five white-space bytes of the HTML tokenizer (vertical tab is not one).
inline bool is_html_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

inline bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One attribute of a tag as byte positions in the text. Without a value,
// value_from == value_to == name_to.
struct HtmlAttribute {
    std::size_t name_from = 0;
    std::size_t name_to = 0;
    std::size_t value_from = 0;
    std::size_t value_to = 0;
    bool quoted = false;
    // One past the attribute's last byte (its closing quote included).
    std::size_t end() const { return value_to + (quoted ? 1 : 0); }
};

// Reads one start or end tag the way the HTML tokenizer does, so that the
// text-level steps before the parser see the same tags, attributes and tag
// ends as the parser and the browser: a quote inside an unquoted value is
// part of the value, "/" and a closing quote separate attributes as white
// space does, and only a ">" outside a quoted value ends the tag.
class HtmlTagReader {
public:
    // html[at] is "<" followed by an ASCII letter, or "</" followed by one.
    HtmlTagReader(std::string_view html, std::size_t at);

    std::string_view name() const { return name_; } // as written
    std::string lower_name() const;
    bool is_end_tag() const { return end_tag_; }

    // The next attribute, or nothing once the tag has ended. Duplicates are
    // listed too; the parser keeps the first of a name.
    std::optional<HtmlAttribute> next_attribute();
    // Reads past whatever attributes are left.
    void finish();

    // Valid once next_attribute() has answered nothing (or after finish()):
    // where the closing "/>" or ">" begins, one past its end, and whether the
    // text ended inside the tag (the parser then drops the tag).
    std::size_t close() const { return close_; }
    std::size_t stop() const { return stop_; }
    bool cut_off() const { return cut_off_; }

private:
    std::optional<HtmlAttribute> end_at(std::size_t close, std::size_t stop, bool cut_off);

    std::string_view html_;
    std::string_view name_;
    bool end_tag_ = false;
    bool done_ = false;
    std::size_t pos_ = 0;
    std::size_t close_ = 0;
    std::size_t stop_ = 0;
    bool cut_off_ = false;
};

// One past the end of the comment that starts at html[at] ("<!--"), ended
// where the tokenizer ends it: "<!-->", "<!--->", "-->" or "--!>". npos when
// the text ends inside it.
std::size_t html_comment_stop(std::string_view html, std::size_t at);

// Finds the end tag that closes raw or escapable raw text (style, script,
// title, textarea, …) whose content starts at html[from]: "</" and the
// name, any case, followed by white space, "/" or ">". Answers one past the
// end tag, or npos when the text ends first (the element then runs to the
// end of the text).
std::size_t raw_text_stop(std::string_view html, std::size_t from, std::string_view lower_name);

} // namespace orvan::mail
