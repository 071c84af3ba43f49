/*
 * Builds the store's record of a message from one fetched IMAP item and, when there is one, its
 * read body. new_message_from_text reads the text section and hands over to
 * new_message_from_fetch, which calls fill_message_from_fetch, where the record is put together.
 * The envelope gives the first values, raw 8-bit header fields then replace the subject and sender
 * where needed, and encoded words are decoded last. Display texts and JSON lists are made from the
 * result, so that order must hold. No state is kept between calls.
 */
#include "sync/message_record.hpp"

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/ulid.hpp"
#include "mail/attachments.hpp"
#include "mail/body.hpp"
#include "mail/header_words.hpp"
#include "mail/mail_date.hpp"
#include "mail/mailbox_list.hpp"
#include "protocol/imap_date.hpp"
#include "store/messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <string_view>

namespace orvan::sync {

namespace {

// Shifts a to z and leaves other bytes alone, so the result depends on no locale and UTF-8
// sequences pass through unchanged.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string fresh_ulid() {
    if (auto id = new_ulid())
        return std::move(*id);
    // The system's random source refused; a record must still get a unique
    // identifier, so draw its random part from the standard library instead.
    std::random_device device;
    // Ten bytes are the 80 random bits of a ULID; each draw from the device is cut to its low
    // byte, and the clock gives the time part.
    std::array<std::uint8_t, 10> random{};
    for (auto& b : random)
        b = static_cast<std::uint8_t>(device());
    return make_ulid(static_cast<std::uint64_t>(now_unix_ms()), random);
}

// Rewrites the names in place. A name without an encoded word is left as it is, and an absent one
// stays absent.
void decode_names(std::vector<protocol::EnvelopeAddress>& addresses) {
    for (auto& address : addresses)
        if (address.name && mail::has_encoded_word(*address.name))
            address.name = mail::decode_encoded_words(*address.name);
}

std::string format(const protocol::EnvelopeAddress& address) {
    return mail::format_mailbox(address.email, address.name
                                                   ? std::optional<std::string_view>(*address.name)
                                                   : std::nullopt);
}

// The server's envelope carries a header field sent as raw 8-bit bytes
// (no encoded words) as a literal that is no UTF-8, which the envelope
// reader cannot take as text: the subject or sender is then missing or
// nameless. The header section holds the same bytes, and the message's
// declared charset tells how to read them.
struct RawHeaderFields {
    // A value here replaces the envelope's; an absent one means the envelope's stands. The same
    // holds for the sender list.
    std::optional<std::string> subject;
    std::optional<std::vector<protocol::EnvelopeAddress>> from;
};

RawHeaderFields eight_bit_fields(const protocol::FetchItem& item,
                                 const std::optional<std::string>& charset, bool have_subject,
                                 bool have_from) {
    RawHeaderFields out;
    if (!item.header)
        return out;
    // Fields the envelope had are taken from the header section only when
    // they are no UTF-8 there, which no field of a section that is all
    // UTF-8 can be: most messages need no look at its lines.
    if (have_subject && have_from && is_valid_utf8(as_text(*item.header)))
        return out;
    auto lines = mail::header_section_lines(as_text(*item.header));
    // The charset found while reading the body comes first. Without one, as when no text was
    // fetched, the header's own Content-Type is asked, and if that names none either,
    // decode_header_bytes is told so.
    std::optional<std::string> declared = charset;
    if (!declared)
        if (auto type = mail::header_field(lines, "Content-Type"))
            declared = mail::parse_header_params(*type).param("charset");
    auto text = [&](const std::string& raw) {
        return mail::decode_header_bytes(raw, declared ? std::optional<std::string_view>(*declared)
                                                       : std::nullopt);
    };
    // With an envelope subject at hand, a raw "Caf" followed by the single byte E9 is no UTF-8 and
    // replaces it, while a plain ASCII field leaves it alone. Without an envelope subject,
    // whatever non-empty field is there is taken.
    if (auto raw = mail::header_field(lines, "Subject");
        raw && !raw->empty() && (!have_subject || !is_valid_utf8(*raw)))
        out.subject = text(*raw);
    if (auto raw = mail::header_field(lines, "From");
        raw && !raw->empty() && (!have_from || !is_valid_utf8(*raw))) {
        std::vector<protocol::EnvelopeAddress> list;
        for (auto& box : mail::parse_mailbox_list(text(*raw)))
            list.push_back({std::move(box.email), std::move(box.name)});
        // A field that yields no mailbox must not wipe out the sender the envelope gave.
        if (!list.empty())
            out.from = std::move(list);
    }
    return out;
}

// When the server received the message, as its INTERNALDATE says; else the
// time the message says it was sent; else now. A mailbox synchronised today
// must not show years of mail as received today.
std::int64_t received_time(const protocol::FetchItem& item, std::optional<std::int64_t> sent_at) {
    // A date that is present but cannot be parsed falls through to the sent time, just as a
    // missing one does.
    if (item.internal_date)
        if (auto at = protocol::parse_internal_date(*item.internal_date))
            return *at;
    return sent_at ? *sent_at : now_unix_ms();
}

} // namespace

