#include "framework/page_scheme.hpp"

#include "framework/gobject_ptr.hpp"
#include "framework/page_files.hpp"

#include <cstdio>

namespace orvan::framework {

namespace {

void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             std::string body, const std::string* policy) {
    const auto size = static_cast<gint64>(body.size());
    // The stream keeps the bytes without a copy and frees them with the
    // string that owns them.
    auto* owner = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owner->data(), owner->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owner);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type above is what WebKit uses; the header lets a page's fetch see it.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (policy)
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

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
    const auto path = page_request_path(uri ? uri : "");
    const EmbeddedFile* file = path ? find_page_file(pages_, *path) : nullptr;
    if (!file) {
        respond(request, 404, "text/plain", "not found", nullptr);
        return;
    }
    auto bytes = inflate_page_file(*file);
    if (!bytes) {
        std::fprintf(stderr, "Orvan: %s\n", bytes.error().c_str());
        respond(request, 500, "text/plain", "damaged", nullptr);
        return;
    }
    respond(request, 200, file->content_type, std::move(*bytes),
            is_html_file(*file) ? &html_policy_ : nullptr);
}

} // namespace orvan::framework
