#pragma once

// The one web context of the program and the factory of its web views:
// every security setting of a view is made here, once.
//
// - One WebKitWebsiteDataManager whose folder is <data_dir>/webview (0700):
//   the pages' local storage persists there.
// - The orvan:// page scheme; pages cannot read file URLs or open windows.
// - Developer extras and the remote inspector exist in test builds only: in
//   a release build any local process could drive the program through them,
//   so the inspector variables of the environment are removed first.
// - Without a GPU the views paint without the compositor (see create_view).

#include "framework/gobject_ptr.hpp"
#include "framework/page_scheme.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::framework {

struct WebContextOptions {
    std::filesystem::path data_dir;
    bool test_build = false;
    bool automation = false;
    // Whether a GPU can draw for the views; looked up by create() when unset.
    std::optional<bool> gpu;
};

class WebContext {
public:
    static std::expected<std::unique_ptr<WebContext>, std::string>
    create(const WebContextOptions& options, PageScheme& scheme);

    WebKitWebContext* get() const { return context_.get(); }

    // A new (floating) view with every setting made, showing nothing yet; in
    // the web process of `related` when one is given.
    WebKitWebView* create_view(WebKitUserContentManager* content,
                               WebKitWebView* related = nullptr) const;

private:
    WebContext() = default;

    WebContextOptions options_;
    GObjectPtr<WebKitWebContext> context_;
    bool console_to_stdout_ = false;
};

// ORVAN_CDP_PORT as a port: white space around it, an optional "+", then
// decimal digits up to 65535; anything else is none.
std::optional<std::uint16_t> parse_inspector_port(std::string_view text);

} // namespace orvan::framework
