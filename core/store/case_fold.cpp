#include "store/case_fold.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

namespace orvan::store {

std::string fold_case(std::string_view text) {
    // File names and search terms come from messages, which the IMAP reader
    // caps far below ICU's 32-bit lengths; the cut only keeps the call
    // defined for any caller.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length))
        .foldCase(U_FOLD_CASE_DEFAULT)
        .toUTF8String(out);
    return out;
}

} // namespace orvan::store
