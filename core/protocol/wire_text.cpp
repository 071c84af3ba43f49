#include "protocol/wire_text.hpp"

#include "common/text.hpp"
#include "common/utf.hpp"

namespace orvan::protocol {

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Find the start of the last character; invalid bytes stop the trim.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        char32_t cp = next_utf8(text, pos);
        if (pos != end || !is_white_space(cp))
            break;
        end = start;
    }
    return text.substr(0, end);
}

} // namespace orvan::protocol
