#pragma once

// The "orvan" URI scheme: serves the embedded pages at orvan://app/<path>
// from memory. Every response carries "X-Content-Type-Options: nosniff";
// every HTML page the content-security policy with the script hashes of the
// build. A path that is not embedded answers 404. Nothing is read from disk.

#include "framework/embedded_pages.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace orvan::framework {

class PageScheme {
public:
    // policy: the base policy (kPagePolicy); the hashes of the pages are
    // added to it once, here.
    PageScheme(const EmbeddedPages& pages, std::string_view policy);

    // Registers the scheme on the context as secure and CORS-enabled. The
    // scheme must outlive the context.
    void register_on(WebKitWebContext* context);

    const std::string& html_policy() const { return html_policy_; }

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    void serve(WebKitURISchemeRequest* request) const;

    const EmbeddedPages& pages_;
    std::string html_policy_;
};

} // namespace orvan::framework
