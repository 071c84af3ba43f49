/*
 * Builds the display form of a stored message, and holds the decryption path that form depends on.
 * render_message_view loads the row with its attachments, repairs it into a PreparedMessage and,
 * when the raw source holds an OpenPGP block, swaps in the decrypted text and HTML.
 * finish_message_view then derives sizes, sanitised HTML, links and the plain page from whichever
 * body it was given, so stored and decrypted content pass through the same cleaning. Database and
 * crypto failures travel back as ApiResult errors, but a failed decryption only marks the view as
 * locked. The PreparedMessage is moved from step to step, so the order of reads and moves matters.
 */
#include "api/message_view.hpp"

#include "api/message_steps.hpp"

#include "common/text.hpp"
#include "crypto/pgp/message.hpp"
#include "mail/body.hpp"
#include "mail/html_text.hpp"
#include "mail/message_reader.hpp"
#include "mail/mime_parser.hpp"
#include "mail/sanitizer.hpp"
#include "store/accounts.hpp"
#include "store/attachments.hpp"
#include "store/pgp_keys.hpp"

#include <utility>

namespace orvan::api {

namespace {

// A missing reference and a failed read both come back as nullopt, so an unreadable blob costs the
// view that part and not the whole answer. decrypt_stored_message reads its blob itself because it
// has to report the error.
std::optional<std::string> read_blob_text(const AppCore& core,
                                          const std::optional<std::string>& ref) {
    if (!ref)
        return std::nullopt;
    auto bytes = core.blobs()->read_blob(*ref);
    if (!bytes)
        return std::nullopt;
    return utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Reads of the OpenPGP step, each its own database step.
asio::awaitable<ApiResult<std::optional<std::string>>> load_account_email(AppCore& core,
                                                                          std::int64_t account_id) {
    co_return co_await run_db_step(
        core, [account_id](store::Database& db) -> store::StoreResult<std::optional<std::string>> {
            auto account = store::get_account(db, account_id);
            if (!account)
                return std::unexpected(account.error());
            // A missing account is a successful step with an empty value, which lets the caller
            // answer "not found" and keep that apart from a database error.
            if (!*account)
                return std::optional<std::string>{};
            return std::optional<std::string>((*account)->email);
        });
}

asio::awaitable<ApiResult<std::optional<std::string>>> load_secret_key(AppCore& core,
                                                                       std::string address) {
    // A named local: g++ 12 destroys a lambda with non-trivial captures made
    // as a temporary inside a co_await twice.
    auto step = [address = std::move(address)](store::Database& db) {
        return store::get_pgp_secret_key(db, address);
    };
    co_return co_await run_db_step(core, std::move(step));
}

asio::awaitable<ApiResult<std::optional<std::string>>>
load_public_key(AppCore& core, std::int64_t account_id, std::string address) {
    // Held in a named local for the same reason as in load_secret_key: the captured string makes
    // the lambda non-trivial.
    auto step = [account_id, address = std::move(address)](store::Database& db) {
        return store::find_recipient_public_key(db, account_id, address);
    };
    co_return co_await run_db_step(core, std::move(step));
}

// Treats an absent key and one of nothing but white space alike, so an empty stored entry never
// reaches the crypto code as a key.
bool blank(const std::optional<std::string>& text) {
    return !text || trim_white_space(*text).empty();
}

} // namespace

Json to_json(const MessageViewDto& view) {
    Json out = Json::object();
    out["record"] = to_json(view.record);
    out["plainHtml"] = view.plain_html;
    // Without HTML the key is still written, as null, so the object has the same keys for every
    // message.
    out["safeHtml"] = view.safe_html ? Json(*view.safe_html) : Json(nullptr);
    Json links = Json::array();
    for (const auto& link : view.links)
        links.push_back(to_json(link));
    out["links"] = std::move(links);
    return out;
}

// The HTML, the attachments and the OpenPGP fields keep their defaults here; render_message_view
// and finish_message_view fill them later.
PreparedMessage prepared_message_of(store::MessageRecord repaired) {
    PreparedMessage out;
    out.id = repaired.id;
    out.account_id = repaired.account_id;
    out.folder_id = repaired.folder_id;
    out.uid = repaired.uid;
    out.message_id_header = std::move(repaired.message_id);
    out.subject = std::move(repaired.subject);
    out.from_text = std::move(repaired.from_text);
    out.recipients = std::move(repaired.recipients);
    out.snippet = std::move(repaired.snippet_text);
    out.body_text = std::move(repaired.body_text);
    out.flags = repaired.flags;
    out.has_attachments = repaired.has_attachments;
    out.fetch_state = repaired.fetch_state;
    out.sent_at = repaired.sent_at;
    out.received_at = repaired.received_at;
    out.orphaned = repaired.orphaned;
    out.risk_flags = repaired.risk_flags;
    // Measured on `out`, because the body of `repaired` has already been moved away.
    out.total_size = static_cast<std::int64_t>(out.body_text.size());
    return out;
}

// Designated initialisers must follow the declaration order of MessageDto, so a new field has to
// go in at its matching place. The fetch state changes here from the store's enum to its name.
MessageDto message_record_to_dto(PreparedMessage p) {
    return MessageDto{
        .id = p.id,
        .account_id = p.account_id,
        .folder_id = p.folder_id,
        .uid = p.uid,
        .message_id_header = std::move(p.message_id_header),
        .subject = std::move(p.subject),
        .from_text = std::move(p.from_text),
        .recipients = std::move(p.recipients),
        .snippet = std::move(p.snippet),
        .body_text = std::move(p.body_text),
        .flags = p.flags,
        .has_attachments = p.has_attachments,
        .fetch_state = fetch_state_name(p.fetch_state),
        .sent_at = p.sent_at,
        .received_at = p.received_at,
        .orphaned = p.orphaned,
        .safe_html = std::move(p.safe_html),
        .risk_flags = p.risk_flags,
        .is_encrypted = p.is_encrypted,
        .pgp_signature_state = std::move(p.pgp_signature_state),
        .pgp_locked = p.pgp_locked,
        .total_size = p.total_size,
        .attachments = std::move(p.attachments),
    };
}

std::string bare_address(std::string_view from_text) {
    auto open = from_text.rfind('<');
    auto close = from_text.rfind('>');
    std::string_view address = from_text;
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        address = from_text.substr(open + 1, close - open - 1);
    return ascii_lower(trim_white_space(address));
}

// Looks at one line at a time and stops at the first blank one, so a "Subject:" further down in
// the body is not picked up. A field with no value gives an empty string, not nullopt.
std::optional<std::string> header_subject(std::string_view plaintext) {
    std::size_t start = 0;
    // `start` may equal the size, after a final newline or for empty input; substr still accepts
    // that position, and the empty line it yields ends the search.
    while (start <= plaintext.size()) {
        std::size_t end = plaintext.find('\n', start);
        std::string_view line = plaintext.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (trim_white_space(line).empty())
            return std::nullopt;
        if (line.size() >= 8 && ascii_iequals(line.substr(0, 8), "subject:"))
            return std::string(trim_white_space(line.substr(8)));
        if (end == std::string_view::npos)
            return std::nullopt;
        start = end + 1;
    }
    return std::nullopt;
}

// The steps run from cheap to costly, and each must succeed before the next: row, account address,
// secret key, armoured block, sender key, decryption.
asio::awaitable<ApiResult<DecryptedStoredMessage>> decrypt_stored_message(AppCore& core,
                                                                          std::int64_t message_id) {
    auto row = co_await step_get_message(core, message_id);
    if (!row)
        co_return std::unexpected(std::move(row.error()));
    auto email = co_await load_account_email(core, row->account_id);
    if (!email)
        co_return std::unexpected(std::move(email.error()));
    if (!*email)
        co_return std::unexpected(ApiError::not_found("账户 " + std::to_string(row->account_id)));
    auto secret = co_await load_secret_key(core, **email);
    if (!secret)
        co_return std::unexpected(std::move(secret.error()));
    if (blank(*secret))
        co_return std::unexpected(
            ApiError::crypto("本账号（" + **email + "）钥匙环无私钥，无法解密"));

    // The raw source is preferred, and the body text serves only when the row has no raw
    // reference. A reference that cannot be read is an error, not a reason to fall back.
    std::string source;
    if (row->raw_ref) {
        auto bytes = core.blobs()->read_blob(*row->raw_ref);
        if (!bytes)
            co_return std::unexpected(map_store_error(bytes.error()));
        source = utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } else {
        source = utf8_lossy(row->body_text);
    }
    auto armored = crypto::extract_pgp_message(source);
    if (!armored)
        co_return std::unexpected(ApiError::crypto("邮件不含 PGP MESSAGE 密文"));

    auto sender_key = co_await load_public_key(core, row->account_id, bare_address(row->from_text));
    if (!sender_key)
        co_return std::unexpected(std::move(sender_key.error()));
    // A sender without a stored key does not stop the decryption; only a failed lookup does.
    std::optional<std::string> sender = blank(*sender_key) ? std::nullopt : *sender_key;

    auto decrypted = crypto::decrypt_message(**secret, "", *armored, sender);
    if (!decrypted)
        co_return std::unexpected(map_crypto_error(decrypted.error()));

    DecryptedStoredMessage out;
    out.signature_state = decrypted->signature_state;
    out.signer = decrypted->signer_fingerprint;
    read_decrypted_content(decrypted->plaintext, out);
    // Taken from the plaintext whether or not it is a MIME entity, so inline text opening with a
    // "Subject:" line yields one too.
    out.subject = header_subject(decrypted->plaintext);
    co_return out;
}

void read_decrypted_content(std::string_view plaintext, DecryptedStoredMessage& out) {
    // The presence of a Content-Type header decides between the two readings. Without it
    // `out.html` is left untouched.
    if (mail::header_field(mail::header_section_lines(plaintext), "Content-Type")) {
        mail::MessageContent content = mail::read_message(plaintext);
        out.text = std::move(content.text);
        out.html = std::move(content.html);
        return;
    }
    auto text = mail::plain_text_body(plaintext);
    // When no plain-text body is found, or only a blank one, the whole plaintext is shown, so
    // decrypted content is not lost.
    out.text = text && !trim_white_space(*text).empty() ? std::move(*text) : utf8_lossy(plaintext);
}

MessageViewDto finish_message_view(PreparedMessage prepared,
                                   const std::vector<store::AttachmentRow>& attachments,
                                   const std::optional<std::string>& html) {
    prepared.attachments.clear();
    for (const auto& row : attachments)
        prepared.attachments.push_back(attachment_row_to_dto(row));
    // Has to come before the size, the links and the page, which are all computed from the cleaned
    // body.
    if (mail::looks_like_css_residue(prepared.body_text))
        prepared.body_text = mail::strip_css_residue(prepared.body_text);
    // Replaces the total set by prepared_message_of, since decryption or cleaning may have changed
    // the body. A body of 1,200 bytes with attachments of 3,000 and 500 gives 4,700.
    std::int64_t total = static_cast<std::int64_t>(prepared.body_text.size());
    for (const auto& attachment : prepared.attachments)
        total += attachment.size;
    prepared.total_size = total;
    // An HTML body that is MIME source (stored so by an older build) would
    // show its headers and encoded parts as the page: the text view serves
    // instead.
    prepared.safe_html.reset();
    if (html && !mail::html_is_raw_mime(*html))
        prepared.safe_html = mail::sanitize_html(*html);

    MessageViewDto view;
    // Links are collected from the sanitised HTML, not the stored one, and before the plain page,
    // which is built with that list.
    view.links = collect_message_links(prepared.safe_html, prepared.body_text);
    view.plain_html = build_plain_html(prepared.body_text, view.links);
    // Copied, not moved, because the record made on the next line carries the same HTML. That line
    // empties `prepared`, so it must stay last.
    view.safe_html = prepared.safe_html;
    view.record = message_record_to_dto(std::move(prepared));
    return view;
}

asio::awaitable<ApiResult<MessageViewDto>> render_message_view(AppCore& core,
                                                               std::int64_t message_id) {
    auto loaded = co_await step_get_message_with_attachments(core, message_id);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));

    PreparedMessage prepared =
        prepared_message_of(repair_message_on_read(loaded->message, loaded->first_read_by_header));
    std::optional<std::string> html = read_blob_text(core, loaded->message.body_html_ref);

    // A message whose raw source is absent or unreadable is not marked encrypted here and keeps
    // its stored body.
    if (auto raw = read_blob_text(core, loaded->message.raw_ref);
        raw && crypto::contains_pgp_message(*raw)) {
        prepared.is_encrypted = true;
        auto decrypted = co_await decrypt_stored_message(core, message_id);
        if (decrypted) {
            prepared.pgp_signature_state = std::move(decrypted->signature_state);
            // The stored body is the encrypted form (or nothing, of a
            // PGP/MIME message): the reader reads what was encrypted.
            prepared.body_text = std::move(decrypted->text);
            // Assigned even when the decrypted message has no HTML, so the stored HTML never
            // appears beside the decrypted text.
            html = std::move(decrypted->html);
        } else {
            // The error itself is dropped: the view still succeeds, showing the stored body with
            // the locked mark.
            prepared.pgp_locked = true;
        }
    }
    co_return finish_message_view(std::move(prepared), loaded->attachments, html);
}

} // namespace orvan::api
