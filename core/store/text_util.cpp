#include "store/text_util.hpp"

#include "common/utf.hpp"

namespace orvan::store {

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_space(next_utf8(text, next)))
            break;
        begin = next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    // Walk forward and remember where the last non-space character ended, so
    // multi-byte sequences are never split.
    while (pos < text.size()) {
        char32_t cp = next_utf8(text, pos);
        if (!is_unicode_space(cp))
            end = pos;
    }
    return text.substr(begin, end - begin);
}

} // namespace orvan::store
