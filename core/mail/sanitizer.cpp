#include "mail/sanitizer.hpp"

#include "common/utf.hpp"
#include "mail/css_colour.hpp"
#include "mail/html_serialize.hpp"
#include "mail/html_text.hpp"
#include "mail/html_tokens.hpp"
#include "mail/nesting_bound.hpp"
#include "mail/style_rules.hpp"
#include "mail/text_folding.hpp"
#include "mail/text_util.hpp"
#include "mail/url_check.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace orvan::mail {

namespace {

constexpr std::array<std::string_view, 76> kAllowedElements = {
    "a",        "abbr",       "acronym",    "area",    "article", "aside",  "b",       "bdi",
    "bdo",      "blockquote", "br",         "caption", "center",  "cite",   "code",    "col",
    "colgroup", "data",       "dd",         "del",     "details", "dfn",    "div",     "dl",
    "dt",       "em",         "figcaption", "figure",  "font",    "footer", "h1",      "h2",
    "h3",       "h4",         "h5",         "h6",      "header",  "hgroup", "hr",      "i",
    "img",      "ins",        "kbd",        "li",      "map",     "mark",   "nav",     "ol",
    "p",        "pre",        "q",          "rp",      "rt",      "rtc",    "ruby",    "s",
    "samp",     "small",      "span",       "strike",  "strong",  "sub",    "summary", "sup",
    "table",    "tbody",      "td",         "th",      "thead",   "time",   "tr",      "tt",
    "u",        "ul",         "var",        "wbr"};

constexpr std::array<std::string_view, 10> kCssProperties = {
    "color",       "background-color", "font-size",       "font-style",     "font-weight",
    "font-family", "text-align",       "text-decoration", "text-transform", "line-height"};

constexpr std::array<std::string_view, 10> kCssRejects = {
    "url(",         "expression", "javascript:", "@import",  "behavior",
    "-moz-binding", "attr(",      "image-set(",  "element(", "position"};

constexpr std::string_view kLinkRel = "noopener noreferrer nofollow";
constexpr std::size_t kMaxFontValue = 128;
constexpr std::size_t kMaxCssValue = 512;
// Re-parsing the serialised fragment can move content (a block that cannot
// sit inside a paragraph closes it, say), and the page parses it once more.
// The fragment is run through parse, filter and serialisation again until it
// stands still; real mail settles after one extra pass.
constexpr int kMaxSettlingPasses = 6;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equals_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The length of the image tag name ("img", or "image", which the parser
// reads as img) after the "<" at html[at], or 0 when no image tag starts
// there.
std::size_t image_tag_name_length(std::string_view html, std::size_t at) {
    for (std::string_view name : {std::string_view("img"), std::string_view("image")}) {
        std::size_t after = at + 1 + name.size();
        if (after < html.size() && starts_with_ascii_ci(html.substr(at + 1), name) &&
            (is_html_space(html[after]) || html[after] == '/' || html[after] == '>'))
            return name.size();
    }
    return 0;
}

// An http or https URL as an image source reads it: trimmed, scheme in any case.
bool is_remote_source(std::string_view value) {
    std::string scheme = ascii_lower(trim(value).substr(0, 8));
    return scheme.starts_with("http://") || scheme.starts_with("https://");
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
}

// A CSS value as the browser's CSS tokenizer reads it, for the checks alone:
// comments removed (outside strings), escapes decoded, ASCII letters
// lower-cased. A comment is removed without a trace, so "exp/**/ression("
// reads as "expression(" and is rejected although the browser would read two
// tokens: erring that way keeps no value that could be read as a rejected
// one. Nothing when the value ends inside a string or a comment or with a
// lone backslash: kept, it would run on into the declarations joined after
// it, which were checked apart from it.
std::optional<std::string> css_value_as_read(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    char quote = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        char c = value[i];
        if (!quote && c == '/' && i + 1 < value.size() && value[i + 1] == '*') {
            std::size_t end = value.find("*/", i + 2);
            if (end == std::string_view::npos)
                return std::nullopt;
            i = end + 2;
            continue;
        }
        if (c == '\\') {
            ++i;
            if (i == value.size())
                return std::nullopt;
            char next = value[i];
            if (next == '\n' || next == '\r' || next == '\f') {
                // Inside a string this continues the line; elsewhere it is
                // no escape, and the backslash stands for itself.
                if (quote)
                    i += value.substr(i).starts_with("\r\n") ? 2 : 1;
                else
                    out += '\\';
                continue;
            }
            if (!is_hex_digit(next)) {
                std::size_t from = i;
                next_utf8(value, i);
                out += value.substr(from, i - from);
                continue;
            }
            char32_t code = 0;
            for (int digits = 0; digits < 6 && i < value.size() && is_hex_digit(value[i]);
                 ++digits, ++i) {
                char digit = lower(value[i]);
                code = code * 16 + char32_t(digit <= '9' ? digit - '0' : digit - 'a' + 10);
            }
            if (value.substr(i).starts_with("\r\n"))
                i += 2;
            else if (i < value.size() && is_html_space(value[i]))
                ++i;
            if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
                code = 0xFFFD;
            append_utf8(out, code);
            continue;
        }
        if (quote && (c == quote || c == '\n' || c == '\r' || c == '\f'))
            quote = 0; // a line break ends a string the browser cannot close
        else if (!quote && (c == '"' || c == '\''))
            quote = c;
        out += c;
        ++i;
    }
    if (quote)
        return std::nullopt;
    return ascii_lower(out);
}

// "none", with or without "!important", as css_value_as_read gives it.
bool is_display_none(std::string_view read) {
    std::string_view v = trim(read);
    if (v.ends_with("important")) {
        v = trim(v.substr(0, v.size() - 9));
        if (!v.ends_with('!'))
            return false;
        v = trim(v.substr(0, v.size() - 1));
    }
    return v == "none";
}

// ---------------------------------------------------------------------------
// The policy over Gumbo's tree, serialised as it is walked.

// What the parser may hold while it reads one text: a fixed allowance and a
// multiple of the text's length. Real mail needs about ten bytes per byte
// read, and even markup made of nothing but empty tags stays below sixty.
constexpr std::size_t kParserMemoryBase = 64 * 1024 * 1024;
constexpr std::size_t kParserMemoryPerByte = 128;

// All the parser's memory, counted and held here. Some markup makes the
// parser build far more than it reads: formatting elements left open inside
// a paragraph are re-created, attributes and all, in every paragraph that
// follows, so a crafted 90 KB body grows into millions of elements and
// gigabytes. The parser has no way to stop part-way, so the allocation that
// would pass the limit jumps back out of it, and what it held is freed here.
class ParserMemory {
public:
    explicit ParserMemory(std::size_t limit) : limit_(limit) {}
    ParserMemory(const ParserMemory&) = delete;
    ParserMemory& operator=(const ParserMemory&) = delete;
    ~ParserMemory() {
        while (blocks_) {
            Block* next = blocks_->next;
            std::free(blocks_);
            blocks_ = next;
        }
    }

