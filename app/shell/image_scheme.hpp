#pragma once

// The "orvan-img" scheme: the pages show a remote image the back end fetched
// by pointing it at orvan-img://cache/<key> (or orvan-img://<key>); the image
// comes from the sealed image cache of the open store, with the type told by
// its own bytes, never guessed by the view. Anything else is 404
// "orvan-img: not cached".

#include "api/core.hpp"
#include "api/images.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::shell {

inline constexpr const char* kImageScheme = "orvan-img";

// The cache key a request names, lower-cased: the host when it is 64
// hexadecimal digits, else the first path segment that is; none otherwise.
std::optional<std::string> image_key_of(std::string_view uri);

class ImageScheme {
public:
    // The open store, or null before it is (every request is then 404).
    using CoreSource = std::function<std::shared_ptr<const api::AppCore>()>;

    explicit ImageScheme(CoreSource core) : core_(std::move(core)) {}

    // Registers the scheme as secure and CORS-enabled, as the page scheme
    // is, so that the pages' images load from it. Must outlive the context.
    void register_on(WebKitWebContext* context);

    // The response to a request of this address; a 404 is logged.
    api::ImageCacheResponse respond(std::string_view uri) const;

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer self);

    CoreSource core_;
};

} // namespace orvan::shell
