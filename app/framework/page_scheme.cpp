/*
 * Serves WebKit's requests for the page scheme from the embedded files. register_on hooks the
 * object into a context; from then on each request reaches serve through on_request, which finds
 * the file, unpacks it and finishes the request once with 200, 404 or 500.
 */
#include "framework/page_scheme.hpp"

#include "framework/page_files.hpp"
#include "framework/scheme_response.hpp"

#include <cstdio>

namespace orvan::framework {

// Keeps a reference to the pages, which must therefore outlive this object.
PageScheme::PageScheme(const EmbeddedPages& pages, std::string_view policy)
    : pages_(pages), html_policy_(page_policy(policy, pages.script_hashes)) {}

void PageScheme::register_on(WebKitWebContext* context) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &PageScheme::on_request, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void PageScheme::on_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<const PageScheme*>(self)->serve(request);
}

void PageScheme::serve(WebKitURISchemeRequest* request) const {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A null URI is treated as empty, which names no page and so ends in the 404 below.
    const auto path = page_request_path(uri ? uri : "");
    const EmbeddedFile* file = path ? find_page_file(pages_, *path) : nullptr;
    if (!file) {
        finish_scheme_request(request, 404, "text/plain", "not found");
        return;
    }
    // Unpacked anew for each request; the buffer is then moved into the response.
    auto bytes = inflate_page_file(*file);
    if (!bytes) {
        // The path goes to stderr only; the page just learns "damaged".
        std::fprintf(stderr, "Orvan: %s\n", bytes.error().c_str());
        finish_scheme_request(request, 500, "text/plain", "damaged");
        return;
    }
    HeaderList headers;
    if (is_html_file(*file))
        headers.emplace_back("Content-Security-Policy", html_policy_);
    finish_scheme_request(request, 200, file->content_type, std::move(*bytes), headers);
}

} // namespace orvan::framework