// Names are compared without regard to case, so "\Seen" and "\SEEN" set the same bit, and both
// spellings of the forwarded keyword share one. Bits are joined with OR, so a repeated flag
// changes nothing.
std::int64_t message_flags_from_imap(const std::vector<std::string>& flags) {
    std::int64_t bits = 0;
    for (const std::string& flag : flags) {
        std::string upper = upper_ascii(flag);
        if (upper == "\\SEEN")
            bits |= store::kFlagSeen;
        else if (upper == "\\ANSWERED")
            bits |= store::kFlagAnswered;
        else if (upper == "\\FLAGGED")
            bits |= store::kFlagFlagged;
        else if (upper == "\\DELETED")
            bits |= store::kFlagDeleted;
        else if (upper == "\\DRAFT")
            bits |= store::kFlagDraft;
        else if (upper == "$FORWARDED" || upper == "FORWARDED")
            bits |= store::kFlagForwarded;
    }
    return bits;
}

// Keeps the order, but the result can be shorter than the input, or empty when no address passes
// envelope_mailbox.
std::vector<protocol::EnvelopeAddress>
envelope_addresses(const std::vector<protocol::EnvelopeAddress>& addresses) {
    std::vector<protocol::EnvelopeAddress> out;
    out.reserve(addresses.size());
    for (const auto& address : addresses)
        if (auto box = mail::envelope_mailbox(address.email, address.name))
            out.push_back({std::move(box->email), std::move(box->name)});
    return out;
}

