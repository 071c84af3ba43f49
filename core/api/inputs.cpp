/*
 * Decodes the pages' command arguments into typed records by means of tables. Each overload
 * describes its record once, as a list of JSON keys tied to struct members, and hands the table to
 * read_record, which does the walking and builds the error texts. The order of a table's entries
 * matters: it gives the positions of the array form and decides which missing field is reported
 * first.
 */
#include "api/inputs.hpp"

namespace orvan::api {

namespace {

// The member pointer is a template argument, so the lambda captures nothing and converts to the
// plain function pointer that RecordField holds. The member's type picks the read_into overload.
template <class R, auto Member> RecordField<R> required(std::string_view key) {
    return {key, true, +[](const ArgJson& v, R& r) { return read_into(v, r.*Member); }};
}
// Optional here means that the key may be absent from an object, in which case the member keeps
// its default. Whether null is accepted depends on the member's type: only a std::optional member
// takes it.
template <class R, auto Member> RecordField<R> optional(std::string_view key) {
    return {key, false, +[](const ArgJson& v, R& r) { return read_into(v, r.*Member); }};
}

} // namespace

ReadResult read_into(const ArgJson& value, ComposeDto& out) {
    using R = ComposeDto;
    static const RecordShape<R, 10> shape{
        "struct ComposeDto",
        {
            required<R, &R::account_id>("accountId"),
            optional<R, &R::identity_id>("identityId"),
            required<R, &R::to>("to"),
            required<R, &R::cc>("cc"),
            required<R, &R::bcc>("bcc"),
            optional<R, &R::subject>("subject"),
            required<R, &R::body_text>("bodyText"),
            optional<R, &R::scheduled_at>("scheduledAt"),
            // Missing reads as false; null is refused like any non-boolean.
            optional<R, &R::encrypt>("encrypt"),
            optional<R, &R::in_reply_to>("inReplyTo"),
        },
        // Forms saved before encryption existed carry eight elements.
        8,
    };
    // An array of 8 elements ends at scheduledAt and leaves encrypt false and in_reply_to empty;
    // one of 7 or of 11 is refused for its length. On failure, out keeps its former content,
    // because read_record fills a record of its own first.
    return read_record(value, shape, out);
}

// The content stays Base64 text here; a string that does not decode still passes.
ReadResult read_into(const ArgJson& value, AttachmentIn& out) {
    using R = AttachmentIn;
    static const RecordShape<R, 3> shape{
        "struct AttachmentIn",
        {
            required<R, &R::filename>("filename"),
            required<R, &R::mime_type>("mimeType"),
            required<R, &R::data_b64>("dataB64"),
        },
    };
    return read_record(value, shape, out);
}

// An object may leave out value, but an array needs all three positions, with null in the last for
// a condition without a value.
ReadResult read_into(const ArgJson& value, RuleConditionDto& out) {
    using R = RuleConditionDto;
    static const RecordShape<R, 3> shape{
        "struct RuleConditionDto",
        {
            required<R, &R::field>("field"),
            required<R, &R::op>("op"),
            optional<R, &R::value>("value"),
        },
    };
    return read_record(value, shape, out);
}

// By the same rule an array holding only the kind is refused with "invalid length 1"; it needs a
// null after it.
ReadResult read_into(const ArgJson& value, RuleActionDto& out) {
    using R = RuleActionDto;
    static const RecordShape<R, 2> shape{
        "struct RuleActionDto",
        {
            required<R, &R::kind>("kind"),
            optional<R, &R::param>("param"),
        },
    };
    return read_record(value, shape, out);
}

// Conditions and actions go through the vector overload, which calls the overloads above for each
// element. One bad element refuses the whole rule, while empty lists are accepted.
ReadResult read_into(const ArgJson& value, RuleInputDto& out) {
    using R = RuleInputDto;
    static const RecordShape<R, 7> shape{
        "struct RuleInputDto",
        {
            optional<R, &R::account_id>("accountId"),
            required<R, &R::name>("name"),
            required<R, &R::priority>("priority"),
            required<R, &R::trigger>("trigger"),
            required<R, &R::conditions>("conditions"),
            required<R, &R::actions>("actions"),
            required<R, &R::stop_processing>("stopProcessing"),
        },
    };
    return read_record(value, shape, out);
}

ReadResult read_into(const ArgJson& value, ImportEmlFileDto& out) {
    using R = ImportEmlFileDto;
    static const RecordShape<R, 2> shape{
        "struct ImportEmlFileDto",
        {
            required<R, &R::name>("name"),
            required<R, &R::raw_b64>("rawB64"),
        },
    };
    return read_record(value, shape, out);
}

// Ports and the sync window are read as signed 64-bit integers with no narrower range, so a port
// of 70000 gets through decoding.
ReadResult read_into(const ArgJson& value, AccountConfigDto& out) {
    using R = AccountConfigDto;
    static const RecordShape<R, 12> shape{
        "struct AccountConfigDto",
        {
            required<R, &R::provider>("provider"),
            required<R, &R::auth_type>("authType"),
            required<R, &R::email>("email"),
            optional<R, &R::display_name>("displayName"),
            optional<R, &R::color>("color"),
            optional<R, &R::imap_host>("imapHost"),
            optional<R, &R::imap_port>("imapPort"),
            optional<R, &R::imap_security>("imapSecurity"),
            optional<R, &R::smtp_host>("smtpHost"),
            optional<R, &R::smtp_port>("smtpPort"),
            optional<R, &R::smtp_security>("smtpSecurity"),
            required<R, &R::sync_window_days>("syncWindowDays"),
        },
    };
    return read_record(value, shape, out);
}

// Nothing may be left out or null here, unlike in AccountConfigDto, but an empty string counts as
// present.
ReadResult read_into(const ArgJson& value, ConnTestInput& out) {
    using R = ConnTestInput;
    static const RecordShape<R, 8> shape{
        "struct ConnTestInput",
        {
            required<R, &R::imap_host>("imapHost"),
            required<R, &R::imap_port>("imapPort"),
            required<R, &R::smtp_host>("smtpHost"),
            required<R, &R::smtp_port>("smtpPort"),
            required<R, &R::security>("security"),
            required<R, &R::email>("email"),
            required<R, &R::secret>("secret"),
            required<R, &R::auth_type>("authType"),
        },
    };
    return read_record(value, shape, out);
}

} // namespace orvan::api
