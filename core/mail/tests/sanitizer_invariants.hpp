#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail::testing {

// Reads a sanitised fragment back through its own parse and lists everything
// in it that the message view must never receive: elements, attributes, URLs
// and CSS outside the allow-list. Written apart from the sanitiser so that it
// does not share the sanitiser's mistakes.
std::vector<std::string> sanitizer_violations(std::string_view fragment);

// Runs `input` through sanitize_html and checks the result: no violations,
// and parsing, filtering and serialising it again gives it back unchanged.
// Returns the problems found.
std::vector<std::string> check_sanitized(std::string_view input);

} // namespace orvan::mail::testing
