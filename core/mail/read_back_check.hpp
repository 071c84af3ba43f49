#pragma once

// Whether the sanitiser's output provably comes back unchanged from another
// parse, filter and serialisation, so that the settling passes can be
// skipped for it.

#include <string_view>
#include <vector>

namespace orvan::mail::detail {

// Whether text written out reads back as the same characters. A character
// reference can leave in the tree what the parser never keeps when it reads
// the character itself: NUL, carriage return, other controls, C1 controls
// and noncharacters come back changed. The test errs on the safe side: it
// also turns down a few characters next to those (any three-byte character
// from U+FDC0 or U+FFC0 on, U+FFFD included).
bool reads_back_verbatim(std::string_view text);

// Whether the serialised fragment provably reads back as the tree it was
// written from, so that another parse, filter and serialisation would give
// the same bytes. It answers yes only for markup that no rule of the HTML
// parser rearranges: no block inside a paragraph, no link inside a link, no
// heading right inside a heading, no list item whose nearest list-like
// ancestor is another item, table parts only where they belong and no text
// between them, ruby annotations only inside ruby, nesting well below the
// depth bound and no character that the parser changes when it reads it.
// Everything else takes the settling passes.
//
// The writer tells it each element before its start tag (`element`), each
// element that gets an end tag once opened (`open`) and closed (`close`),
// and each text written.
class ReadBackCheck {
public:
    bool holds() const { return holds_; }
    void fail() { holds_ = false; }

    void element(std::string_view name);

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

    void text(std::string_view text);

private:
    std::vector<std::string_view> open_;
    int paragraphs_ = 0;
    int links_ = 0;
    bool holds_ = true;
};

} // namespace orvan::mail::detail