    // Called by the parser only; leaves it by longjmp, so nothing here may
    // need a destructor.
    static void* allocate(void* self, std::size_t size) {
        auto* memory = static_cast<ParserMemory*>(self);
        if (size > memory->limit_ - memory->live_)
            std::longjmp(memory->over_limit, 1);
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!block)
            std::longjmp(memory->over_limit, 1);
        block->prev = nullptr;
        block->next = memory->blocks_;
        block->size = size;
        if (memory->blocks_)
            memory->blocks_->prev = block;
        memory->blocks_ = block;
        memory->live_ += size;
        return block + 1;
    }

    // Counts memory the parser would have held for text it no longer sees.
    void charge(std::size_t bytes) { live_ += std::min(bytes, limit_); }

    static void deallocate(void* self, void* pointer) {
        if (!pointer)
            return;
        auto* memory = static_cast<ParserMemory*>(self);
        Block* block = static_cast<Block*>(pointer) - 1;
        if (block->prev)
            block->prev->next = block->next;
        else
            memory->blocks_ = block->next;
        if (block->next)
            block->next->prev = block->prev;
        memory->live_ -= block->size;
        std::free(block);
    }

    std::jmp_buf over_limit;

private:
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
        std::size_t size;
    };

    std::size_t limit_;
    std::size_t live_ = 0;
    Block* blocks_ = nullptr;
};

// The tree lives in `memory` and goes with it. Null when the parser needed
// more than the limit.
GumboOutput* parse_fragment(ParserMemory& memory, std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &ParserMemory::allocate;
    options.deallocator = &ParserMemory::deallocate;
    options.userdata = &memory;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0; // we never read the parse errors
    if (setjmp(memory.over_limit) != 0)
        return nullptr;
    return gumbo_parse_with_options(&options, html.data(), html.size());
}

// The allow-list by the parser's tag numbers, so that each element costs
// one lookup instead of a search by name.
bool is_allowed_element(GumboTag tag) {
    static const std::vector<bool> allowed = [] {
        std::vector<bool> out(GUMBO_TAG_LAST, false);
        for (int t = 0; t < GUMBO_TAG_LAST; ++t)
            out[std::size_t(t)] = t != GUMBO_TAG_UNKNOWN &&
                                  contains(kAllowedElements, gumbo_normalized_tagname(GumboTag(t)));
        return out;
    }();
    int index = static_cast<int>(tag);
    return index >= 0 && index < GUMBO_TAG_LAST && allowed[std::size_t(index)];
}

bool allowed_attribute(std::string_view element, std::string_view attribute) {
    if (attribute == "style")
        return true;
    if (element == "img")
        return attribute == "data-jurl" || attribute == "alt" || attribute == "width" ||
               attribute == "height";
    if (element == "a")
        return attribute == "href";
    if (element == "font")
        return attribute == "color" || attribute == "face" || attribute == "size";
    return false;
}

