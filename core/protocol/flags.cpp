/*
 * Builds an IMAP flag list from a bit mask by walking a fixed table, whose order is the order of
 * the output.
 */
#include "protocol/flags.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace orvan::protocol {

std::string flags_to_imap(std::int64_t flags) {
    static constexpr std::array<std::pair<std::int64_t, std::string_view>, 6> names{{
        {1, "\\Seen"},
        {2, "\\Answered"},
        {4, "\\Flagged"},
        {8, "\\Deleted"},
        {16, "\\Draft"},
        {32, "$Forwarded"},
    }};
    std::string out;
    for (const auto& [bit, name] : names) {
        // Bits without a table entry are skipped silently: 5 (1 + 4) gives "\Seen \Flagged", 64 an
        // empty string.
        if (!(flags & bit))
            continue;
        if (!out.empty())
            out += ' ';
        out += name;
    }
    return out;
}

} // namespace orvan::protocol
