// Mail shaped like the real thing, imported as .eml files and shown through
// the message view: what the view shows must be what the original shows.
// The words a browser would show of the sanitised HTML are compared with
// those of the original HTML part (hidden text left out of both, form
// controls and blocks setting words apart), no light text may end up on
// the page's white, and the text body is the body the store holds.

#include "api/eml_import.hpp"
#include "api/images.hpp"
#include "api/message_view.hpp"
#include "core_fixture.hpp"

#include "common/base64.hpp"
#include "mail/message_reader.hpp"
#include "mail/text_util.hpp"
#include "protocol/tests/http_test_server.hpp"
#include "store/messages.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <fstream>
#include <set>
#include <sstream>

namespace orvan::api {
namespace {

using namespace std::chrono_literals;
using orvan::testing::http_response;
using orvan::testing::HttpStep;
using orvan::testing::HttpTestServer;

// Read in binary so that the line endings of the raw message survive. A fixture that cannot be
// opened gives an empty string.
std::string read_fixture(std::string_view name) {
    std::ifstream in(std::filesystem::path(ORVAN_SOURCE_DIR) / "tests/data/reading" /
                         std::string(name),
                     std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using mail::ascii_lower;

// The value of one declaration of a style attribute, as written.
std::optional<std::string> declared(std::string_view style, std::string_view property) {
    // A later declaration replaces an earlier one, as in CSS: "color:red; color:blue" gives
    // "blue". The value comes back in lower case without outer spaces, and the property must be
    // asked for in lower case because names are lowered before comparing.
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < style.size()) {
        // When no semicolon is left, find gives npos and min turns it into the length, so the last
        // declaration needs no semicolon. start then passes the end and the loop stops.
        std::size_t end = std::min(style.find(';', start), style.size());
        std::string_view d = style.substr(start, end - start);
        // Only the first colon divides name from value; later ones, as in an address, remain in
        // the value.
        std::size_t colon = d.find(':');
        if (colon != std::string_view::npos) {
            std::string name = ascii_lower(d.substr(0, colon));
            std::erase(name, ' ');
            std::string value = ascii_lower(d.substr(colon + 1));
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            while (!value.empty() && value.back() == ' ')
                value.pop_back();
            if (name == property)
                found = value;
        }
        start = end + 1;
    }
    return found;
}

// A missing attribute and an empty one give the same result; callers that must tell them apart ask
// gumbo directly.
std::string attribute(const GumboElement& e, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    return a ? a->value : "";
}

// Looks only at the element itself, its hidden attribute and its inline style, not at style
// sheets. Comparing the start lets "none !important" count as hidden too.
bool is_hidden(const GumboElement& e) {
    auto display = declared(attribute(e, "style"), "display");
    return gumbo_get_attribute(&e.attributes, "hidden") ||
           (display && display->starts_with("none"));
}

// Elements a browser sets apart from the text around them.
bool separates(GumboTag tag) {
    // Form controls and images are listed beside the blocks, so "a<input>b" reads as two words.
    // The set is static and is built once, on the first call.
    static const std::set<GumboTag> kTags = {
        GUMBO_TAG_P,      GUMBO_TAG_DIV,      GUMBO_TAG_TABLE,      GUMBO_TAG_TR,
        GUMBO_TAG_TD,     GUMBO_TAG_TH,       GUMBO_TAG_LI,         GUMBO_TAG_UL,
        GUMBO_TAG_OL,     GUMBO_TAG_H1,       GUMBO_TAG_H2,         GUMBO_TAG_H3,
        GUMBO_TAG_BR,     GUMBO_TAG_PRE,      GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_FORM,
        GUMBO_TAG_LABEL,  GUMBO_TAG_INPUT,    GUMBO_TAG_SELECT,     GUMBO_TAG_OPTION,
        GUMBO_TAG_BUTTON, GUMBO_TAG_TEXTAREA, GUMBO_TAG_IMG,        GUMBO_TAG_HR,
        GUMBO_TAG_BODY,   GUMBO_TAG_CENTER};
    return kTags.contains(tag);
}

// Appends text in document order by recursion. Returning early at a skipped element drops
// everything below it, and node types other than text and elements, such as comments, add nothing.
void collect_text(const GumboNode* node, std::string& out) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
        out += node->v.text.text;
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT)
        return;
    const GumboElement& e = node->v.element;
    if (e.tag == GUMBO_TAG_HEAD || e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE ||
        e.tag == GUMBO_TAG_TITLE || e.tag == GUMBO_TAG_TEMPLATE || is_hidden(e))
        return;
    // A space goes before and after the contents, so "<td>a</td><td>b</td>" gives " a  b ". The
    // doubled space does no harm, because the text is later split at runs of whitespace.
    bool apart = separates(e.tag);
    if (apart)
        out += ' ';
    // An input has no children; a button's label is in its value attribute. Values of other input
    // types are left out.
    if (e.tag == GUMBO_TAG_INPUT) {
        std::string type = ascii_lower(attribute(e, "type"));
        if (type == "submit" || type == "button" || type == "reset")
            out += attribute(e, "value");
    }
    for (unsigned i = 0; i < e.children.length; ++i)
        collect_text(static_cast<const GumboNode*>(e.children.data[i]), out);
    if (apart)
        out += ' ';
}

// The words a browser shows of a page, scripts off and nothing fetched.
std::vector<std::string> visible_words(std::string_view html) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::string text;
    collect_text(output->root, text);
    // The text has been copied out, so the tree can be freed before the words are split.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    std::vector<std::string> words;
    std::istringstream in(text);
    // Extraction splits at whitespace and drops runs of it. A word that is nothing but one
    // no-break space, zero-width non-joiner or combining grapheme joiner shows no ink and is left
    // out; a word that merely contains one is kept.
    for (std::string word; in >> word;)
        if (word != "\u00A0" && word != "\u200C" && word != "\u034F")
            words.push_back(word);
    return words;
}