bool allowed_href(std::string_view href) {
    UrlCheck check = check_url(href);
    switch (check.kind) {
    case UrlCheck::Kind::Relative:
        return true;
    case UrlCheck::Kind::Absolute:
        return check.scheme == "http" || check.scheme == "https" || check.scheme == "mailto";
    case UrlCheck::Kind::Invalid:
        return false;
    }
    return false;
}

// The held-back source of an image element when it is usable, else null.
const GumboAttribute* held_back_source(const GumboElement& element) {
    const GumboAttribute* jurl = gumbo_get_attribute(&element.attributes, "data-jurl");
    bool usable =
        jurl && jurl->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && is_http_url(jurl->value);
    return usable ? jurl : nullptr;
}

// Whether text written out reads back as the same characters. A character
// reference can leave in the tree what the parser never keeps when it reads
// the character itself: NUL, carriage return, other controls, C1 controls
// and noncharacters come back changed. The test errs on the safe side: it
// also turns down a few characters next to those (any three-byte character
// from U+FDC0 or U+FFC0 on, U+FFFD included).
bool reads_back_verbatim(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 ? (c != '\t' && c != '\n' && c != '\f') : c == 0x7F)
            return false;
        if ((c != 0xC2 && c != 0xEF && c != 0xBF) || i + 1 == text.size())
            continue;
        auto next = static_cast<unsigned char>(text[i + 1]);
        if ((c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
            (c == 0xEF && (next == 0xB7 || next == 0xBF)) ||
            (c == 0xBF && (next == 0xBE || next == 0xBF)))
            return false;
    }
    return true;
}

// Elements whose bgcolor and background attributes browsers paint.
bool takes_background_attributes(std::string_view name) {
    return name == "table" || name == "thead" || name == "tbody" || name == "tfoot" ||
           name == "tr" || name == "td" || name == "th";
}

// Whether a style attribute paints a background: a colour, an image or a
// gradient.
bool declares_background(std::string_view style) {
    std::size_t start = 0;
    while (start < style.size()) {
        std::size_t end = std::min(style.find(';', start), style.size());
        std::string_view declaration = style.substr(start, end - start);
        std::size_t colon = declaration.find(':');
        if (colon != std::string_view::npos) {
            std::string property = ascii_lower(trim(declaration.substr(0, colon)));
            if (property == "background" || property == "background-color" ||
                property == "background-image")
                return true;
        }
        start = end + 1;
    }
    return false;
}

