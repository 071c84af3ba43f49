/*
 * Answers the web view's requests for cached images. WebKit calls on_request with the object that
 * register_on passed as user data; respond takes a key of 64 hexadecimal digits out of the address
 * and asks the store that is open at that moment for the image. Status, headers and bytes then go
 * back through finish_scheme_request. An address without a key takes the same path with an empty
 * key.
 */
#include "shell/image_scheme.hpp"

#include "framework/scheme_response.hpp"

#include <cstdio>

namespace orvan::shell {

namespace {

constexpr std::size_t kKeyLength = 64;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> as_key(std::string_view text) {
    if (text.size() != kKeyLength)
        return std::nullopt;
    std::string key;
    for (char c : text) {
        if (!is_hex(c))
            return std::nullopt;
        // Lower case, so that both spellings of an address name one key: 'C' (67) becomes 67 - 65
        // + 97 = 99, which is 'c'.
        key.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return key;
}

} // namespace

std::optional<std::string> image_key_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = uri.substr(colon + 1);
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos)
        rest = rest.substr(0, end);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto path_at = rest.find('/');
        std::string_view host = rest.substr(0, path_at);
        rest = path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at);
        // The user part goes before the port: in "u:p@KEY:80" a cut at the first colon would leave
        // "u" instead of the key.
        if (const auto at = host.rfind('@'); at != std::string_view::npos)
            host.remove_prefix(at + 1);
        // A bracketed host holds colons of its own. It keeps its brackets and so never passes
        // as_key; without a closing one, npos + 1 wraps to 0 and the host is empty.
        if (host.starts_with('['))
            host = host.substr(0, host.find(']') + 1);
        else
            host = host.substr(0, host.find(':'));
        if (auto key = as_key(host))
            return key;
    }
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (auto key = as_key(rest.substr(0, slash)))
            return key;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return std::nullopt;
}

void ImageScheme::register_on(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kImageScheme, &ImageScheme::on_request, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kImageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kImageScheme);
}

api::ImageCacheResponse ImageScheme::respond(std::string_view uri) const {
    const auto key = image_key_of(uri);
    // Held until the function returns, so the store outlives the raw pointer handed to
    // serve_image_cache even if its source lets go of it.
    const auto core = core_ ? core_() : nullptr;
    // On the main thread, as the view asks: one small file read and opened.
    auto served = api::serve_image_cache(core.get(), key.value_or(std::string()));
    if (served.status == 200) {
        served.headers.emplace_back("Access-Control-Allow-Origin", "*");
        return served;
    }
    // The address is the page's text: only what was checked is logged.
    std::fprintf(stderr, "Orvan: orvan-img: not cached: %s\n",
                 key ? key->c_str() : "no key in the address");
    return served;
}

void ImageScheme::on_request(WebKitURISchemeRequest* request, gpointer self) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = static_cast<const ImageScheme*>(self)->respond(uri ? uri : "");
    framework::HeaderList headers(served.headers.begin(), served.headers.end());
    framework::finish_scheme_request(
        request, served.status, served.content_type,
        std::string(reinterpret_cast<const char*>(served.body.data()), served.body.size()),
        headers);
}

} // namespace orvan::shell