std::optional<std::string>
addresses_to_json(const std::vector<protocol::EnvelopeAddress>& addresses) {
    if (addresses.empty())
        return std::nullopt;
    // Written directly, five lists a message (see append_json_string).
    const bool valid = std::all_of(addresses.begin(), addresses.end(), [](const auto& address) {
        // One bad byte in any name or address sends the whole list down the slower path below.
        return is_valid_utf8(address.email) && (!address.name || is_valid_utf8(*address.name));
    });
    if (!valid) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& address : addresses) {
            nlohmann::ordered_json entry;
            entry["name"] = address.name ? nlohmann::ordered_json(*address.name) : nullptr;
            entry["email"] = address.email;
            list.push_back(std::move(entry));
        }
        // By default dump throws on text that is no UTF-8; the replace handler writes U+FFFD for
        // the bad bytes instead. The indent of -1 keeps the output on one line, and ordered_json
        // keeps name before email as in the direct path.
        return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // Room for the list as it is written when nothing needs escaping: grown
    // piece by piece, each list took several allocations.
    std::size_t room = 2;
    for (const auto& address : addresses)
        room += address.email.size() + (address.name ? address.name->size() : 2) + 24;
    std::string out;
    out.reserve(room);
    out.push_back('[');
    for (const auto& address : addresses) {
        // Only the opening bracket makes a size of 1, so the first entry gets no comma.
        if (out.size() > 1)
            out.push_back(',');
        out += "{\"name\":";
        if (address.name)
            append_json_string(out, *address.name);
        else
            out += "null";
        out += ",\"email\":";
        append_json_string(out, address.email);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

mail::MessageContent read_fetched_content(const protocol::FetchItem& item, ByteView text) {
    if (item.header)
        return mail::read_message(as_text(*item.header), as_text(text));
    return mail::read_headerless(as_text(text));
}

store::NewMessage new_message_from_text(std::int64_t account_id, std::int64_t folder_id,
                                        std::uint32_t uidvalidity, const protocol::FetchItem& item,
                                        const std::optional<Bytes>& text) {
    // Stays absent when there is no text section, which gives a record without a body rather than
    // one with an empty body.
    std::optional<mail::MessageContent> content;
    if (text)
        content = read_fetched_content(item, *text);
    return new_message_from_fetch(account_id, folder_id, uidvalidity, item, content);
}

store::NewMessage new_message_from_fetch(std::int64_t account_id, std::int64_t folder_id,
                                         std::uint32_t uidvalidity, const protocol::FetchItem& item,
                                         const std::optional<mail::MessageContent>& content) {
    store::NewMessage out;
    // The content is const here, so its text is copied. A caller that owns the content can move
    // the text out first and call fill_message_from_fetch itself, which reads only the charset and
    // attachments from it.
    fill_message_from_fetch(out, account_id, folder_id, uidvalidity, item, content,
                            content ? content->text : std::string());
    return out;
}

// `out` must be fresh: recipients are appended to what is there, and the body fields are set only
// when there is content, so a reused record would keep parts of the earlier message.
void fill_message_from_fetch(store::NewMessage& out, std::int64_t account_id,
                             std::int64_t folder_id, std::uint32_t uidvalidity,
                             const protocol::FetchItem& item,
                             const std::optional<mail::MessageContent>& content,
                             std::string body_text) {
    // The envelope's sender is not kept: only these lists are.
    std::vector<protocol::EnvelopeAddress> from, reply_to, to, cc, bcc;
    std::optional<std::string> subject, in_reply_to;
    std::string message_id;
    std::optional<std::int64_t> sent_at;
    // Without an envelope the header section can still give a subject and sender, but the other
    // lists, the ids and the sent time stay empty.
    if (item.envelope) {
        const protocol::Envelope& envelope = *item.envelope;
        from = envelope_addresses(envelope.from);
        reply_to = envelope_addresses(envelope.reply_to);
        to = envelope_addresses(envelope.to);
        cc = envelope_addresses(envelope.cc);
        bcc = envelope_addresses(envelope.bcc);
        subject = envelope.subject;
        in_reply_to = envelope.in_reply_to;
        message_id = envelope.message_id.value_or(std::string());
        if (envelope.date)
            sent_at = mail::parse_mail_date(*envelope.date);
    }
    // Whether there is a sender is asked of the filtered list, so a From that held only
    // placeholders counts as missing and the header's From is tried.
    auto raw = eight_bit_fields(item, content ? content->charset : std::nullopt,
                                subject.has_value(), !from.empty());
    if (raw.subject)
        subject = std::move(raw.subject);
    if (raw.from)
        from = std::move(*raw.from);
    // Comes after the replacement above, so encoded words are decoded whichever source the subject
    // came from; the same goes for the names below.
    if (subject)
        subject = mail::decode_encoded_words(*subject);
    for (auto* list : {&from, &reply_to, &to, &cc, &bcc})
        decode_names(*list);

    // Drawn anew on each call: the same item read twice gets two different identifiers.
    out.uuid = fresh_ulid();
    out.account_id = account_id;
    out.folder_id = folder_id;
    // IMAP UIDs start at 1, so 0 can stand for an item that came without one.
    out.uid = item.uid.value_or(0);
    out.uidvalidity = uidvalidity;
    out.message_id = std::move(message_id);
    out.in_reply_to = std::move(in_reply_to);
    out.subject = std::move(subject);
    // Shows the first sender only; the full list is kept in from_json.
    out.from_text = from.empty() ? std::string() : format(from.front());
    // To comes before Cc in one text: two To addresses and one Cc give three entries parted by ",
    // ". Bcc is left out and goes only into its JSON list.
    for (const auto* list : {&to, &cc})
        for (const auto& address : *list) {
            if (!out.recipients.empty())
                out.recipients += ", ";
            out.recipients += format(address);
        }
    // Without content `body_text` is ignored, and body_complete keeps its default.
    if (content) {
        out.body_text = std::move(body_text);
        out.has_attachments = !content->attachments.empty();
        out.body_complete = true;
    }
    out.from_json = addresses_to_json(from);
    out.to_json = addresses_to_json(to);
    out.cc_json = addresses_to_json(cc);
    out.bcc_json = addresses_to_json(bcc);
    out.reply_to_json = addresses_to_json(reply_to);
    out.sent_at = sent_at;
    out.received_at = received_time(item, sent_at);
    out.size = static_cast<std::int64_t>(item.rfc822_size.value_or(0));
    out.flags = message_flags_from_imap(item.flags);
}

} // namespace orvan::sync