// The declarations of a filtered style ("property: value" joined by "; ";
// no value holds a ";").
std::vector<std::string_view> declarations_of(std::string_view style) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < style.size()) {
        std::size_t end = std::min(style.find("; ", start), style.size());
        out.push_back(style.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// Whether a filtered style gives the element a background colour of its
// own (the last one declared counts, as in the browser).
bool paints_colour(std::string_view filtered_style) {
    std::optional<std::string_view> colour;
    for (std::string_view declaration : declarations_of(filtered_style))
        if (declaration.starts_with("background-color: "))
            colour = declaration.substr(18);
    return colour && is_css_colour(*colour) && ascii_lower(trim(*colour)) != "transparent";
}

// A filtered style without its text colour; nothing when nothing is left.
std::optional<std::string> without_text_colour(std::string_view filtered_style) {
    std::string out;
    for (std::string_view declaration : declarations_of(filtered_style)) {
        if (declaration.starts_with("color: "))
            continue;
        if (!out.empty())
            out += "; ";
        out += declaration;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Text colours and backgrounds go together: light text is written for the
// dark background under it. A background that cannot be kept (an image, a
// gradient, an unreadable colour) takes the text colours of the element and
// of everything inside it along, so that the text falls back to the page's
// own colours instead of, say, white on white; an element that keeps a
// background colour of its own keeps its text colours again.
struct Background {
    std::optional<std::string> style; // the filtered style, bgcolor merged in
    bool colour_off = false;          // text colours dropped here and inside
};

Background background_of(std::string_view name, const GumboElement& element,
                         bool inherited_colour_off) {
    std::optional<std::string_view> style, bgcolor, image;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
            continue;
        std::string attribute_name = ascii_lower(attribute->name);
        if (attribute_name == "style" && !style)
            style = attribute->value;
        else if (takes_background_attributes(name) && attribute_name == "bgcolor" && !bgcolor)
            bgcolor = attribute->value;
        else if (takes_background_attributes(name) && attribute_name == "background" && !image)
            image = attribute->value;
    }
    Background out;
    if (style)
        out.style = filter_style(*style);
    bool painted = out.style && paints_colour(*out.style);
    // The style attribute wins over the bgcolor attribute, as in the browser.
    if (!painted && bgcolor)
        if (auto colour = legacy_colour_attribute(*bgcolor)) {
            std::string declaration = "background-color: " + *colour;
            out.style = out.style ? *out.style + "; " + declaration : declaration;
            painted = true;
        }
    bool lost = !painted && ((style && declares_background(*style)) || bgcolor || image);
    out.colour_off = painted ? false : lost || inherited_colour_off;
    if (out.colour_off && out.style)
        out.style = without_text_colour(*out.style);
    return out;
}

// The value of the element's first attribute of that name, in no namespace.
std::optional<std::string_view> attribute_value(const GumboElement& element, const char* name) {
    const GumboAttribute* attribute = gumbo_get_attribute(&element.attributes, name);
    if (!attribute || attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
        return std::nullopt;
    return std::string_view(attribute->value);
}

StyledElement styled_element(std::string_view name, const GumboElement& element) {
    return {name, attribute_value(element, "id").value_or(std::string_view()),
            attribute_value(element, "class").value_or(std::string_view())};
}

// Whether the element at the end of `chain` is hidden, by the message's
// style sheets, its style attribute or its `hidden` attribute.
bool is_hidden(const HidingRules& hiding, std::span<const StyledElement> chain,
               const GumboElement& element) {
    std::optional<std::string_view> style = attribute_value(element, "style");
    bool hidden_attribute = attribute_value(element, "hidden").has_value();
    if (hiding.empty() && !style && !hidden_attribute)
        return false;
    return hiding.hides(chain, style, hidden_attribute);
}

// A filtered style that hides the element exactly when `hidden` says so.
std::optional<std::string> with_display_none(std::optional<std::string> style, bool hidden) {
    constexpr std::string_view kNone = "display: none";
    std::vector<std::string_view> declarations =
        style ? declarations_of(*style) : std::vector<std::string_view>();
    bool has = std::find(declarations.begin(), declarations.end(), kNone) != declarations.end();
    if (has == hidden)
        return style;
    if (hidden)
        return style ? *style + "; " + std::string(kNone) : std::string(kNone);
    std::string out;
    for (std::string_view declaration : declarations) {
        if (declaration == kNone)
            continue;
        if (!out.empty())
            out += "; ";
        out += declaration;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Returns false when an attribute written could read back differently (a
// name twice, a character the parser changes when it reads it).
bool append_start_tag(std::string& out, std::string_view name, const GumboElement& element,
                      const Background& background) {
    std::vector<std::pair<std::string, std::string>> attributes;
    // The text-level hold-back cannot see every source the parser reads
    // (character references, say); whatever the parser made an image's
    // remote source is held back here, so it is neither fetched nor lost.
    const GumboAttribute* held = name == "img" ? held_back_source(element) : nullptr;
    bool hold_back_src = name == "img" && !held;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
            continue;
        std::string attribute_name = ascii_lower(attribute->name);
        std::string_view value = attribute->value;
        // Whether the value is known to be a web address already.
        bool http = attribute == held;
        if (hold_back_src && attribute_name == "src" && is_http_url(value)) {
            attribute_name = "data-jurl";
            http = true;
        }
        if (attribute_name == "style")
            continue; // written from `background` below
        if (!allowed_attribute(name, attribute_name))
            continue;
        if (attribute_name == "href" && !allowed_href(value))
            continue;
        if (attribute_name == "color" && background.colour_off)
            continue;
        if (attribute_name == "data-jurl") {
            // The page fetches this URL when the user asks for the image:
            // only a well-formed web address may travel there, written as
            // the URL parser reads it (no line breaks, scheme in lower case).
            if (!http && !is_http_url(value))
                continue;
            attributes.emplace_back(std::move(attribute_name), normalise_url_text(value));
            continue;
        }
        attributes.emplace_back(std::move(attribute_name), std::string(value));
    }
    if (name == "a")
        attributes.emplace_back("rel", std::string(kLinkRel));
    out += '<';
    out += name;
    bool reads_back = true;
    auto write = [&](std::string_view attribute_name, std::string_view written) {
        if (!reads_back_verbatim(written))
            reads_back = false;
        out += ' ';
        out += attribute_name;
        out += "=\"";
        append_escaped_attribute(out, written);
        out += '"';
    };
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        auto& [attribute_name, value] = attributes[i];
        AttributeDecision decision = filter_attribute(name, attribute_name, value);
        if (decision.kind == AttributeDecision::Kind::Remove)
            continue;
        for (std::size_t j = 0; j < i; ++j)
            if (attributes[j].first == attribute_name)
                reads_back = false;
        write(attribute_name,
              decision.kind == AttributeDecision::Kind::Replace ? decision.value : value);
    }
    if (background.style)
        write("style", *background.style);
    out += '>';
    return reads_back;
}

bool is_heading(std::string_view name) {
    return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

// Elements that may sit inside a paragraph without the parser closing it.
bool is_phrasing(std::string_view name) {
    static constexpr std::array<std::string_view, 34> kPhrasing = {
        "a",    "abbr",   "acronym", "b",   "bdi",  "bdo",  "br",  "cite", "code",
        "data", "del",    "dfn",     "em",  "font", "i",    "img", "ins",  "kbd",
        "mark", "q",      "ruby",    "rp",  "rt",   "rtc",  "s",   "samp", "small",
        "span", "strike", "strong",  "sub", "sup",  "time", "tt"};
    return contains(kPhrasing, name) || name == "u" || name == "var" || name == "wbr";
}

// Whether a table part has the parent the parser gives it; true for any
// other element.
bool table_part_in_place(std::string_view name, std::string_view parent) {
    if (name == "caption" || name == "colgroup" || name == "thead" || name == "tbody")
        return parent == "table";
    if (name == "tr")
        return parent == "tbody" || parent == "thead";
    if (name == "td" || name == "th")
        return parent == "tr";
    if (name == "col")
        return parent == "colgroup";
    return true;
}

bool is_table_part(std::string_view name) {
    return name == "caption" || name == "colgroup" || name == "thead" || name == "tbody" ||
           name == "tr" || name == "td" || name == "th" || name == "col";
}

bool holds_table_parts_only(std::string_view name) {
    return name == "table" || name == "thead" || name == "tbody" || name == "tr" ||
           name == "colgroup";
}

// Whether the serialised fragment provably reads back as the tree it was
// written from, so that another parse, filter and serialisation would give
// the same bytes. It answers yes only for markup that no rule of the HTML
// parser rearranges: no block inside a paragraph, no link inside a link, no
// heading right inside a heading, no list item whose nearest list-like
// ancestor is another item, table parts only where they belong and no text
// between them, ruby annotations only inside ruby, nesting well below the
// depth bound and no character that the parser changes when it reads it.
// Everything else takes the settling passes.
class ReadBackCheck {
public:
    bool holds() const { return holds_; }
    void fail() { holds_ = false; }

    void element(std::string_view name) {
        if (!holds_)
            return;
        std::string_view parent = open_.empty() ? std::string_view() : open_.back();
        if ((paragraphs_ > 0 && !is_phrasing(name)) || (name == "a" && links_ > 0) ||
            (is_heading(name) && is_heading(parent)) || open_.size() + 2 >= kMaxHtmlNesting) {
            holds_ = false;
            return;
        }
        if (name == "li" || name == "dd" || name == "dt") {
            for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
                std::string_view above = *it;
                if (above == "li" || above == "dd" || above == "dt") {
                    holds_ = false;
                    return;
                }
                if (above == "ul" || above == "ol" || above == "dl" || above == "table" ||
                    above == "td" || above == "th" || above == "caption" || above == "blockquote")
                    break;
            }
        }
        bool placed = is_table_part(name) ? table_part_in_place(name, parent)
                                          : !holds_table_parts_only(parent);
        if (!placed || ((name == "rp" || name == "rt" || name == "rtc") && parent != "ruby"))
            holds_ = false;
    }

    void open(std::string_view name) {
        open_.push_back(name);
        paragraphs_ += name == "p";
        links_ += name == "a";
    }

    void close() {
        paragraphs_ -= open_.back() == "p";
        links_ -= open_.back() == "a";
        open_.pop_back();
    }

    void text(std::string_view text) {
        if (!holds_)
            return;
        if (!reads_back_verbatim(text)) {
            holds_ = false;
            return;
        }
        if (!open_.empty() && holds_table_parts_only(open_.back()) &&
            text.find_first_not_of(" \t\n\f") != std::string_view::npos)
            holds_ = false;
    }

private:
    std::vector<std::string_view> open_;
    int paragraphs_ = 0;
    int links_ = 0;
    bool holds_ = true;
};

// What the body element said about the colours of the whole message. The
// fragment parser drops the body element with its attributes, so they are
// read from its tag beforehand.
struct DocumentColours {
    std::optional<std::string> body_style; // for a block around everything
    bool colour_off = false;               // the body's background was lost
};

// Form controls, which the allow-list does not keep but whose text stays.
bool is_form_control(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_LABEL:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_OPTGROUP:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_INPUT:
        return true;
    default:
        return false;
    }
}

// The label a browser writes on an input of type submit, button or reset.
std::optional<std::string_view> input_button_label(const GumboElement& element) {
    const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
    const GumboAttribute* value = gumbo_get_attribute(&element.attributes, "value");
    if (!type || !value || trim(value->value).empty())
        return std::nullopt;
    std::string kind = ascii_lower(trim(type->value));
    if (kind != "submit" && kind != "button" && kind != "reset")
        return std::nullopt;
    return std::string_view(value->value);
}

bool attributes_hold_placeholder(const GumboElement& element, const FoldedText& folded) {
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (folded.holds_placeholder(attribute->value) || folded.holds_placeholder(attribute->name))
            return true;
    }
    return false;
}

// Parses `folded` (or `text` when nothing is folded), filters and
// serialises. The walk keeps its own stack, so deeply nested markup cannot
// exhaust the thread's stack here. Nothing when a folded stretch turned up
// outside text.
// When `reads_back` is given it is set to whether the result provably comes
// back unchanged from another pass.
std::optional<std::string> clean_parsed(std::string_view text, const FoldedText& folded,
                                        bool* reads_back, const DocumentColours& colours,
                                        const HidingRules& hiding) {
    ReadBackCheck check;
    ParserMemory memory(kParserMemoryBase + kParserMemoryPerByte * text.size());
    memory.charge(folded.saved_bytes());
    GumboOutput* output = parse_fragment(memory, folded.empty() ? text : folded.text());
    std::string out;
    std::string expanded;
    if (!output) {
        // Markup that costs this much to build is shown as its text alone.
        append_escaped_text(out, html_to_text(text));
        return out;
    }
    if (!output->root || output->root->type != GUMBO_NODE_ELEMENT) {
        if (reads_back)
            *reads_back = true;
        return out;
    }

    struct Frame {
        const GumboVector* children;
        unsigned next;
        std::string_view end_tag; // empty for an element that was unwrapped
        bool colour_off_outside;  // the text-colour state to restore after it
        bool styled;              // its element ends `chain`
    };
    std::vector<Frame> stack;
    stack.push_back({&output->root->v.element.children, 0, {}, false, false});
    // The open elements as the message's style rules see them. The fragment
    // parser leaves out the html and body elements, which were there in the
    // message.
    std::vector<StyledElement> chain = {{"html", {}, {}}, {"body", {}, {}}};
    // A line feed right after <pre> is dropped by the parser, so one that
    // belongs to the text is written twice.
    bool after_pre_start = false;
    bool colour_off = colours.colour_off;
    auto open_block = [&](std::string_view style) {
        check.element("div");
        out += "<div";
        if (!style.empty()) {
            out += " style=\"";
            append_escaped_attribute(out, style);
            out += '"';
        }
        out += '>';
        check.open("div");
    };
    auto close_block = [&] {
        check.close();
        out += "</div>";
    };
    if (colours.body_style)
        open_block(*colours.body_style);

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.children->length) {
            if (!frame.end_tag.empty()) {
                check.close();
                out += "</";
                out += frame.end_tag;
                out += '>';
                after_pre_start = false;
            }
            colour_off = frame.colour_off_outside;
            if (frame.styled)
                chain.pop_back();
            stack.pop_back();
            continue;
        }
        auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: {
            std::string_view node_text = folded.expand(node->v.text.text, expanded);
            if (node_text.empty())
                break;
            if (after_pre_start && node_text.front() == '\n')
                out += '\n';
            after_pre_start = false;
            check.text(node_text);
            append_escaped_text(out, node_text);
            break;
        }
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const GumboElement& element = node->v.element;
            if (!folded.empty() && attributes_hold_placeholder(element, folded))
                return std::nullopt;
            std::string_view name = element.tag == GUMBO_TAG_UNKNOWN
                                        ? std::string_view()
                                        : gumbo_normalized_tagname(element.tag);
            if (name == "script" || name == "style")
                break; // gone with everything inside
            const bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
            chain.push_back(styled_element(name, element));
            // What the message hides stays hidden: an element kept gets an
            // inline "display: none", one that would be unwrapped goes with
            // everything inside it.
            const bool hidden = is_hidden(hiding, chain, element);
            const bool allowed = html && is_allowed_element(element.tag);
            if (hidden && !allowed) {
                chain.pop_back();
                break;
            }
            Background background = background_of(name, element, colour_off);
            bool opened = false;
            if (allowed) {
                background.style = with_display_none(std::move(background.style), hidden);
                check.element(name);
                if (!append_start_tag(out, name, element, background))
                    check.fail();
                after_pre_start = name == "pre";
                if (!is_void_element(name)) {
                    check.open(name);
                    stack.push_back({&element.children, 0, name, colour_off, true});
                    colour_off = background.colour_off;
                    opened = true;
                }
            } else if (html && is_form_control(element.tag)) {
                // A form is shown as the text it holds, each control on a
                // line of its own as the browser sets them apart; a button
                // made of an input shows its label.
                after_pre_start = false;
                if (element.tag == GUMBO_TAG_INPUT) {
                    if (auto label = input_button_label(element)) {
                        open_block({});
                        check.text(*label);
                        append_escaped_text(out, *label);
                        close_block();
                    }
                } else {
                    open_block({});
                    stack.push_back({&element.children, 0, "div", colour_off, true});
                    colour_off = background.colour_off;
                    opened = true;
                }
            } else {
                stack.push_back({&element.children, 0, {}, colour_off, true});
                colour_off = background.colour_off;
                opened = true;
            }
            if (!opened)
                chain.pop_back();
            break;
        }
        case GUMBO_NODE_DOCUMENT:
        case GUMBO_NODE_COMMENT:
            break;
        }
    }
    if (colours.body_style)
        close_block();
    if (reads_back)
        *reads_back = check.holds();
    return out;
}

