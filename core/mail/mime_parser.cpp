#include "mail/mime_parser.hpp"

#include "mail/charset.hpp"
#include "mail/html_text.hpp"
#include "mail/text_util.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace orvan::mail {

namespace {

// Far more than any real address field holds (group syntax needs one or two,
// display names in quotes the odd one), and few enough nested groups for
// GMime's recursion on any thread's stack.
constexpr std::size_t kMaxAddressColons = 1000;

constexpr std::string_view kAddressFields[] = {"from", "to", "cc", "bcc", "reply-to", "sender"};

// Writes blanks over the colons of `value` when it holds too many; answers
// whether it did.
bool defuse_colons(std::string& value) {
    if (std::count(value.begin(), value.end(), ':') <= std::ptrdiff_t(kMaxAddressColons))
        return false;
    std::replace(value.begin(), value.end(), ':', ' ');
    return true;
}

// Length of the field name and its colon when `line` begins an address
// field ("To:", "cc :"), else 0.
std::size_t address_field_prefix(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return 0;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    for (std::string_view field : kAddressFields)
        if (name.size() == field.size() && starts_with_ascii_ci(name, field))
            return colon + 1;
    return 0;
}

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

GPtr<GMimeMessage> parse_message(std::string_view raw) {
    ensure_gmime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

enum class Want { Text, Html };

bool is_type(GMimeObject* obj, const char* type, const char* subtype) {
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// The body part a reader would show: inside multipart/alternative the plain
// alternative for text and the HTML one for HTML; elsewhere the first
// non-attachment text part in order. Depth is bounded like our own readers.
GMimePart* find_body(GMimeObject* obj, Want want, bool accept_other, int depth) {
    if (!obj || depth > 32)
        return nullptr;
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        int count = g_mime_multipart_get_count(mp);
        if (is_type(obj, "multipart", "alternative") && accept_other) {
            for (int i = 0; i < count; ++i)
                if (auto* p = find_body(g_mime_multipart_get_part(mp, i), want, false, depth + 1))
                    return p;
        }
        for (int i = 0; i < count; ++i)
            if (auto* p =
                    find_body(g_mime_multipart_get_part(mp, i), want, accept_other, depth + 1))
                return p;
        return nullptr;
    }
    if (!GMIME_IS_PART(obj) || GMIME_IS_MULTIPART(obj))
        return nullptr;
    auto* part = GMIME_PART(obj);
    if (g_mime_part_is_attachment(part))
        return nullptr;
    bool plain = is_type(obj, "text", "plain");
    bool html = is_type(obj, "text", "html");
    if ((want == Want::Text && plain) || (want == Want::Html && html))
        return part;
    if (accept_other && (plain || html))
        return part;
    return nullptr;
}

std::string part_text(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    std::string_view data(reinterpret_cast<const char*>(bytes->data), bytes->len);
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    return decode_with_label(data,
                             charset ? std::optional<std::string_view>(charset) : std::nullopt);
}

} // namespace

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string defuse_address_fields(std::string_view raw) {
    std::string out(raw);
    // Every line that begins an address field is looked at, wherever it
    // stands: GMime also parses the headers of attached messages.
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        std::size_t prefix = address_field_prefix(std::string_view(out).substr(start, end - start));
        if (prefix == 0) {
            start = end;
            continue;
        }
        // The field goes on over the lines that begin with a blank.
        while (end < out.size() && (out[end] == ' ' || out[end] == '\t')) {
            std::size_t next = out.find('\n', end);
            end = next == std::string::npos ? out.size() : next + 1;
        }
        std::string field = out.substr(start + prefix, end - start - prefix);
        if (defuse_colons(field))
            out.replace(start + prefix, field.size(), field);
        start = end;
    }
    return out;
}

std::optional<std::string> plain_text_body(std::string_view raw) {
    std::string defused = defuse_address_fields(raw);
    auto message = parse_message(defused);
    if (!message)
        return std::nullopt;
    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    GMimePart* part = find_body(root, Want::Text, true, 0);
    if (!part)
        return std::nullopt;
    std::string text = part_text(part);
    if (is_type(GMIME_OBJECT(part), "text", "html"))
        return html_to_text(text);
    return text;
}

std::optional<std::string> first_html_body(std::string_view raw) {
    auto message = parse_message(raw);
    if (!message)
        return std::nullopt;
    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    GMimePart* part = find_body(root, Want::Html, false, 0);
    if (!part)
        return std::nullopt;
    return part_text(part);
}

namespace {

void collect_addresses(InternetAddressList* list, std::vector<std::string>& out, int depth) {
    if (!list || depth > 8)
        return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out,
                              depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
            if (addr && *addr)
                out.emplace_back(addr);
        }
    }
}

} // namespace

AddressCursor AddressCursor::parse(std::string_view header_value) {
    ensure_gmime();
    AddressCursor cursor;
    std::string value(header_value);
    defuse_colons(value);
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
    collect_addresses(list.get(), cursor.addresses_, 0);
    return cursor;
}

std::optional<std::string> next_address(AddressCursor& cursor) {
    if (cursor.next_ >= cursor.addresses_.size())
        return std::nullopt;
    return cursor.addresses_[cursor.next_++];
}

} // namespace orvan::mail
