#include "mail/html_text.hpp"

#include "common/utf.hpp"
#include "mail/html_entities.hpp"
#include "mail/html_tokens.hpp"
#include "mail/text_util.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace orvan::mail {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::size_t find_ascii_ci(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.size() > hay.size())
        return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (starts_with_ascii_ci(hay.substr(i), needle))
            return i;
    return std::string_view::npos;
}

struct BlockName {
    std::string_view name;
    std::size_t min_remaining;
};

constexpr std::array<BlockName, 3> kBlocks{{{"style", 7}, {"script", 8}, {"head", 6}}};

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements whose content the tokenizer reads as text up to their end tag, so
// that a "<!--" or "<style" inside them starts nothing. (noscript is read as
// markup, as the sanitiser's parser reads it.)
bool is_raw_text_element(std::string_view name) {
    return one_of(name, {"title", "textarea", "xmp", "iframe", "noembed", "noframes"});
}

constexpr std::size_t kNone = std::string_view::npos;

// Where the head whose start tag begins at s[at] ends, read as the HTML
// parser reads it: at its end tag, or before the first text or element that
// cannot stand in a head (a missing </head> is optional, and <body> or any
// content ends the head). Answers where the text after the head starts, or
// kNone when the head runs to the end of the text.
std::size_t head_stop(std::string_view s, std::size_t at) {
    HtmlTagReader head(s, at);
    head.finish();
    if (head.cut_off())
        return kNone;
    std::size_t templates = 0; // open <template> elements, whose content the head keeps
    std::size_t i = head.stop();
    while (i < s.size()) {
        char c = s[i];
        if (is_html_space(c)) {
            ++i;
            continue;
        }
        std::string_view rest = s.substr(i);
        if (c != '<' || rest.size() < 2) {
            if (templates == 0)
                return i;
            ++i;
            continue;
        }
        char next = rest[1];
        if (rest.starts_with("<!--")) {
            i = html_comment_stop(s, i);
        } else if (next == '!' || next == '?' ||
                   (next == '/' && (rest.size() < 3 || !is_ascii_letter(rest[2])))) {
            if (rest.size() < 3 && templates == 0)
                return i; // "</" at the very end is text
            std::size_t gt = s.find('>', i + 2);
            i = gt == kNone ? kNone : gt + 1; // a bogus comment, a DOCTYPE or "</>"
        } else if (is_ascii_letter(next) || next == '/') {
            HtmlTagReader tag(s, i);
            tag.finish();
            if (tag.cut_off())
                return kNone;
            std::string name = tag.lower_name();
            if (tag.is_end_tag()) {
                if (name == "template" && templates > 0)
                    --templates;
                else if (templates == 0 && name == "head")
                    return tag.stop();
                else if (templates == 0 && one_of(name, {"body", "html", "br"}))
                    return i;
                i = tag.stop(); // any other end tag is ignored
                continue;
            }
            if (name == "template") {
                ++templates;
                i = tag.stop();
            } else if (one_of(name, {"title", "style", "script", "noscript", "noframes"}) ||
                       (templates > 0 && (is_raw_text_element(name)))) {
                i = raw_text_stop(s, tag.stop(), name);
            } else if (templates > 0 && name == "plaintext") {
                return kNone;
            } else if (templates > 0 || one_of(name, {"base", "basefont", "bgsound", "link", "meta",
                                                      "html", "head"})) {
                i = tag.stop();
            } else {
                return i;
            }
        } else if (templates == 0) {
            return i; // a "<" that starts no tag is text
        } else {
            ++i;
        }
        if (i == kNone)
            return kNone;
    }
    return kNone;
}

// Elements a browser lays out as blocks of their own: their start and end
// end the line of text before them. Form controls count too: the browser
// sets each apart in a box of its own, so their texts must not run together.
constexpr std::string_view kBlockElements[] = {
    "address", "article", "aside",   "blockquote", "button",     "caption", "center",   "dd",
    "div",     "dl",      "dt",      "fieldset",   "figcaption", "figure",  "footer",   "form",
    "h1",      "h2",      "h3",      "h4",         "h5",         "h6",      "header",   "hr",
    "label",   "legend",  "li",      "main",       "nav",        "ol",      "optgroup", "option",
    "p",       "pre",     "section", "select",     "table",      "tbody",   "textarea", "tfoot",
    "thead",   "tr",      "ul"};