// The parser adds up the digits of a numeric character reference in an int
// with no bound, so a long one wraps around and comes out as bytes that are
// not UTF-8 (and differ again on the next parse). Every value past U+10FFFF
// stands for U+FFFD, so such a reference is rewritten to that first.
std::optional<std::string> clamp_numeric_references(std::string_view html) {
    std::optional<std::string> out;
    std::size_t copied = 0; // html[0, copied) is in out
    std::size_t i = 0;
    while ((i = html.find("&#", i)) != std::string_view::npos) {
        std::size_t at = i + 2;
        bool hex = at < html.size() && (html[at] == 'x' || html[at] == 'X');
        if (hex)
            ++at;
        std::size_t first_digit = at;
        std::uint32_t value = 0;
        bool over = false;
        for (; at < html.size(); ++at) {
            char c = html[at];
            int digit = c >= '0' && c <= '9' ? c - '0' : -1;
            if (hex && digit < 0 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                digit = (c | 0x20) - 'a' + 10;
            if (digit < 0)
                break;
            if (!over) {
                value = value * (hex ? 16 : 10) + std::uint32_t(digit);
                over = value > 0x10FFFF;
            }
        }
        if (over) {
            if (!out) {
                out.emplace();
                out->reserve(html.size());
            }
            out->append(html.substr(copied, first_digit - copied));
            out->append(hex ? "FFFD" : "65533");
            copied = at;
        }
        i = at;
    }
    if (out)
        out->append(html.substr(copied));
    return out;
}

std::string clean_fragment(std::string_view html, bool* reads_back = nullptr, bool fold_text = true,
                           const DocumentColours& colours = {},
                           const HidingRules& hiding = HidingRules()) {
    std::optional<std::string> clamped = clamp_numeric_references(html);
    if (clamped)
        html = *clamped;
    std::optional<std::string> bounded = bound_html_nesting(html);
    std::string_view text = bounded ? std::string_view(*bounded) : html;
    if (fold_text) {
        FoldedText folded = FoldedText::fold(text);
        if (!folded.empty())
            if (auto out = clean_parsed(text, folded, reads_back, colours, hiding))
                return std::move(*out);
    }
    return *clean_parsed(text, FoldedText(), reads_back, colours, hiding);
}

// The colours of the first body start tag, where the parser finds it.
DocumentColours body_colours(std::string_view html) {
    DocumentColours out;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        std::string_view rest = html.substr(at + 1);
        if (rest.size() > 4 && starts_with_ascii_ci(rest, "body") &&
            (is_html_space(rest[4]) || rest[4] == '/' || rest[4] == '>'))
            break;
        ++at;
    }
    if (at == std::string_view::npos)
        return out;
    std::optional<std::string_view> style, bgcolor, text, image;
    HtmlTagReader tag(html, at);
    while (auto attribute = tag.next_attribute()) {
        std::string name = ascii_lower(
            html.substr(attribute->name_from, attribute->name_to - attribute->name_from));
        std::string_view value =
            html.substr(attribute->value_from, attribute->value_to - attribute->value_from);
        // The parser keeps the first attribute of a name.
        for (auto [wanted, slot] : {std::pair{"style", &style}, std::pair{"bgcolor", &bgcolor},
                                    std::pair{"text", &text}, std::pair{"background", &image}})
            if (name == wanted && !*slot)
                *slot = value;
    }
    std::optional<std::string> background, colour;
    if (style)
        if (auto filtered = filter_style(*style))
            for (std::string_view declaration : declarations_of(*filtered)) {
                if (declaration.starts_with("background-color: "))
                    background = std::string(declaration.substr(18));
                else if (declaration.starts_with("color: "))
                    colour = std::string(declaration.substr(7));
            }
    if (background && (!is_css_colour(*background) || ascii_lower(*background) == "transparent"))
        background.reset();
    if (!background && bgcolor)
        background = legacy_colour_attribute(*bgcolor);
    if (!colour && text)
        colour = legacy_colour_attribute(*text);
    if (background) {
        out.body_style = "background-color: " + *background;
        if (colour)
            *out.body_style += "; color: " + *colour;
    } else {
        out.colour_off = (style && declares_background(*style)) || bgcolor || image;
    }
    return out;
}

