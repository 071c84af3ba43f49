#include "mail/style_rules.hpp"

#include "mail/css_declarations.hpp"
#include "mail/html_tokens.hpp"
#include "mail/text_util.hpp"

#include <algorithm>
#include <tuple>

namespace orvan::mail {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Bounds on what one message's sheets may cost: the text read, the rules
// kept, the length of a selector, and the element tests made while matching
// (real mail needs a few thousand of those, well below the bound).
constexpr std::size_t kMaxSheetBytes = 1 << 20;
constexpr std::size_t kMaxRules = 4096;
constexpr std::size_t kMaxCompounds = 16;
constexpr std::size_t kMatchBudget = std::size_t(1) << 21;

bool is_css_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim_css(std::string_view s) {
    while (!s.empty() && is_css_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_css_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// One past the end of the string that opens with the quote at css[at]: its
// closing quote, a line break (which ends a string the tokenizer cannot
// close) or the end of the text. A backslash escapes the byte after it.
std::size_t string_stop(std::string_view css, std::size_t at) {
    const char quote = css[at];
    std::size_t i = at + 1;
    while (i < css.size()) {
        char c = css[i];
        if (c == quote)
            return i + 1;
        if (c == '\n' || c == '\r' || c == '\f')
            return i;
        i += c == '\\' ? 2 : 1;
    }
    return css.size();
}

// The text without its comments; a comment that never closes takes the
// rest of the text with it.
std::string without_comments(std::string_view css) {
    std::string out;
    out.reserve(css.size());
    std::size_t i = 0;
    while (i < css.size()) {
        char c = css[i];
        if (c == '"' || c == '\'') {
            std::size_t stop = string_stop(css, i);
            out.append(css.substr(i, stop - i));
            i = stop;
        } else if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            std::size_t end = css.find("*/", i + 2);
            if (end == kNone)
                break;
            out += ' ';
            i = end + 2;
        } else if (c == '\\' && i + 1 < css.size()) {
            out.append(css.substr(i, 2)); // an escaped quote or slash opens nothing
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// The first byte of `stops` from css[from] on that stands outside strings,
// parentheses, square brackets and (when `braces`) curly braces; kNone when
// there is none.
std::size_t find_at_top(std::string_view css, std::size_t from, std::string_view stops,
                        bool braces = false) {
    std::size_t depth = 0;
    std::size_t i = from;
    while (i < css.size()) {
        char c = css[i];
        if (depth == 0 && stops.find(c) != kNone)
            return i;
        if (c == '"' || c == '\'') {
            i = string_stop(css, i);
            continue;
        }
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == '(' || c == '[' || (braces && c == '{'))
            ++depth;
        else if ((c == ')' || c == ']' || (braces && c == '}')) && depth > 0)
            --depth;
        ++i;
    }
    return kNone;
}

// The "}" that closes the block opened at css[open], or kNone when the text
// ends first (the block then runs to the end, as in the browser).
std::size_t block_end(std::string_view css, std::size_t open) {
    std::size_t depth = 1;
    std::size_t i = open + 1;
    while (i < css.size()) {
        char c = css[i];
        if (c == '"' || c == '\'') {
            i = string_stop(css, i);
            continue;
        }
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == '{')
            ++depth;
        else if (c == '}' && --depth == 0)
            return i;
        ++i;
    }
    return kNone;
}

struct DisplaySetting {
    bool none = false;
    bool important = false;
};

// The display a list of declarations sets, the last one winning unless an
// earlier one is !important and it is not. Nothing when none sets it.
// `braces` tells whether nested blocks are skipped when splitting (in a
// sheet) or not (in a style attribute, split as the style filter splits it).
std::optional<DisplaySetting> display_of(std::string_view declarations, bool braces) {
    std::optional<DisplaySetting> out;
    std::size_t start = 0;
    while (start <= declarations.size()) {
        std::size_t end =
            braces ? find_at_top(declarations, start, ";", true) : declarations.find(';', start);
        if (end == kNone)
            end = declarations.size();
        std::string_view declaration = declarations.substr(start, end - start);
        start = end + 1;
        std::size_t colon = declaration.find(':');
        if (colon == kNone || ascii_lower(trim(declaration.substr(0, colon))) != "display")
            continue;
        std::string value = ascii_lower(trim_css(declaration.substr(colon + 1)));
        if (value.empty())
            continue; // no declaration at all
        DisplaySetting setting;
        if (value.ends_with("important")) {
            std::string_view rest = trim_css(std::string_view(value).substr(0, value.size() - 9));
            setting.important = rest.ends_with('!');
        }
        // Read as the style filter reads it, so that a "none" the sheet hides
        // with is one the inline style would keep.
        setting.none = filter_css_declaration(declaration) == "display: none";
        if (!out || setting.important || !out->important)
            out = setting;
    }
    return out;
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_start(char c) {
    return is_name_byte(c) && !(c >= '0' && c <= '9') && c != '-';
}

// The identifier at s[i] (moving i past it), or nothing when there is none
// there. Escapes are not read: a selector that needs one is not understood.
std::optional<std::string_view> read_ident(std::string_view s, std::size_t& i) {
    std::size_t from = i;
    std::size_t j = i;
    if (j < s.size() && s[j] == '-') {
        ++j;
        if (j < s.size() && s[j] == '-')
            ++j;
        else if (j >= s.size() || !is_name_start(s[j]))
            return std::nullopt;
    } else if (j >= s.size() || !is_name_start(s[j])) {
        return std::nullopt;
    }
    while (j < s.size() && is_name_byte(s[j]))
        ++j;
    i = j;
    return s.substr(from, j - from);
}

// One selector of a list, or nothing when it holds anything beyond type,
// universal, class and id selectors and descendant and child combinators.
std::optional<HidingRules::Rule> parse_selector(std::string_view text) {
    std::string_view s = trim_css(text);
    HidingRules::Rule rule;
    int ids = 0, classes = 0, types = 0;
    bool pending_child = false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_css_space(s[i]) || s[i] == '>') {
            bool child = false;
            while (i < s.size() && (is_css_space(s[i]) || s[i] == '>')) {
                if (s[i] == '>') {
                    if (child)
                        return std::nullopt; // "a > > b"
                    child = true;
                }
                ++i;
            }
            if (rule.compounds.empty() || i == s.size())
                return std::nullopt;
            pending_child = child;
            continue;
        }
        if (rule.compounds.size() == kMaxCompounds)
            return std::nullopt;
        HidingRules::Compound compound;
        bool any = false;
        if (s[i] == '*') {
            ++i;
            any = true;
        } else if (auto tag = read_ident(s, i)) {
            compound.tag = ascii_lower(*tag);
            any = true;
            ++types;
        }
        while (i < s.size() && (s[i] == '.' || s[i] == '#')) {
            char kind = s[i++];
            auto name = read_ident(s, i);
            if (!name)
                return std::nullopt;
            (kind == '.' ? compound.classes : compound.ids).emplace_back(*name);
            (kind == '.' ? classes : ids) += 1;
            any = true;
        }
        if (!any || (i < s.size() && !is_css_space(s[i]) && s[i] != '>'))
            return std::nullopt; // a pseudo-class, an attribute selector, "+", "~" …
        if (!rule.compounds.empty())
            rule.child.push_back(pending_child);
        rule.compounds.push_back(std::move(compound));
    }
    if (rule.compounds.empty())
        return std::nullopt;
    // As browsers count it, each part held below 256.
    rule.specificity =
        std::min(ids, 255) << 16 | std::min(classes, 255) << 8 | std::min(types, 255);
    return rule;
}

// Whether the style element whose start tag the reader has just read
// applies to a screen: no type but CSS, no media but all or screen.
bool sheet_applies(std::string_view html, HtmlTagReader& tag) {
    bool applies = true;
    while (auto attribute = tag.next_attribute()) {
        std::string name = ascii_lower(
            html.substr(attribute->name_from, attribute->name_to - attribute->name_from));
        std::string value = ascii_lower(trim_css(
            html.substr(attribute->value_from, attribute->value_to - attribute->value_from)));
        if (name == "type" && !value.empty() && value != "text/css")
            applies = false;
        if (name == "media" && !value.empty() && value != "all" && value != "screen")
            applies = false;
    }
    return applies;
}

// Elements whose content the tokenizer reads as text: a "<style" inside
// them is none.
bool is_raw_text(std::string_view name) {
    for (std::string_view raw :
         {"script", "title", "textarea", "xmp", "iframe", "noembed", "noframes"})
        if (name == raw)
            return true;
    return false;
}

bool has_class(std::string_view classes, std::string_view wanted, std::size_t& cost) {
    std::size_t i = 0;
    while (i < classes.size()) {
        while (i < classes.size() && is_html_space(classes[i]))
            ++i;
        std::size_t from = i;
        while (i < classes.size() && !is_html_space(classes[i]))
            ++i;
        if (i > from) {
            ++cost;
            if (classes.substr(from, i - from) == wanted)
                return true;
        }
    }
    return false;
}

// Whether "<style" stands anywhere in the text, in any letter case.
bool mentions_style_element(std::string_view html) {
    for (std::size_t i = html.find('<'); i != kNone; i = html.find('<', i + 1))
        if (starts_with_ascii_ci(html.substr(i + 1), "style"))
            return true;
    return false;
}

} // namespace

HidingRules HidingRules::from_html(std::string_view html) {
    HidingRules rules;
    rules.budget_ = kMatchBudget;
    if (!mentions_style_element(html))
        return rules; // most mail: no need to read every tag
    std::size_t i = 0;
    while ((i = html.find('<', i)) != kNone) {
        std::string_view rest = html.substr(i);
        if (rest.starts_with("<!--")) {
            i = html_comment_stop(html, i);
            if (i == kNone)
                break;
            continue;
        }
        char next = rest.size() > 1 ? rest[1] : '\0';
        bool end_tag = next == '/' && rest.size() > 2 && is_ascii_alpha(rest[2]);
        if (!is_ascii_alpha(next) && !end_tag) {
            if (next == '!' || next == '?' || next == '/') {
                i = html.find('>', i + 2); // a bogus comment, a DOCTYPE or "</>"
                if (i == kNone)
                    break;
            }
            ++i;
            continue;
        }
        HtmlTagReader tag(html, i);
        std::string name = tag.lower_name();
        bool applies = !tag.is_end_tag() && name == "style" && sheet_applies(html, tag);
        tag.finish();
        if (tag.cut_off())
            break;
        i = tag.stop();
        if (tag.is_end_tag())
            continue;
        if (name == "plaintext")
            break;
        if (name != "style" && !is_raw_text(name))
            continue;
        std::size_t stop = raw_text_stop(html, i, name);
        if (name == "style" && applies) {
            // The sheet runs to its end tag, or to the end of the text.
            std::size_t end = stop == kNone ? html.size() : html.rfind("</", stop - 1);
            rules.read_sheet(html.substr(i, end - i));
        }
        if (stop == kNone)
            break;
        i = stop;
    }
    return rules;
}

void HidingRules::read_sheet(std::string_view sheet) {
    if (sheet_bytes_ >= kMaxSheetBytes)
        return;
    sheet = sheet.substr(0, kMaxSheetBytes - sheet_bytes_);
    sheet_bytes_ += sheet.size();
    const std::string css = without_comments(sheet);
    const std::string_view text = css;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_css_space(c)) {
            ++i;
            continue;
        }
        // The markers that hide a sheet from old browsers are no rules.
        if (text.substr(i).starts_with("<!--")) {
            i += 4;
            continue;
        }
        if (text.substr(i).starts_with("-->")) {
            i += 3;
            continue;
        }
        // An at-rule ends at its ";" or with its block; a rule's selectors
        // run to the "{" of its block.
        const bool at_rule = c == '@';
        std::size_t open = find_at_top(text, i, at_rule ? ";{" : "{");
        if (open == kNone)
            break;
        if (text[open] == ';') {
            i = open + 1;
            continue;
        }
        std::size_t close = block_end(text, open);
        std::size_t block_to = close == kNone ? text.size() : close;
        if (!at_rule) {
            // Rules inside @media and the like are skipped with their at-rule:
            // whether they apply depends on the reader's window.
            std::string_view selectors = text.substr(i, open - i);
            std::string_view block = text.substr(open + 1, block_to - open - 1);
            auto display = display_of(block, true);
            std::vector<Rule> parsed;
            bool understood = display.has_value();
            std::size_t from = 0;
            while (understood && from <= selectors.size()) {
                std::size_t comma = find_at_top(selectors, from, ",");
                if (comma == kNone)
                    comma = selectors.size();
                auto rule = parse_selector(selectors.substr(from, comma - from));
                understood = rule.has_value();
                if (rule)
                    parsed.push_back(std::move(*rule));
                from = comma + 1;
            }
            if (understood) {
                for (Rule& rule : parsed) {
                    if (rules_.size() == kMaxRules)
                        break;
                    rule.order = rules_.size();
                    rule.none = display->none;
                    rule.important = display->important;
                    rules_.push_back(std::move(rule));
                }
            }
        }
        if (close == kNone)
            break;
        i = close + 1;
    }
}

