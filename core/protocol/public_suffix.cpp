#include "protocol/public_suffix.hpp"

#include "common/text.hpp"

#include <libpsl.h>

#include <string>

namespace orvan::protocol {

namespace {

// The newest of the list built into the library and the one the system keeps
// up to date, loaded once and kept for the life of the process.
const psl_ctx_t* suffix_list() {
    static const psl_ctx_t* const list = psl_latest(nullptr);
    return list;
}

} // namespace

bool is_public_suffix(std::string_view domain) {
    const psl_ctx_t* list = suffix_list();
    if (!list)
        return true;
    // Names under a top-level domain the list does not know (".lan",
    // ".internal") are private networks' own, not the public's.
    std::string name(domain);
    return psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) != 0;
}

bool wildcard_name_allowed(std::string_view pattern) {
    if (!pattern.starts_with("*."))
        return true;
    std::string rest = ascii_lower(pattern.substr(2));
    if (!rest.empty() && rest.back() == '.')
        rest.pop_back();
    return !rest.empty() && !is_public_suffix(rest);
}

} // namespace orvan::protocol
