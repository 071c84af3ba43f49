/*
 * Turns a body held in memory into a complete WebKit response: the string becomes a stream, the
 * stream a response, and status, type and headers are set on it before the request is finished.
 */
#include "framework/scheme_response.hpp"

#include "framework/gobject_ptr.hpp"

namespace orvan::framework {

void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           std::string_view content_type, std::string body,
                           const HeaderList& headers) {
    // Taken before the move below, which leaves the body without its bytes.
    const auto size = static_cast<gint64>(body.size());
    // The stream keeps the bytes without a copy and frees them with the
    // string that owns them.
    auto* owner = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owner->data(), owner->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owner);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference, so the string lives until the stream lets go.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    // A string_view need not end in a NUL, which the C calls below rely on.
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(list, "Content-Type", type.c_str());
    bool nosniff = false;
    for (const auto& [name, value] : headers) {
        // Header names ignore case: a caller's "x-content-type-options" counts, and the default is
        // not added a second time.
        nosniff = nosniff || g_ascii_strcasecmp(name.c_str(), "X-Content-Type-Options") == 0;
        soup_message_headers_append(list, name.c_str(), value.c_str());
    }
    if (!nosniff)
        soup_message_headers_append(list, "X-Content-Type-Options", "nosniff");
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), list);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace orvan::framework
