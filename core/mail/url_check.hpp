#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvan::mail {

// How a link target reads under the URL standard's parser with no base URL.
struct UrlCheck {
    enum class Kind {
        Relative, // no scheme: a relative reference, which only fails for want of a base
        Absolute, // parsed with the scheme in `scheme` (lower case)
        Invalid,  // has a scheme but does not parse
    };
    Kind kind;
    std::string scheme;
};

UrlCheck check_url(std::string_view value);

// An absolute http or https URL that parses.
bool is_http_url(std::string_view value);

// A URL written as the URL parser reads it before anything else: C0
// controls and spaces gone from both ends, tabs and line breaks gone from
// inside, the scheme in lower case (schemes ignore case) and any space or
// control left percent-encoded, as the parser writes it into a path. The
// address itself is the same; only how it is written changes.
std::string normalise_url_text(std::string_view value);

// The host of an http or https authority (no brackets, no port) as the URL
// standard reads it: percent-decoded, IDNA to ASCII, an IPv4 address in any
// of its numeric forms ("2130706433", "0x7f.1", "0177.0.0.1") written as
// four decimal parts. Nothing when it is no valid host.
std::optional<std::string> normalise_url_host(std::string_view host);

// The URL standard's domain to ASCII alone: UTS 46 without transitional
// processing and without the DNS length and hyphen checks. Nothing when it
// fails.
std::optional<std::string> url_domain_to_ascii(std::string_view domain);

} // namespace orvan::mail
