#pragma once

// Answers a request of one of the program's URI schemes from memory.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::framework {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finishes the request with the status, the type (also sent as the
// "Content-Type" header, so that a page's fetch sees it), the headers in this
// order and the body. Every response carries "X-Content-Type-Options:
// nosniff": a scheme of ours never lets the view guess a type.
void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           std::string_view content_type, std::string body,
                           const HeaderList& headers = {});

} // namespace orvan::framework