// How light a colour is (0 black .. 1 white); nothing when not told.
std::optional<double> lightness(std::string value) {
    value = ascii_lower(value);
    if (value == "white")
        return 1.0;
    if (value == "black")
        return 0.0;
    // Other colour names and forms such as rgb() are not understood, and the caller then keeps the
    // colour it had.
    if (!value.starts_with('#'))
        return std::nullopt;
    std::string hex = value.substr(1);
    // The short form doubles each digit: "#fa0" becomes "ffaa00".
    if (hex.size() == 3)
        hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    if (hex.size() != 6)
        return std::nullopt;
    // The plain mean of the three channels, without weighting: "#ff8000" gives (1 + 0.502 + 0) /
    // 3, about 0.5.
    double sum = 0;
    for (int i = 0; i < 3; ++i)
        sum += std::stoi(hex.substr(std::size_t(i) * 2, 2), nullptr, 16) / 255.0;
    return sum / 3;
}

// Texts shown light on light: the page's own colours are black on white.
void light_on_light(const GumboNode* node, double text, double background,
                    std::vector<std::string>& out) {
    if (node->type == GUMBO_NODE_TEXT) {
        std::string_view t = node->v.text.text;
        // Both values must be above 0.7: "#bbb" is 0.73 and counts as light, "#aaa" is 0.67 and
        // does not. Text made only of spaces and line breaks is ignored, as nobody sees its
        // colour.
        if (text > 0.7 && background > 0.7 && t.find_first_not_of(" \r\n\t") != t.npos)
            out.emplace_back(t);
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT)
        return;
    const GumboElement& e = node->v.element;
    if (is_hidden(e))
        return;
    // text and background are by-value parameters, so a change made here reaches the children of
    // this element but not its siblings, in the way colours pass down a page.
    std::string style = attribute(e, "style");
    if (auto c = declared(style, "color"); c && lightness(*c))
        text = *lightness(*c);
    if (e.tag == GUMBO_TAG_FONT && lightness(attribute(e, "color")))
        text = *lightness(attribute(e, "color"));
    // Read from the background-color property alone; without a readable value the surrounding
    // background stays in force.
    if (auto b = declared(style, "background-color"); b && lightness(*b))
        background = *lightness(*b);
    for (unsigned i = 0; i < e.children.length; ++i)
        light_on_light(static_cast<const GumboNode*>(e.children.data[i]), text, background, out);
}

std::vector<std::string> light_on_light(std::string_view html) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::vector<std::string> out;
    light_on_light(output->root, 0.0, 1.0, out);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return out;
}

// Works on the HTML as text, without parsing it. Each address runs from the end of the key to the
// next double quote, and the order is that of the page, which the request checks further down
// depend on.
std::vector<std::string> held_back_addresses(std::string_view html) {
    std::vector<std::string> out;
    const std::string_view key = "data-jurl=\"";
    for (auto at = html.find(key); at != html.npos; at = html.find(key, at + 1)) {
        auto from = at + key.size();
        out.emplace_back(html.substr(from, html.find('"', from) - from));
    }
    return out;
}