std::string sanitize(std::string_view html, bool fold_text) {
    bool reads_back = false;
    std::string held_back = hold_back_remote_images(html);
    // The style sheets go with the blocks stripped next: what they hide is
    // read from them first.
    HidingRules hiding = HidingRules::from_html(held_back);
    std::string stripped = strip_html_blocks(held_back);
    std::string out =
        clean_fragment(stripped, &reads_back, fold_text, body_colours(stripped), hiding);
    // Real mail mostly reads back as written; the extra parse would double
    // the cost of opening a large message only to confirm that.
    if (reads_back)
        return out;
    for (int pass = 0; pass < kMaxSettlingPasses; ++pass) {
        std::string again = clean_fragment(out, nullptr, fold_text);
        if (again == out)
            break;
        out = std::move(again);
    }
    return out;
}

} // namespace

std::string hold_back_remote_images(std::string_view html) {
    std::string out;
    out.reserve(html.size() + 16);
    std::size_t copied = 0; // html[0, copied) is in out
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (image_tag_name_length(html, i) == 0) {
            ++i;
            continue;
        }
        // The attributes are read as the parser reads them, and the parser
        // keeps only the first of a name: that `src` is the one the browser
        // would fetch.
        HtmlTagReader tag(html, i);
        while (auto attribute = tag.next_attribute()) {
            std::string_view name =
                html.substr(attribute->name_from, attribute->name_to - attribute->name_from);
            if (!equals_ci(name, "src"))
                continue;
            std::string_view value =
                html.substr(attribute->value_from, attribute->value_to - attribute->value_from);
            if (is_remote_source(value)) {
                out.append(html.substr(copied, attribute->name_from - copied));
                out += "data-jurl";
                copied = attribute->name_to;
            }
            tag.finish();
        }
        i = tag.stop();
    }
    out.append(html.substr(copied));
    return out;
}

