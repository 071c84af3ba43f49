#pragma once

#include "common/bytes.hpp"
#include "protocol/imap_parser.hpp"
#include "store/threading.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::sync {

// The MessageFlags bits of an IMAP FLAGS list; unknown flags add nothing.
std::int64_t message_flags_from_imap(const std::vector<std::string>& flags);

std::vector<protocol::EnvelopeAddress>
envelope_addresses(const std::vector<protocol::EnvelopeAddress>& addresses);

// [{"name":…|null,"email":…},…] written compactly; absent for an empty list.
std::optional<std::string> addresses_to_json(const std::vector<protocol::EnvelopeAddress>& addresses);

// The record of one fetched message. `message` is the whole message (header
// and text) when the engine has its body; the header is what tells the mail
// readers the charset and transfer encoding of a single-part body.
store::NewMessage new_message_from_fetch(std::int64_t account_id, std::int64_t folder_id,
                                         std::uint32_t uidvalidity, const protocol::FetchItem& item,
                                         const std::optional<Bytes>& message);

} // namespace orvan::sync
