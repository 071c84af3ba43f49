#include "store/eml_import.hpp"

#include "common/time.hpp"
#include "mail/charset.hpp"
#include "mail/header_words.hpp"
#include "mail/mail_date.hpp"
#include "mail/message_reader.hpp"
#include "mail/mime_parser.hpp"
#include "store/messages.hpp"

#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The parsing half of an .eml import, apart from the database so that it can
// be run on its own.
namespace orvan::store {

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ReferencesFree {
    void operator()(GMimeReferences* r) const { g_mime_references_free(r); }
};
struct DateUnref {
    void operator()(GDateTime* d) const { g_date_time_unref(d); }
};

// The raw value of the last occurrence of a top-level header, unfolded and
// trimmed; absent when the header is missing.
std::optional<std::string> last_header(GMimeMessage* message, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
    const char* raw = nullptr;
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0)
            raw = g_mime_header_get_raw_value(header);
    }
    if (!raw)
        return std::nullopt;
    std::string value;
    for (const char* p = raw; *p; ++p)
        if (*p != '\r' && *p != '\n')
            value += *p;
    auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    auto last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
}

// A header's raw bytes as text: UTF-8 when they are, else read in the
// message's declared charset (windows-1252 without one).
std::string header_bytes(std::string_view raw, const std::optional<std::string>& charset) {
    return mail::decode_header_bytes(raw, charset ? std::optional<std::string_view>(*charset)
                                                  : std::nullopt);
}

// A header's text, encoded words decoded with our own charsets. Identifiers
// are never decoded: "=?" can be part of a message id.
std::string header_text(std::string_view raw, const std::optional<std::string>& charset) {
    std::string text = header_bytes(raw, charset);
    return mail::has_encoded_word(text) ? mail::decode_encoded_words(text) : text;
}

std::string strip_angles(std::string_view id) {
    while (!id.empty() && id.front() == '<')
        id.remove_prefix(1);
    while (!id.empty() && id.back() == '>')
        id.remove_suffix(1);
    return std::string(id);
}

// "Name <address>" for the first entry (of the first non-empty group), or the
// bare address when the entry has no display name.
std::string first_sender(const std::string& value) {
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
    if (!list)
        return {};
    InternetAddress* entry = nullptr;
    int count = internet_address_list_length(list.get());
    for (int i = 0; i < count && !entry; ++i) {
        InternetAddress* item = internet_address_list_get_address(list.get(), i);
        if (INTERNET_ADDRESS_IS_GROUP(item)) {
            InternetAddressList* members =
                internet_address_group_get_members(INTERNET_ADDRESS_GROUP(item));
            if (members && internet_address_list_length(members) > 0)
                entry = internet_address_list_get_address(members, 0);
        } else {
            entry = item;
        }
    }
    if (!entry)
        return {};
    std::string address;
    if (INTERNET_ADDRESS_IS_MAILBOX(entry))
        if (const char* a = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry)))
            address = a;
    const char* name = internet_address_get_name(entry);
    if (name && *name)
        return mail::decode_utf8_lossy(name) + " <" + address + ">";
    return address;
}

std::string recipients(const std::string& value) {
    auto cursor = mail::AddressCursor::parse(value);
    std::string out;
    while (auto address = mail::next_address(cursor)) {
        if (!out.empty())
            out += ", ";
        out += *address;
    }
    return out;
}

// All ids of a References header as a JSON array, the form the threading of
// every other stored message reads.
std::optional<std::string> references_json(const std::string& value) {
    std::unique_ptr<GMimeReferences, ReferencesFree> refs(
        g_mime_references_parse(nullptr, value.c_str()));
    if (!refs)
        return std::nullopt;
    nlohmann::json ids = nlohmann::json::array();
    int count = g_mime_references_length(refs.get());
    for (int i = 0; i < count; ++i)
        if (const char* id = g_mime_references_get_message_id(refs.get(), i); id && *id)
            ids.push_back(mail::decode_utf8_lossy(id));
    if (ids.empty())
        return std::nullopt;
    return ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// When the message says it was sent: read as the synchronisation reads a
// Date, else as GMime reads looser forms; nothing at or before 1970.
std::optional<std::int64_t> sent_time(const std::optional<std::string>& date) {
    if (!date)
        return std::nullopt;
    if (auto at = mail::parse_mail_date(*date); at && *at > 0)
        return at;
    std::unique_ptr<GDateTime, DateUnref> parsed(g_mime_utils_header_decode_date(date->c_str()));
    if (!parsed)
        return std::nullopt;
    std::int64_t seconds = g_date_time_to_unix(parsed.get());
    if (seconds <= 0)
        return std::nullopt;
    return seconds * 1000;
}

} // namespace

StoreResult<NewMessage> read_eml_message(std::string_view file) {
    std::string_view raw = mail::without_mbox_from_line(file);
    // The body is read through the message's own header, like fetched mail.
    mail::MessageContent content = mail::read_message(raw);

    // Address fields that would overflow GMime's stack lose their colons first.
    mail::ensure_gmime();
    std::string defused = mail::defuse_address_fields(raw);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(defused.data(), defused.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return std::unexpected(StoreError::config("EML 解析失败（非合法 RFC822）"));

    NewMessage m;
    m.uidvalidity = kLocalUidValidity;

    if (auto v = last_header(message.get(), "Message-ID"))
        m.message_id = strip_angles(mail::decode_utf8_lossy(*v));
    if (auto v = last_header(message.get(), "In-Reply-To")) {
        std::string id = strip_angles(mail::decode_utf8_lossy(*v));
        if (!id.empty())
            m.in_reply_to = std::move(id);
    }
    if (auto v = last_header(message.get(), "References"))
        m.refs = references_json(*v);
    m.subject = header_text(last_header(message.get(), "Subject").value_or(""), content.charset);
    if (auto v = last_header(message.get(), "From"))
        m.from_text = first_sender(header_bytes(*v, content.charset));
    if (auto v = last_header(message.get(), "To"))
        m.recipients = recipients(*v);
    m.body_text = std::move(content.text);
    m.sent_at = sent_time(last_header(message.get(), "Date"));
    m.received_at = m.sent_at.value_or(now_unix_ms());
    m.size = std::int64_t(raw.size());
    m.flags = kFlagSeen;
    m.has_attachments = false;
    m.risk_flags = 0;
    m.body_complete = true;

    return m;
}

} // namespace orvan::store