std::string clean_html_fragment(std::string_view html) {
    return clean_fragment(html);
}

std::string sanitize_html(std::string_view html) {
    return sanitize(html, true);
}

std::string sanitize_html_unfolded(std::string_view html) {
    return sanitize(html, false);
}

AttributeDecision filter_attribute(std::string_view element, std::string_view attribute,
                                   std::string_view value) {
    if (equals_ci(attribute, "style")) {
        auto style = filter_style(value);
        return style ? AttributeDecision::replace(std::move(*style)) : AttributeDecision::remove();
    }
    if (equals_ci(element, "font"))
        return check_font_attribute(attribute, value) ? AttributeDecision::keep()
                                                      : AttributeDecision::remove();
    return AttributeDecision::keep();
}

bool check_font_attribute(std::string_view name, std::string_view value) {
    if (name.empty())
        return false;
    std::string_view v = trim(value);
    if (v.empty() || v.size() > kMaxFontValue)
        return false;
    auto all_of = [](std::string_view s, auto&& pred) {
        return std::all_of(s.begin(), s.end(), [&](char c) { return pred(c); });
    };
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (equals_ci(name, "face"))
        return all_of(v, [&](char c) {
            return is_letter(c) || is_digit(c) || c == ' ' || c == '"' || c == '\'' || c == ',' ||
                   c == '-' || c == '_';
        });
    if (equals_ci(name, "size"))
        return all_of(v, [&](char c) { return is_digit(c) || c == '+' || c == '-'; });
    if (equals_ci(name, "color")) {
        if (v.front() == '#')
            return v.size() >= 2 && v.size() <= 9 && all_of(v.substr(1), [&](char c) {
                       return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
                   });
        std::string lowered = ascii_lower(v);
        std::size_t prefix = lowered.starts_with("rgba(") ? 5 : lowered.starts_with("rgb(") ? 4 : 0;
        if (prefix)
            return v.size() > prefix && v.back() == ')' && all_of(v.substr(prefix), [&](char c) {
                       return is_digit(c) || c == ' ' || c == '%' || c == ')' || c == ',' ||
                              c == '.';
                   });
        return all_of(v, is_letter);
    }
    return false;
}