class ReadingView : public test::CoreFixture {
protected:
    // Takes the Message-ID as the store keeps it for these imports, without angle brackets.
    MessageViewDto view_of(const std::string& message_id) {
        auto id = scalar("SELECT id FROM message WHERE message_id = '" + message_id + "'");
        auto view = await(render_message_view(*core, id));
        EXPECT_TRUE(view) << view.error().text();
        return view ? std::move(*view) : MessageViewDto{};
    }

    // Reads the column directly, past the view, so that the view's text is compared with an
    // independent source.
    std::string stored_body(const std::string& message_id) {
        return text("SELECT body_text FROM message WHERE message_id = '" + message_id + "'");
    }
};

// The message id ties a case together: it finds the imported row and is also the key of the raw
// original.
struct ViewCase {
    std::string_view file;
    std::string message_id;
    bool has_html;
    std::vector<std::string_view> body_has; // texts bodyText must hold
};

TEST_F(ReadingView, ShowsWhatTheOriginalShows) {
    // Only the PNG signature is genuine and the rest is filler, so the fetch has to succeed
    // without a decodable picture.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    // The same answer goes to every request, whatever it asks for; the paths are checked
    // afterwards from the recorded requests.
    HttpTestServer images([&](const std::string&) {
        return std::vector<HttpStep>{{http_response(200, {"Content-Type: image/png"}, png)}};
    });
    const std::string port = std::to_string(images.port());

    // The first five cases have an HTML page to compare with its original. The others are text
    // only and hold things that could be mistaken for structure, such as rows of dashes, words in
    // angle brackets or a leading mbox line.
    const std::vector<ViewCase> cases = {
        {"dark_table.eml", "dark-1@nightowl.example", true, {"Night Owl Weekly"}},
        {"preheader.eml", "pre-1@shop.example", true, {"Winter sale"}},
        {"form.eml", "form-1@community.example", true, {"Join our mailing list."}},
        {"pre_headers.eml", "pre-2@relay.example", true, {"Please check the address."}},
        {"remote_images.eml", "img-1@gallery.example", true, {"Pictures of the week."}},
        {"dash_newsletter.eml",
         "dash-1@town.example",
         false,
         {"TOWN NEWS - DECEMBER\r\n\r\n-----\r\nRoad works\r\n-----",
          "The library opens at nine."}},
        {"untyped_tags.eml",
         "untyped-1@relay.example",
         false,
         {"Your message to <p.smith@example.org> was delayed.\r\nThe server said: use <br> only",
          "Reply to <postmaster@relay.example> with questions."}},
        {"mbox_from.eml",
         "mbox-1@example.org",
         false,
         {"This file begins with an mbox From line."}},
        {"odd_addresses.eml", "odd-1@odd.example", false, {"Addresses with quoted local parts."}},
    };
    std::vector<ImportEmlFileDto> files;
    std::map<std::string, std::string> originals;
    for (const auto& c : cases) {
        std::string raw = read_fixture(c.file);
        // The server's port is known only at run time, so the fixtures carry a six-character
        // placeholder. Each search starts again at the beginning and comes to an end because
        // digits cannot form a new placeholder.
        for (auto at = raw.find("{PORT}"); at != raw.npos; at = raw.find("{PORT}"))
            raw.replace(at, 6, port);
        // Kept after the port is filled in, so the comparison uses the very text that was
        // imported.
        originals[c.message_id] = raw;
        files.push_back({std::string(c.file), base64_encode(as_bytes(raw))});
    }
    auto imported = await(import_emls(*core, account, files));
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(imported->imported, std::int64_t(cases.size()));
    // Comparing with an empty list, rather than testing for emptiness, prints the names of the
    // failed files.
    EXPECT_EQ(imported->failed, std::vector<std::string>{});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        MessageViewDto view = view_of(c.message_id);
        // The text body is the stored one, whatever in it looks like MIME.
        EXPECT_EQ(view.record.body_text, stored_body(c.message_id));
        for (auto has : c.body_has)
            EXPECT_NE(view.record.body_text.find(has), std::string::npos) << has << "\n---\n"
                                                                          << view.record.body_text;
        // Has to be ASSERT: the lines below dereference safe_html on the strength of it.
        ASSERT_EQ(view.safe_html.has_value(), c.has_html);
        if (!c.has_html)
            continue;
        // The original page comes from the raw message and not from the store, so a loss during
        // import would show up as well as one during sanitising.
        auto original = mail::read_message(originals[c.message_id]).html;
        ASSERT_TRUE(original);
        // Words are compared instead of markup because sanitising may rewrite the markup while the
        // text must stay the same.
        EXPECT_EQ(visible_words(*view.safe_html), visible_words(*original)) << *view.safe_html;
        EXPECT_EQ(light_on_light(*view.safe_html), std::vector<std::string>{}) << *view.safe_html;
    }

    // The held-back images load from the addresses the page was given.
    auto gallery = view_of("img-1@gallery.example");
    auto addresses = held_back_addresses(*gallery.safe_html);
    ASSERT_EQ(addresses.size(), 2u) << *gallery.safe_html;
    protocol::ImageFetchOptions loopback;
    // The test server listens on loopback, so such addresses are let through here, and no others.
    loopback.allow = [](const asio::ip::address& a) { return a.is_loopback(); };
    loopback.hop_timeout = 5s;
    loopback.setup_timeout = 5s;
    for (const auto& address : addresses) {
        auto fetched = await(fetch_remote_image(core, address, account, loopback));
        EXPECT_TRUE(fetched) << address << ": " << fetched.error();
    }
    // Each fetch is awaited before the next begins, so the requests stand in the order of the
    // addresses.
    auto requests = images.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Including the protocol version and line end pins the whole path, not just its beginning.
    EXPECT_TRUE(requests[0].starts_with("GET /logo.png HTTP/1.1\r\n")) << requests[0];
    EXPECT_TRUE(requests[1].starts_with(
        "GET /images/2026/december/very-long-picture-name-banner.png HTTP/1.1\r\n"))
        << requests[1];

    // Addresses and dates read as written.
    auto odd = view_of("odd-1@odd.example");
    // The part before the last @ is quoted because it contains an @ of its own; the quotes have to
    // survive, or the address would read differently.
    EXPECT_EQ(odd.record.from_text, "\"a@b\"@odd.example");
    EXPECT_EQ(odd.record.recipients, "\"john doe\"@odd.example, c@odd.example");
    const std::int64_t nine_oh_five = 1797325500000; // Tue, 15 Dec 2026 09:05:00 +0000
    EXPECT_EQ(odd.record.sent_at, nine_oh_five);
    // An imported file shows the time of its Date header as the received time too.
    EXPECT_EQ(odd.record.received_at, nine_oh_five);
    EXPECT_EQ(view_of("mbox-1@example.org").record.subject, "Saved from a mail program");
}

