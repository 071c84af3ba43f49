#pragma once

// The plain-text page of a message and the list of its links, with the
// warning for anchors whose visible text names another host than the one
// they lead to. Pure text work: no store, no lock, no I/O.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::api {

struct MessageLinkDto {
    std::string url;
    std::string text; // an anchor's visible text; empty for an address found in the body
    bool risky = false;

    bool operator==(const MessageLinkDto&) const = default;
};

nlohmann::ordered_json to_json(const MessageLinkDto& link);

// The attribute the sanitiser moves remote image addresses into; the page
// marks its addresses with it too, so that nothing is fetched or followed
// until the front end acts on it.
inline constexpr std::string_view kDeferredAddressAttribute = "data-jurl";

// The head of the plain-text page. The page runs no script: its policy
// forbids every script, inline ones included.
inline constexpr std::string_view kPlainPageHead =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta "
    "http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
    "style-src 'unsafe-inline'; script-src 'none'\"><style>body{font-family:'Segoe "
    "UI','Microsoft YaHei',sans-serif;font-size:14px;margin:12px;line-height:1.6}</style>"
    "</head><body>";
inline constexpr std::string_view kPlainParagraphOpen =
    "<p style=\"margin:0 0 8px 0;white-space:pre-wrap;\">";
inline constexpr std::string_view kPlainPageTail = "</body></html>";

// Body text past this many bytes is not put on the page, which then ends
// with a paragraph saying so; the record still carries the whole text.
inline constexpr std::size_t kPlainPageMaxBodyBytes = 16u << 20;
inline constexpr std::string_view kPlainPageCutNote = "（正文过长，此处仅显示前 16 MiB）";

// "&", "<", ">", the double quote and "'" as character references.
std::string escape_html_text(std::string_view text);

// The host an http or https address leads to, as a browser reads it:
// scheme letters in any case, user information and port removed, the
// authority ending at "/", "\", "?" or "#", then IDNA to ASCII (lower
// case). Nothing for any other address.
std::optional<std::string> link_host(std::string_view url);

// Whether the visible text of an anchor names a host that the address does
// not lead to. Hosts agree when equal or when one is a subdomain of the
// other (on a label boundary); text that names no host is never a warning.
bool is_risky_anchor(std::string_view url, std::string_view visible_text);

// The anchors of the sanitised HTML in document order (first of each
// address), then the http and https addresses of the body text not already
// listed.
std::vector<MessageLinkDto> collect_message_links(const std::optional<std::string>& safe_html,
                                                  std::string_view body_text);

// The self-contained page: one paragraph per body line, each listed http or
// https address marked where it occurs in the text. Built in one pass over
// the escaped text, so a mark never lands inside another mark's markup.
std::string build_plain_html(std::string_view body_text, const std::vector<MessageLinkDto>& links);

} // namespace orvan::api
