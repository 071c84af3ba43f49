/*
 * Turns rows of the store into the DTOs the pages receive, and DTOs into JSON text. Data passes
 * through three stages: a `_to_dto` function copies a row and turns its enums and stored JSON into
 * plain texts and lists, a `to_json` overload gives the DTO its camelCase keys, and dump_json
 * writes the tree as compact text. The conversions share no state and can be called in any order.
 * Optional fields keep their key and become null, so the set of keys of a record does not depend
 * on its data.
 */
#include "api/records.hpp"

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "store/attachments.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/outbox.hpp"
#include "store/pgp_keys.hpp"
#include "store/threads.hpp"

#include <cstdint>

namespace orvan::api {

namespace {

// Only an absent value becomes null. A present but zero or empty one is kept: an optional holding
// 0 gives 0, and one holding "" gives "".
template <class T> Json nullable(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

// The state is already a text here and the recipients already a list; outbox_item_to_dto did both
// conversions, so nothing in this step can fail on stored data.
Json to_json(const OutboxItemDto& dto) {
    Json j = Json::object();
    j["id"] = dto.id;
    j["accountId"] = dto.account_id;
    j["state"] = dto.state;
    j["attempts"] = dto.attempts;
    j["lastError"] = nullable(dto.last_error);
    j["nextRetryAt"] = nullable(dto.next_retry_at);
    j["scheduledAt"] = nullable(dto.scheduled_at);
    j["sentMessageId"] = nullable(dto.sent_message_id);
    j["recipients"] = dto.recipients;
    return j;
}

// Both "source" and "origin" are sent because they can differ: pgp_key_to_dto sets the origin to
// "generated" for a row with a secret key, whatever its source says.
Json to_json(const PgpKeyDto& dto) {
    Json j = Json::object();
    j["id"] = dto.id;
    j["email"] = dto.email;
    j["keyArmored"] = dto.key_armored;
    j["fingerprint"] = dto.fingerprint;
    j["source"] = dto.source;
    j["createdAt"] = dto.created_at;
    j["updatedAt"] = dto.updated_at;
    j["origin"] = dto.origin;
    return j;
}

Json to_json(const FolderDto& dto) {
    Json j = Json::object();
    j["id"] = dto.id;
    j["accountId"] = dto.account_id;
    j["remoteName"] = dto.remote_name;
    j["displayName"] = dto.display_name;
    j["specialUse"] = nullable(dto.special_use);
    j["uidvalidity"] = dto.uidvalidity;
    j["lastUid"] = dto.last_uid;
    j["isSynced"] = dto.is_synced;
    j["parentId"] = nullable(dto.parent_id);
    j["isProtected"] = dto.is_protected;
    return j;
}

// A condition without a value still carries the key, as {"field":…,"op":…,"value":null}; the param
// of an action below follows the same rule.
Json to_json(const RuleConditionSpec& spec) {
    Json j = Json::object();
    j["field"] = spec.field;
    j["op"] = spec.op;
    j["value"] = nullable(spec.value);
    return j;
}

Json to_json(const RuleActionSpec& spec) {
    Json j = Json::object();
    j["kind"] = spec.kind;
    j["param"] = nullable(spec.param);
    return j;
}

// Conditions and actions are structures of their own and go through to_json in turn, so a key
// changed in either of the two overloads above changes the rule's JSON too.
Json to_json(const RuleDto& dto) {
    Json j = Json::object();
    j["id"] = dto.id;
    j["accountId"] = nullable(dto.account_id);
    j["name"] = dto.name;
    j["priority"] = dto.priority;
    j["enabled"] = dto.enabled;
    j["trigger"] = dto.trigger;
    j["conditions"] = to_json(dto.conditions);
    j["actions"] = to_json(dto.actions);
    j["stopProcessing"] = dto.stop_processing;
    return j;
}

Json to_json(const AttachmentDto& dto) {
    Json j = Json::object();
    j["id"] = dto.id;
    j["filename"] = dto.filename;
    j["mimeType"] = dto.mime_type;
    j["size"] = dto.size;
    j["contentId"] = nullable(dto.content_id);
    j["isInline"] = dto.is_inline;
    return j;
}

// Subject, sent time, safe HTML and signature state are the fields that may be null. A DTO
// straight from message_record_to_dto has null for the safe HTML and the signature state, since
// that conversion leaves both unset.
Json to_json(const MessageDto& dto) {
    Json j = Json::object();
    j["id"] = dto.id;
    j["accountId"] = dto.account_id;
    j["folderId"] = dto.folder_id;
    j["uid"] = dto.uid;
    j["messageIdHeader"] = dto.message_id_header;
    j["subject"] = nullable(dto.subject);
    j["fromText"] = dto.from_text;
    j["recipients"] = dto.recipients;
    j["snippet"] = dto.snippet;
    j["bodyText"] = dto.body_text;
    j["flags"] = dto.flags;
    j["hasAttachments"] = dto.has_attachments;
    j["fetchState"] = dto.fetch_state;
    j["sentAt"] = nullable(dto.sent_at);
    j["receivedAt"] = dto.received_at;
    j["orphaned"] = dto.orphaned;
    j["safeHtml"] = nullable(dto.safe_html);
    j["riskFlags"] = dto.risk_flags;
    j["isEncrypted"] = dto.is_encrypted;
    j["pgpSignatureState"] = nullable(dto.pgp_signature_state);
    j["pgpLocked"] = dto.pgp_locked;
    j["totalSize"] = dto.total_size;
    j["attachments"] = to_json(dto.attachments);
    return j;
}

Json to_json(const ThreadSummaryDto& dto) {
    Json j = Json::object();
    j["threadId"] = dto.thread_id;
    j["accountId"] = dto.account_id;
    j["lastMessageId"] = dto.last_message_id;
    j["subject"] = nullable(dto.subject);
    j["fromText"] = dto.from_text;
    j["snippet"] = dto.snippet;
    j["lastAt"] = dto.last_at;
    j["unreadCount"] = dto.unread_count;
    j["messageCount"] = dto.message_count;
    j["isPinned"] = dto.is_pinned;
    j["isMuted"] = dto.is_muted;
    j["flags"] = dto.flags;
    j["hasAttachments"] = dto.has_attachments;
    j["totalSize"] = dto.total_size;
    return j;
}

Json to_json(const SendResultDto& dto) {
    Json j = Json::object();
    j["outboxId"] = dto.outbox_id;
    j["state"] = dto.state;
    j["messageRowId"] = dto.message_row_id;
    j["detail"] = dto.detail;
    return j;
}

Json to_json(const ImportEmlFileDto& dto) {
    Json j = Json::object();
    j["name"] = dto.name;
    j["rawB64"] = dto.raw_b64;
    return j;
}

// Chosen for a temporary or a moved DTO: the file's text is handed over to the JSON value instead
// of being copied. The caller's DTO must not be relied on for its contents afterwards. The keys
// have to stay the same as in the copying overload above.
Json to_json(ImportEmlFileDto&& dto) {
    Json j = Json::object();
    j["name"] = std::move(dto.name);
    j["rawB64"] = std::move(dto.raw_b64);
    return j;
}

namespace {

// A string as the library's serialiser writes it: quotes, backslashes and
// control characters escaped, everything else copied. A text that is not
// valid UTF-8 is left to the library, whose replacement of bad sequences
// callers already see.
void write_json_string(std::string& out, const std::string& text) {
    if (!is_valid_utf8(text)) {
        // The library's default handler throws on invalid UTF-8; `replace` keeps one bad string
        // from losing the whole answer. The dump brings its own quotes, so nothing is added around
        // it.
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    // Room for the text, its quotes and the few brackets that close after
    // it: a long text is then copied once, not once per doubling and again
    // for the bracket that follows it (reserve still grows geometrically).
    out.reserve(out.size() + text.size() + 16);
    append_json_string(out, text);
}

// The answers carry whole message bodies and pages: written here in one
// pass into one buffer, the same bytes the library's dump gives.
void write_json(std::string& out, const Json& value) {
    // Each container writes its brackets and calls this function for its items, so the depth of
    // recursion equals the depth of nesting. The output is only ever appended to, which lets all
    // levels share one buffer.
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        // get_ref reads the object in place without copying it, and the keys come out in the order
        // the object's own type iterates them. The comma is written before every member but the
        // first: {"a":1,"b":2} is built as {, "a":1, then a comma and "b":2, then }, and an empty
        // object gives {}.
        for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out += ',';
            first = false;
            write_json_string(out, key);
            out += ':';
            write_json(out, item);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            write_json(out, item);
        }
        out += ']';
        break;
    }
    case Json::value_t::string:
        write_json_string(out, value.get_ref<const std::string&>());
        break;
    case Json::value_t::null:
        out += "null";
        break;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        break;
    // Unsigned numbers need their own case: 9223372036854775808 fits in 64 unsigned bits, but read
    // as a signed 64-bit value it would come out negative.
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        break;
    default:
        // Floating point, binary and discarded values keep the library's form.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

} // namespace

// The result is compact, with no spaces or line breaks between its parts, and invalid UTF-8 inside
// strings is replaced, not reported.
std::string dump_json(const Json& value) {
    std::string out;
    write_json(out, value);
    return out;
}

std::string fetch_state_name(store::FetchState state) {
    // Every state other than Full is named "headeronly", so a state added to the enum would get
    // that name too until it is given its own case.
    return state == store::FetchState::Full ? "full" : "headeronly";
}

std::vector<std::string> parse_recipients_json(std::string_view text) {
    // With exceptions switched off, text that is not JSON, the empty text included, gives a
    // discarded value, which the next check turns into an empty list.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return {};
    std::vector<std::string> recipients;
    recipients.reserve(parsed.size());
    for (const auto& item : parsed) {
        // One item that is not a string empties the whole list: ["a",1] gives no recipients, not
        // just "a". The caller therefore never sees a partial list, but cannot tell damaged text
        // from a stored [].
        if (!item.is_string())
            return {};
        recipients.push_back(item.get<std::string>());
    }
    return recipients;
}

// The recipients are stored as JSON text and parsed here. Damaged text leaves the DTO with an
// empty list while its other fields are still filled, so one bad row does not stop a listing.
OutboxItemDto outbox_item_to_dto(const store::OutboxItem& item) {
    return OutboxItemDto{
        .id = item.id,
        .account_id = item.account_id,
        .state = std::string(store::to_text(item.state)),
        .attempts = item.attempts,
        .last_error = item.last_error,
        .next_retry_at = item.next_retry_at,
        .scheduled_at = item.scheduled_at,
        .sent_message_id = item.sent_message_id,
        .recipients = parse_recipients_json(item.recipients_json),
    };
}

PgpKeyDto pgp_key_to_dto(const store::PgpKeyRow& row) {
    // The secret key, when the row has one, never reaches the pages.
    return PgpKeyDto{
        .id = row.id,
        .email = row.email,
        .key_armored = row.key_armored,
        .fingerprint = row.fingerprint,
        .source = row.source,
        .created_at = row.created_at,
        .updated_at = row.updated_at,
        // Only a pair made here keeps its secret key: the public key of such
        // a pair, stored again by hand, is still the generated one.
        .origin = row.secret_armored ? std::string("generated") : row.source,
    };
}

// A folder without a special use stays without one. The explicit optional<std::string> is needed
// because the other branch is nullopt, and the conditional must find one type for both.
FolderDto folder_row_to_dto(const store::FolderRow& row) {
    return FolderDto{
        .id = row.id,
        .account_id = row.account_id,
        .remote_name = row.remote_name,
        .display_name = row.display_name,
        .special_use = row.special_use
                           ? std::optional<std::string>(store::to_text(*row.special_use))
                           : std::nullopt,
        .uidvalidity = row.uidvalidity,
        .last_uid = row.last_uid,
        .is_synced = row.is_synced,
        .parent_id = row.parent_id,
        .is_protected = row.is_protected,
    };
}

AttachmentDto attachment_row_to_dto(const store::AttachmentRow& row) {
    return AttachmentDto{
        .id = row.id,
        .filename = row.filename,
        .mime_type = row.mime_type,
        .size = row.size,
        .content_id = row.content_id,
        .is_inline = row.is_inline,
    };
}

// The safe HTML, the encryption and signature fields and the attachments are not taken from the
// record but set to fixed empty values, so code that needs real ones must fill them in after this
// call. The total size is the length of the body text in bytes, not characters: a body of 1200
// bytes gives 1200, whatever is attached to the message.
MessageDto message_record_to_dto(const store::MessageRecord& record) {
    return MessageDto{
        .id = record.id,
        .account_id = record.account_id,
        .folder_id = record.folder_id,
        .uid = record.uid,
        .message_id_header = record.message_id,
        .subject = record.subject,
        .from_text = record.from_text,
        .recipients = record.recipients,
        .snippet = record.snippet_text,
        .body_text = record.body_text,
        .flags = record.flags,
        .has_attachments = record.has_attachments,
        .fetch_state = fetch_state_name(record.fetch_state),
        .sent_at = record.sent_at,
        .received_at = record.received_at,
        .orphaned = record.orphaned,
        .safe_html = std::nullopt,
        .risk_flags = record.risk_flags,
        .is_encrypted = false,
        .pgp_signature_state = std::nullopt,
        .pgp_locked = false,
        .total_size = static_cast<std::int64_t>(record.body_text.size()),
        .attachments = {},
    };
}

// As in the other conversions, the designated initialisers must follow the order in which the DTO
// declares its fields. A field left out of the list is not an error by itself: it silently takes
// its default, so a field added to the DTO has to be added here as well as in to_json.
ThreadSummaryDto thread_summary_to_dto(const store::ThreadSummary& row) {
    return ThreadSummaryDto{
        .thread_id = row.thread_id,
        .account_id = row.account_id,
        .last_message_id = row.last_message_id,
        .subject = row.subject,
        .from_text = row.from_text,
        .snippet = row.snippet,
        .last_at = row.last_at,
        .unread_count = row.unread_count,
        .message_count = row.message_count,
        .is_pinned = row.is_pinned,
        .is_muted = row.is_muted,
        .flags = row.flags,
        .has_attachments = row.has_attachments,
        .total_size = row.total_size,
    };
}

} // namespace orvan::api