// The raw-MIME guard of the view: an HTML body that is MIME source (as an
// older build could store it) is not shown as a page, while a page whose
// markup quotes MIME headers is.
TEST_F(ReadingView, HtmlStoredAsMimeSourceIsNotShownAsThePage) {
    // Stores the row directly, since an import would parse the MIME and never leave its source in
    // the HTML blob. The body text is fixed and unrelated to the HTML, so it is clear which of the
    // two the view shows.
    auto store_with_html = [&](std::string uid, std::string html) {
        auto ref = core->blobs()->write_blob(account, as_bytes(html));
        EXPECT_TRUE(ref);
        auto m = message(inbox, std::stoll(uid), 1000);
        m.body_text = "The text of the message.";
        m.body_html_ref = *ref;
        return insert(m);
    };
    auto source =
        store_with_html("1", "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
                             "quoted-printable\r\n\r\n<p>Hello=20there</p>\r\n");
    // Much the same header lines, but within a pre element of a page that begins with markup;
    // quoting MIME must not be enough to hide a page.
    auto page = store_with_html(
        "2", "<html><body><pre>\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
             "--b1--\n</pre></body></html>");
    auto shown = await(render_message_view(*core, source));
    ASSERT_TRUE(shown);
    // Neither the view nor its record may offer the HTML, while the text body remains for the
    // reader.
    EXPECT_FALSE(shown->safe_html);
    EXPECT_FALSE(shown->record.safe_html);
    EXPECT_EQ(shown->record.body_text, "The text of the message.");
    shown = await(render_message_view(*core, page));
    ASSERT_TRUE(shown);
    ASSERT_TRUE(shown->safe_html);
    // The quoted header is found with its double quotes intact, so the sanitised page still holds
    // the text as it was written.
    EXPECT_NE(shown->safe_html->find("boundary=\"b1\""), std::string::npos) << *shown->safe_html;
}

} // namespace
} // namespace orvan::api