bool HidingRules::compound_matches(const Compound& compound, const StyledElement& element) const {
    std::size_t cost = 1;
    bool match = compound.tag.empty() || compound.tag == element.tag;
    for (const std::string& id : compound.ids)
        match = match && element.id == id;
    for (const std::string& name : compound.classes)
        match = match && has_class(element.classes, name, cost);
    budget_ -= std::min(budget_, cost);
    return match;
}

bool HidingRules::matches(const Rule& rule, std::span<const StyledElement> chain) const {
    const std::size_t depth = chain.size();
    const std::size_t k = rule.compounds.size();
    if (depth == 0 || !compound_matches(rule.compounds[k - 1], chain[depth - 1]))
        return false;
    // at[p]: chain[p] matches the compounds from the current one to the
    // last, each joined to the next as its combinator asks. A descendant
    // combinator may skip any number of ancestors, so every position that
    // fits is kept, not only the nearest.
    std::vector<char>& at = at_;
    std::vector<char>& next = next_;
    at.assign(depth, 0);
    at[depth - 1] = 1;
    for (std::size_t c = k - 1; c-- > 0;) {
        next.assign(depth, 0);
        bool any = false;
        if (rule.child[c]) {
            for (std::size_t p = 1; p < depth; ++p)
                if (at[p] && compound_matches(rule.compounds[c], chain[p - 1])) {
                    next[p - 1] = 1;
                    any = true;
                }
        } else {
            std::size_t deepest = 0;
            for (std::size_t p = 0; p < depth; ++p)
                if (at[p])
                    deepest = p;
            for (std::size_t p = 0; p < deepest; ++p)
                if (compound_matches(rule.compounds[c], chain[p])) {
                    next[p] = 1;
                    any = true;
                }
        }
        if (!any || budget_ == 0)
            return false;
        at.swap(next);
    }
    return true;
}

bool HidingRules::hides(std::span<const StyledElement> chain, std::optional<std::string_view> style,
                        bool hidden_attribute) const {
    // The declaration that wins the cascade: !important first, then the
    // style attribute over any rule, then specificity, then the later rule.
    struct Candidate {
        bool none;
        bool important;
        bool inline_style;
        int specificity;
        std::size_t order;
        auto key() const { return std::tuple(important, inline_style, specificity, order); }
    };
    std::optional<Candidate> best;
    auto consider = [&](const Candidate& candidate) {
        if (!best || candidate.key() > best->key())
            best = candidate;
    };
    if (budget_ > 0)
        for (const Rule& rule : rules_)
            if (matches(rule, chain))
                consider({rule.none, rule.important, false, rule.specificity, rule.order});
    if (style)
        if (auto setting = display_of(*style, false))
            consider({setting->none, setting->important, true, 0, 0});
    // The `hidden` attribute hides through the browser's own sheet, which
    // any display the message sets overrides.
    return best ? best->none : hidden_attribute;
}

} // namespace orvan::mail