std::optional<std::string> filter_style(std::string_view value) {
    std::string out;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        if (auto declaration = filter_css_declaration(value.substr(start, end - start))) {
            if (!out.empty())
                out += "; ";
            out += *declaration;
        }
        start = end + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::optional<std::string> filter_css_declaration(std::string_view declaration) {
    std::size_t colon = declaration.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string property = ascii_lower(trim(declaration.substr(0, colon)));
    std::string_view value = trim(declaration.substr(colon + 1));
    if (property == "background") {
        // Only the shorthand's colour stays, written as the one background
        // property kept: light text on a dark background set this way must
        // not end up on white.
        auto colour = background_shorthand_colour(value);
        if (!colour)
            return std::nullopt;
        return "background-color: " + *colour;
    }
    if (property == "display") {
        // Hidden text (a preheader, a part meant for other mail programs)
        // stays hidden; "none" can neither load nor run anything, and it is
        // the only display value kept.
        auto as_read = css_value_as_read(value);
        if (!as_read || !is_display_none(*as_read))
            return std::nullopt;
        return std::string("display: none");
    }
    if (property.empty() || !contains(kCssProperties, property))
        return std::nullopt;
    if (value.empty() || value.size() > kMaxCssValue)
        return std::nullopt;
    // Both readings are checked: the text as written, and as the browser
    // reads it once escapes and comments are gone ("u\72 l(" is "url(").
    std::string lowered = ascii_lower(value);
    std::optional<std::string> as_read = css_value_as_read(value);
    if (!as_read)
        return std::nullopt;
    for (auto reject : kCssRejects)
        if (lowered.find(reject) != std::string::npos || as_read->find(reject) != std::string::npos)
            return std::nullopt;
    return property + ": " + std::string(value);
}

} // namespace orvan::mail