// The text as html_to_text writes it. White space of the source stays as it
// is within a line, but a line that holds nothing but white space is left
// empty, and of several empty lines in a row only one is kept: a browser
// shows none of that white space, and markup laid out over many lines
// would read as screens of empty lines. Inside <pre> every line stays.
class TextLines {
public:
    void append(std::string_view text) {
        std::size_t from = 0;
        for (std::size_t lf = text.find('\n'); lf != kNone; lf = text.find('\n', from)) {
            out_.append(text.substr(from, lf - from));
            end_line();
            from = lf + 1;
        }
        out_.append(text.substr(from));
    }
    void end_line() {
        std::string_view line = std::string_view(out_).substr(line_start_);
        if (preformatted_ == 0 && is_blank(line)) {
            out_.resize(line_start_);
            if (empty_line_before_)
                return;
            empty_line_before_ = true;
        } else {
            empty_line_before_ = false;
        }
        out_.push_back('\n');
        line_start_ = out_.size();
    }
    bool line_open() const { return !out_.empty() && out_.back() != '\n'; }
    char last() const { return out_.empty() ? '\0' : out_.back(); }
    void enter_pre() { ++preformatted_; }
    void leave_pre() { preformatted_ -= preformatted_ > 0; }
    std::string take() { return std::move(out_); }

private:
    // Spaces, tabs, carriage returns and no-break spaces only.
    static bool is_blank(std::string_view line) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f')
                continue;
            if (c == '\xC2' && i + 1 < line.size() && line[i + 1] == '\xA0') {
                ++i;
                continue;
            }
            return false;
        }
        return true;
    }

    std::string out_;
    std::size_t line_start_ = 0;
    bool empty_line_before_ = false;
    int preformatted_ = 0;
};

// The line breaks and cell gaps that a tag stands for in the text: a block
// ends the line, "br" breaks it, and a table cell is set apart from the one
// before it.
void mark_layout(std::string_view name, bool closing, TextLines& out) {
    if (name == "br") {
        out.end_line();
    } else if (name == "td" || name == "th") {
        if (!closing && out.line_open() && out.last() != ' ' && out.last() != '\t')
            out.append("\t");
    } else if (std::find(std::begin(kBlockElements), std::end(kBlockElements), name) !=
               std::end(kBlockElements)) {
        if (out.line_open())
            out.end_line();
        if (name == "pre")
            closing ? out.leave_pre() : out.enter_pre();
    }
}

} // namespace

std::string strip_html_blocks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pending = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos)
            break;
        std::size_t remaining = s.size() - lt;
        if (remaining >= 4 && s.substr(lt, 4) == "<!--") {
            out.append(s.substr(pending, lt - pending));
            std::size_t end = html_comment_stop(s, lt);
            if (end == kNone)
                return out;
            i = pending = end;
            continue;
        }
        const BlockName* block = nullptr;
        for (const auto& b : kBlocks) {
            if (remaining >= b.min_remaining && starts_with_ascii_ci(s.substr(lt + 1), b.name) &&
                !is_ascii_letter(s[lt + 1 + b.name.size()])) {
                block = &b;
                break;
            }
        }
        if (block && block->name == "head") {
            out.append(s.substr(pending, lt - pending));
            std::size_t end = head_stop(s, lt);
            if (end == kNone)
                return out;
            i = pending = end;
            continue;
        }
        if (block) {
            out.append(s.substr(pending, lt - pending));
            std::string closing = "</" + std::string(block->name);
            std::size_t close = find_ascii_ci(s, closing, lt + 1 + block->name.size());
            if (close == std::string_view::npos)
                return out;
            std::size_t after_name = close + closing.size();
            std::size_t gt = s.find('>', after_name);
            i = pending = gt == std::string_view::npos ? after_name : gt + 1;
            continue;
        }
        char next = lt + 1 < s.size() ? s[lt + 1] : '\0';
        char after = lt + 2 < s.size() ? s[lt + 2] : '\0';
        if (is_ascii_letter(next) || (next == '/' && is_ascii_letter(after))) {
            // An ordinary tag stays; it is read as the parser reads it, so a
            // "<" or ">" inside a quoted value starts or ends nothing.
            HtmlTagReader tag(s, lt);
            tag.finish();
            if (tag.cut_off())
                break;
            i = tag.stop();
            std::string name = tag.lower_name();
            if (!tag.is_end_tag() && is_raw_text_element(name)) {
                i = raw_text_stop(s, i, name);
                if (i == kNone)
                    break;
            } else if (!tag.is_end_tag() && name == "plaintext") {
                break;
            }
            continue;
        }
        if (next == '!' || next == '?' || next == '/') {
            // A bogus comment, a DOCTYPE or "</>": the first ">" ends it.
            std::size_t gt = s.find('>', lt + 2);
            if (gt == std::string_view::npos)
                break;
            i = gt + 1;
            continue;
        }
        i = lt + 1;
    }
    out.append(s.substr(pending));
    return out;
}

std::string html_to_text(std::string_view html) {
    const std::string stripped = strip_html_blocks(html);
    const std::string_view s = stripped;
    TextLines out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t lt = s.find('<', i);
        // References are decoded within a stretch of text: a tag between the
        // parts of one ends it, as in the browser.
        std::string_view stretch = s.substr(i, lt == kNone ? kNone : lt - i);
        if (stretch.find('&') == kNone)
            out.append(stretch);
        else
            out.append(decode_html_references(stretch));
        if (lt == kNone)
            break;
        char next = lt + 1 < s.size() ? s[lt + 1] : '\0';
        char after = lt + 2 < s.size() ? s[lt + 2] : '\0';
        if (is_ascii_letter(next) || (next == '/' && is_ascii_letter(after))) {
            // Read as the tokenizer reads it: a ">" inside a quoted value
            // ends nothing, so the rest of the tag is not shown as text.
            HtmlTagReader tag(s, lt);
            tag.finish();
            if (tag.cut_off())
                break; // a tag the text ends inside shows nothing
            mark_layout(tag.lower_name(), tag.is_end_tag(), out);
            i = tag.stop();
        } else if (next == '!' || next == '?' || next == '/') {
            // A DOCTYPE, a bogus comment or "</>": the first ">" ends it.
            std::size_t gt = s.find('>', lt + 2);
            if (gt == kNone)
                break;
            i = gt + 1;
        } else {
            out.append("<"); // starts no tag: "1 < 2"
            i = lt + 1;
        }
    }
    return out.take();
}

