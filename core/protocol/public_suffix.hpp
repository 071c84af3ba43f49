#pragma once

#include <string_view>

namespace orvan::protocol {

// Whether `domain` (lower-case ASCII, no trailing dot) is a suffix under which
// the public registers names, by the ICANN section of the Public Suffix List:
// "co.uk" and "com" are, "example.co.uk" is not. Names that only the private
// section lists (a hosting provider's own domain such as "github.io") are not:
// their owner holds certificates for all of them. Without a list every name
// counts as one, so that a caller refusing something on a public suffix
// refuses it.
bool is_public_suffix(std::string_view domain);

// Whether a certificate's name `pattern` that matched a host by its wildcard
// ("*.example.co.uk") may vouch for it: not when what the wildcard stands
// beside is a public suffix ("*.co.uk" would cover every company in the UK).
// Any other name is allowed.
bool wildcard_name_allowed(std::string_view pattern);

} // namespace orvan::protocol
