/*
 * Judges, while the sanitiser writes its output, whether a parser would rebuild the same tree from
 * it. ReadBackCheck keeps the open elements as a stack; element() tests a new name against that
 * stack, so it must run before open() for the same element, which would otherwise be taken for its
 * own parent. The first failure clears holds_ for good, and later element() and text() calls
 * return at once.
 */
#include "mail/read_back_check.hpp"

#include "mail/nesting_bound.hpp"

#include <algorithm>
#include <array>

namespace orvan::mail::detail {

namespace {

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
    return std::find(kPhrasing.begin(), kPhrasing.end(), name) != kPhrasing.end() || name == "u" ||
           name == "var" || name == "wbr";
}

// Whether a table part has the parent the parser gives it; true for any
// other element.
bool table_part_in_place(std::string_view name, std::string_view parent) {
    if (name == "caption" || name == "colgroup" || name == "thead" || name == "tbody")
        return parent == "table";
    // A row directly in a table fails, because the parser would put a tbody around it.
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

} // namespace

bool reads_back_verbatim(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 ? (c != '\t' && c != '\n' && c != '\f') : c == 0x7F)
            return false;
        // Byte pairs are matched without decoding: C2 80 to C2 9F are the C1 controls, EF B7 and
        // EF BF cover the noncharacters of the first plane, and BF BE or BF BF ends those of the
        // higher planes, as in U+1FFFE (F0 9F BF BE).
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

void ReadBackCheck::element(std::string_view name) {
    if (!holds_)
        return;
    std::string_view parent = open_.empty() ? std::string_view() : open_.back();
    // paragraphs_ counts every open p, so a div in a span in a p fails too, while a heading is
    // compared with its direct parent alone.
    if ((paragraphs_ > 0 && !is_phrasing(name)) || (name == "a" && links_ > 0) ||
        (is_heading(name) && is_heading(parent)) || open_.size() + 2 >= kMaxHtmlNesting) {
        holds_ = false;
        return;
    }
    if (name == "li" || name == "dd" || name == "dt") {
        // Searched from the innermost element outwards: li in ul in li passes because ul ends the
        // search, but li in div in li fails.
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
    bool placed =
        is_table_part(name) ? table_part_in_place(name, parent) : !holds_table_parts_only(parent);
    if (!placed || ((name == "rp" || name == "rt" || name == "rtc") && parent != "ruby"))
        holds_ = false;
}

void ReadBackCheck::text(std::string_view text) {
    if (!holds_)
        return;
    if (!reads_back_verbatim(text)) {
        holds_ = false;
        return;
    }
    // White space may stand between table parts; the parser would move other text out in front of
    // the table.
    if (!open_.empty() && holds_table_parts_only(open_.back()) &&
        text.find_first_not_of(" \t\n\f") != std::string_view::npos)
        holds_ = false;
}

} // namespace orvan::mail::detail
