#pragma once

// The program's pages as the scheme serves them, without WebKit: which file a
// request names, its bytes, and the policy sent with every HTML page.

#include "framework/embedded_pages.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvan::framework {

// The scheme and the one origin the pages are served from. Pages use
// relative URLs, so everything they load stays under this origin.
inline constexpr std::string_view kPageScheme = "orvan";
inline constexpr std::string_view kAppOrigin = "orvan://app";

// The policy of every page before the script hashes of the build are added.
// A message frame may be navigated to a web address: that is how a click on
// a link in it reaches the window's navigation guard, which refuses it before
// any request and tells the page (a frame that may not run scripts runs no
// listener of the page either). Without them here the engine dropped the
// click without a word.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' orvan-img: data: blob:; frame-src 'self' data: http: https:";

// True for "orvan://app/" followed by anything: a page of this program.
bool is_app_page_uri(std::string_view uri);

// "index.html#win=reader" → "orvan://app/index.html#win=reader".
std::string app_page_uri(std::string_view page);

// The decoded path a request URI names ("/index.html" for the bare origin),
// without query or fragment; none for a URI of another origin or a path that
// does not decode (a bad escape, an escaped NUL or "/").
std::optional<std::string> page_request_path(std::string_view uri);

// The embedded file of exactly this path, or null.
const EmbeddedFile* find_page_file(const EmbeddedPages& pages, std::string_view path);

bool is_html_file(const EmbeddedFile& file);

// The file's bytes; an error when its stream is damaged or not its size.
std::expected<std::string, std::string> inflate_page_file(const EmbeddedFile& file);

// The base policy with every hash appended to "script-src" (after 'self',
// which is added when missing). The hashes make browsers ignore
// 'unsafe-inline' for scripts; a build without any script drops it instead,
// so that an inline script never runs either way.
std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes);

} // namespace orvan::framework
