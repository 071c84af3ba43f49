#pragma once

#include "common/bytes.hpp"
#include "mail/message_reader.hpp"
#include "protocol/imap_parser.hpp"
#include "store/threading.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::sync {

// The MessageFlags bits of an IMAP FLAGS list; unknown flags add nothing.
std::int64_t message_flags_from_imap(const std::vector<std::string>& flags);

// The envelope's mailboxes as they are shown and answered
// (mail::envelope_mailbox): quoted local parts kept, a server's placeholders
// for a missing address dropped.
std::vector<protocol::EnvelopeAddress>
envelope_addresses(const std::vector<protocol::EnvelopeAddress>& addresses);

// [{"name":…|null,"email":…},…] written compactly; absent for an empty list.
std::optional<std::string>
addresses_to_json(const std::vector<protocol::EnvelopeAddress>& addresses);

// The bodies and attachments of a fetched message: read through the item's
// header section when the server sent it (it names the body's type,
// charset, transfer encoding and boundary), else from the text alone.
mail::MessageContent read_fetched_content(const protocol::FetchItem& item, ByteView text);

// The record of one fetched message; `content` is what read_fetched_content
// found when the engine has the message's text section.
store::NewMessage new_message_from_fetch(std::int64_t account_id, std::int64_t folder_id,
                                         std::uint32_t uidvalidity, const protocol::FetchItem& item,
                                         const std::optional<mail::MessageContent>& content);

// The same written into `out`, a record made by its default constructor, with
// `body_text` as the body when there is `content` (moved in, not copied): a
// sync fills the records of a slice where they are kept instead of moving
// each one's thirty texts there.
void fill_message_from_fetch(store::NewMessage& out, std::int64_t account_id,
                             std::int64_t folder_id, std::uint32_t uidvalidity,
                             const protocol::FetchItem& item,
                             const std::optional<mail::MessageContent>& content,
                             std::string body_text);

// The same from the text section itself.
store::NewMessage new_message_from_text(std::int64_t account_id, std::int64_t folder_id,
                                        std::uint32_t uidvalidity, const protocol::FetchItem& item,
                                        const std::optional<Bytes>& text);

} // namespace orvan::sync
