#pragma once

// One stored message made ready for display: header words decoded, bodies
// stored as MIME source or style-sheet residue repaired, the sanitised HTML
// with remote images held back, the plain-text page and the link list, and
// the OpenPGP state. Every repair lives in the answer only: reading a
// message never writes the store.

#include "api/core.hpp"
#include "api/message_links.hpp"
#include "api/records.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::api {

// Between a stored row and its record: every record field, the fetch state
// still as the store's value.
struct PreparedMessage {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::int64_t folder_id = 0;
    std::int64_t uid = 0;
    std::string message_id_header{};
    std::optional<std::string> subject{};
    std::string from_text{};
    std::string recipients{};
    std::string snippet{};
    std::string body_text{};
    std::int64_t flags = 0;
    bool has_attachments = false;
    store::FetchState fetch_state = store::FetchState::HeaderOnly;
    std::optional<std::int64_t> sent_at{};
    std::int64_t received_at = 0;
    bool orphaned = false;
    std::optional<std::string> safe_html{};
    std::int64_t risk_flags = 0;
    bool is_encrypted = false;
    std::optional<std::string> pgp_signature_state{};
    bool pgp_locked = false;
    std::int64_t total_size = 0;
    std::vector<AttachmentDto> attachments{};
};

struct MessageViewDto {
    MessageDto record{};
    std::string plain_html{};
    std::optional<std::string> safe_html{};
    std::vector<MessageLinkDto> links{};
};

Json to_json(const MessageViewDto& view);

// A row already through repair_message_on_read, as the display steps take
// it: display keys empty, the total size the body's byte length.
PreparedMessage prepared_message_of(store::MessageRecord repaired);

MessageDto message_record_to_dto(PreparedMessage prepared);

// The address inside the last "<…>" of a sender text (or the whole text),
// trimmed, ASCII letters lower-cased.
std::string bare_address(std::string_view from_text);

// The outcome of opening a stored encrypted message: the message view
// shows its text (and HTML, sanitised as any other) in place of the stored
// body, which holds only the encrypted form, and its signature state.
struct DecryptedStoredMessage {
    std::string signature_state{};
    std::string text{};
    std::optional<std::string> html{}; // when the decrypted message is MIME with an HTML body
    std::optional<std::string> signer{};
    std::optional<std::string> subject{};
};

// The text and HTML body of decrypted content: a MIME entity (a PGP/MIME
// message's inner message) read as the message reader reads mail; anything
// else (an inline block's text) as text.
void read_decrypted_content(std::string_view plaintext, DecryptedStoredMessage& out);

// The Subject of the header block at the start of decrypted content.
std::optional<std::string> header_subject(std::string_view plaintext);

// Decrypts a stored message with the secret key kept for its account's
// address, checking the signature against the sender's stored key.
asio::awaitable<ApiResult<DecryptedStoredMessage>> decrypt_stored_message(AppCore& core,
                                                                          std::int64_t message_id);

// Everything `get_message` answers once it holds the core.
asio::awaitable<ApiResult<MessageViewDto>> render_message_view(AppCore& core,
                                                               std::int64_t message_id);

// The display steps after the row and its attachments are read: CSS
// cleaning, total size, sanitised HTML, links and page. `html` is the
// stored HTML body when it could be read (of a decrypted message, the
// decrypted one).
MessageViewDto finish_message_view(PreparedMessage prepared,
                                   const std::vector<store::AttachmentRow>& attachments,
                                   const std::optional<std::string>& html);

} // namespace orvan::api