bool looks_like_css_residue(std::string_view text) {
    static constexpr std::string_view kMarkers[] = {
        "<style",       "<script",  ":root",     "color-scheme",     "{color:",
        "{background:", "{margin:", "{padding:", "{font-",           "{border",
        "{display:",    "a:link",   "a:hover",   "text-decoration:", "background-color:"};
    std::string lower = unicode_lower(text);
    for (auto m : kMarkers)
        if (lower.find(m) != std::string::npos)
            return true;
    return false;
}

namespace {

bool is_alnum(char32_t c) {
    if (c < 0x80)
        return (c >= '0' && c <= '9') || is_ascii_letter(static_cast<char>(c));
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_selector_char(char32_t c) {
    return is_alnum(c) ||
           std::u32string_view(U"._#->*~:[], \t\r\n").find(c) != std::u32string_view::npos;
}

bool is_rule_name_char(char32_t c) {
    return is_alnum(c) || std::u32string_view(U"-@_ \t\r\n").find(c) != std::u32string_view::npos;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        append_utf8(out, c);
    return out;
}

bool starts_with_any(const std::string& s, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (s.starts_with(p))
            return true;
    return false;
}

} // namespace

std::string strip_css_residue(std::string_view text) {
    std::u32string in;
    in.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        in.push_back(next_utf8(text, pos));
    const std::size_t n = in.size();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Bracket matches, the count of ":" and ";" before each index and the
    // next "{", ";" or "}" are found once up front, so that a text full of
    // unclosed braces or lone at-rules costs linear time, not a rescan each.
    std::vector<std::size_t> brace_close(n, kNone), paren_open(n, kNone), next_stop(n + 1, kNone);
    std::vector<std::size_t> punct_before(n + 1, 0);
    {
        std::vector<std::size_t> braces, parens;
        for (std::size_t k = 0; k < n; ++k) {
            char32_t c = in[k];
            punct_before[k + 1] = punct_before[k] + (c == ':' || c == ';');
            if (c == '{') {
                braces.push_back(k);
            } else if (c == '}' && !braces.empty()) {
                brace_close[braces.back()] = k;
                braces.pop_back();
            } else if (c == '(') {
                parens.push_back(k);
            } else if (c == ')' && !parens.empty()) {
                paren_open[k] = parens.back();
                parens.pop_back();
            }
        }
        for (std::size_t k = n; k-- > 0;)
            next_stop[k] = (in[k] == '{' || in[k] == ';' || in[k] == '}') ? k : next_stop[k + 1];
    }

    std::u32string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        char32_t c = in[i];
        if (c == '@') {
            std::string head = unicode_lower(to_utf8(std::u32string_view(in).substr(i, 12)));
            if (starts_with_any(head,
                                {"@media", "@supports", "@-moz-", "@-webkit-", "@container"})) {
                std::size_t stop = next_stop[i + 1];
                if (stop != kNone && in[stop] == '{' && stop + 1 < n &&
                    brace_close[stop] != kNone) {
                    i = brace_close[stop] + 1;
                    continue;
                }
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t run_start = i;
        while (run_start > 0 && is_selector_char(in[run_start - 1]))
            --run_start;
        std::size_t run_len = i - run_start;
        bool is_rule = false;
        for (std::size_t k = run_start; k < i && !is_rule; ++k)
            is_rule = is_alnum(in[k]) || in[k] == '#' || in[k] == '.';
        if (!is_rule && i > 0 && in[i - 1] == ')') {
            std::size_t open = paren_open[i - 1];
            if (open != kNone && open > 0) {
                std::size_t name_start = open;
                while (name_start > 0 && is_rule_name_char(in[name_start - 1]))
                    --name_start;
                std::string name = unicode_lower(
                    trim(to_utf8(std::u32string_view(in).substr(name_start, open - name_start))));
                if (starts_with_any(name,
                                    {"@media", "@supports", "@-moz", "@-webkit", "@container"})) {
                    is_rule = true;
                    run_len = 0;
                }
            }
        }
        if (is_rule && i + 1 < n && brace_close[i] != kNone) {
            std::size_t close = brace_close[i];
            if (punct_before[close] - punct_before[i + 1] > 0) {
                out.resize(out.size() - std::min(run_len, out.size()));
                i = close + 1;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return html_to_text(to_utf8(out));
}

} // namespace orvan::mail
